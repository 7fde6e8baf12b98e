#ifndef OXIL_BUS_ARGUMENT_H_
#define OXIL_BUS_ARGUMENT_H_

#include "bus/export.h"

class TAO_OutputCDR;
class TAO_InputCDR;

// Frozen: the namespace's name, relied on by the platform's callers: it is
// mangled into every exported symbol declared in it.
namespace OxilCdr {

// The polymorphic base of every argument handed to YolCdr::invoke. It has no
// data; derived classes carry (or refer to) the value.
//
// Contract:
// - marshal() writes the argument's value into the request stream at the
//   stream's current position and returns true, or returns false when it could
//   not; invoke then sends nothing.
// - demarshal() reads the argument's value back from a reply. The base reads
//   nothing and returns true: an in-argument carries nothing back.
// - invoke calls these on the caller's thread, during the call only.
// Frozen: the name, relied on by the platform's callers.
class OXIL_BUS_API Argument {
 public:
  Argument();
  virtual ~Argument();

  virtual bool marshal(TAO_OutputCDR& cdr) = 0;
  virtual bool demarshal(TAO_InputCDR& cdr);
};

}  // namespace OxilCdr

#endif  // OXIL_BUS_ARGUMENT_H_
