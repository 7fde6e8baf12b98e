/*
 * Supplies the argument base's defaults; demarshal() succeeds without touching the stream.
 */
#include "bus/Argument.h"

namespace OxilCdr {

Argument::Argument() = default;

Argument::~Argument() = default;

bool Argument::demarshal(TAO_InputCDR&) { return true; }

}  // namespace OxilCdr
