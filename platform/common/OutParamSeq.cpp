/*
 * Starts the sequence at length zero and reports its length.
 */
#include "common/OutParamSeq.h"

namespace Oxilcommon {

OutParamSeq::OutParamSeq() : length_(0) {}

OutParamSeq::~OutParamSeq() = default;

std::size_t OutParamSeq::length() const { return length_; }

}  // namespace Oxilcommon
