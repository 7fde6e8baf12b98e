#ifndef OXIL_BUS_YOLINVOKEPARAM_H_
#define OXIL_BUS_YOLINVOKEPARAM_H_

#include <cstddef>
#include <cstdint>

// The parameter record of one bus invocation. Its layout is shared with the
// platform byte for byte: seven fields, 28 bytes under 4-byte alignment.
//
// What the bus invocation library reads of it: param6 is the reply timeout in
// seconds (see YolCdr::invoke). All seven fields travel to the peer unchanged
// in the invocation's service context (see bus/InvokeContext.h).
// The type, the field names, their order and the defaults:
// Frozen: the name, relied on by the platform's callers.
struct YolInvokeParam {
  // Every field gets a defined value, param3 included.
  YolInvokeParam()
      : param1(1), param2(0), param3(0), param4(1), param5(0), param6(120), param7(0) {}

  std::int32_t param1;
  std::int32_t param2;
  std::int32_t param3;
  std::int32_t param4;
  std::int32_t param5;
  std::int32_t param6;
  std::uint8_t param7;
};

static_assert(sizeof(YolInvokeParam) == 28, "YolInvokeParam is 28 bytes");
static_assert(alignof(YolInvokeParam) == 4, "YolInvokeParam has 4-byte alignment");
static_assert(offsetof(YolInvokeParam, param1) == 0, "param1 at 0");
static_assert(offsetof(YolInvokeParam, param2) == 4, "param2 at 4");
static_assert(offsetof(YolInvokeParam, param3) == 8, "param3 at 8");
static_assert(offsetof(YolInvokeParam, param4) == 12, "param4 at 12");
static_assert(offsetof(YolInvokeParam, param5) == 16, "param5 at 16");
static_assert(offsetof(YolInvokeParam, param6) == 20, "param6 at 20");
static_assert(offsetof(YolInvokeParam, param7) == 24, "param7 at 24");

#endif  // OXIL_BUS_YOLINVOKEPARAM_H_
