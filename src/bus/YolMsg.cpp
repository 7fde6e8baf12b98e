#include <list>

#include "bus/InArgument.h"
#include "bus/YolCdr.h"
#include "common/OutParamSeq.h"
#include "yolconfig/YolConfig.h"

namespace {
constexpr int kMessageOperation = 83031;  // 0x14457
}  // namespace

extern "C" YOLCONFIG_API void ts_yolMsg(int code, const char* text) {
  YolInvokeParam param;
  param.param3 = 66;
  param.param4 = 1;
  param.param5 = 0;
  param.param6 = 5;
  param.param1 = 1;

  int codeValue = code;
  OxilCdr::In_Argument_T<int> codeArgument(codeValue);
  if (text == nullptr) return;
  OxilCdr::In_Argument_T<const char*> textArgument(text);

  // Borrowed pointers: the arguments live in this frame.
  std::list<OxilCdr::Argument*> arguments;
  arguments.push_back(&codeArgument);
  arguments.push_back(&textArgument);
  Oxilcommon::OutParamSeq outParams;
  int flags = 1;
  // The outcome is the bus's affair; the caller is told nothing.
  static_cast<void>(YolCdr::invoke(param, kMessageOperation, arguments, outParams, flags));
}
