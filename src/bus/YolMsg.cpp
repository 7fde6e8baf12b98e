#include <cstdint>
#include <list>

#include "bus/InArgument.h"
#include "bus/YolCdr.h"
#include "common/OutParamSeq.h"
#include "yolconfig/YolConfig.h"

namespace {

// The message post as the platform's peers expect it: operation 83031
// ("op83031" on the wire) with the code and the text, and this invocation
// record (param1..param7 = 1, 0, 66, 1, 0, 5, 0; param6 is the bus timeout
// in seconds).
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr int kMessageOperation = 83031;  // 0x14457
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::int32_t kRecordParam1 = 1;
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::int32_t kRecordParam3 = 66;
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::int32_t kRecordParam4 = 1;
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::int32_t kRecordParam5 = 0;
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::int32_t kRecordTimeoutSeconds = 5;  // param6
// param2 and param7 keep the record's defaults, 0 and 0.
// invoke's trailing int: it never goes on the wire; what it means is the
// platform's bus invocation library's (the stand-in leaves it as it is).
// Frozen: the value, relied on by the platform's bus invocation library; the
// C++ name is ours.
constexpr int kInvokeFlags = 1;

}  // namespace

extern "C" YOLCONFIG_API void ts_yolMsg(int code, const char* text) {
  YolInvokeParam param;
  param.param3 = kRecordParam3;
  param.param4 = kRecordParam4;
  param.param5 = kRecordParam5;
  param.param6 = kRecordTimeoutSeconds;
  param.param1 = kRecordParam1;

  int codeValue = code;
  OxilCdr::In_Argument_T<int> codeArgument(codeValue);
  if (text == nullptr) return;
  OxilCdr::In_Argument_T<const char*> textArgument(text);

  // Borrowed pointers: the arguments live in this frame.
  std::list<OxilCdr::Argument*> arguments;
  arguments.push_back(&codeArgument);
  arguments.push_back(&textArgument);
  Oxilcommon::OutParamSeq outParams;
  int flags = kInvokeFlags;
  // The outcome is the bus's affair; the caller is told nothing.
  static_cast<void>(YolCdr::invoke(param, kMessageOperation, arguments, outParams, flags));
}
