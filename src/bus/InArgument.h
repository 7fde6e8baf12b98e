#ifndef YOLCONFIG_BUS_INARGUMENT_H_
#define YOLCONFIG_BUS_INARGUMENT_H_

#include "bus/Argument.h"
#include "tao/CDR.h"

namespace OxilCdr {

// An in-argument over a variable of the caller's: marshal() writes the
// variable's current value with the CDR insertion for its type (a long for
// int, a string for const char*). The variable is referred to, never copied,
// so it must outlive the argument.
// Not frozen, though the name is the platform's spelling: src/yolconfig.map
// keeps it out of libyolconfig's exports, so nothing outside this library can
// name it. The bus library relies only on its base's virtual members.
template <typename T>
class In_Argument_T : public Argument {
 public:
  explicit In_Argument_T(T& value) : value_(value) {}

  // False, with nothing written, when the stream's fragmentation step
  // refuses; otherwise the stream's good bit after the write.
  bool marshal(TAO_OutputCDR& cdr) override { return cdr << value_; }

 private:
  T& value_;
};

}  // namespace OxilCdr

#endif  // YOLCONFIG_BUS_INARGUMENT_H_
