#ifndef YOLCONFIG_TESTS_FAKES_BUS_FAKEBUS_H_
#define YOLCONFIG_TESTS_FAKES_BUS_FAKEBUS_H_

// Link-time fakes of the bus invocation library (YolCdr::invoke,
// OxilCdr::Argument) and of the common types library (OutParamSeq): link this
// instead of the real ones, script invoke's result here, and read back what
// was built and passed.

#include <string>
#include <vector>

#include "bus/YolInvokeParam.h"

namespace fakes {

struct BusEvent {
  enum Kind { kArgumentBuilt, kArgumentDestroyed, kOutParamsBuilt, kOutParamsDestroyed, kInvoke };
  Kind kind;
  const void* object;  // the argument or sequence; for kInvoke, null
};

struct InvokeCall {
  YolInvokeParam param;
  int operation = 0;
  std::vector<const void*> arguments;  // the list's pointers, in order
  // What each argument's marshal() wrote into a fresh native-order stream,
  // and what it returned.
  std::vector<std::string> marshalled;
  std::vector<bool> marshalResults;
  // The sequence passed was built last, is still alive and is empty.
  bool outParamsFresh = false;
  int flags = 0;
};

struct BusScript {
  long invokeResult = 0;
  // Whether invoke marshals each argument to record it; allocation-failure
  // tests turn it off to keep the CDR stream's own allocations out.
  bool marshalArguments = true;
  std::vector<BusEvent> events;
  std::vector<InvokeCall> calls;
};

BusScript& bus();
void resetBus();

}  // namespace fakes

#endif  // YOLCONFIG_TESTS_FAKES_BUS_FAKEBUS_H_
