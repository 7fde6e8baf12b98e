/*
 * Feeds a number and a string to YolCdr::invoke as call arguments, so that a test can make one
 * call in one line. Two of the argument types hold their own copy of a value and write it when
 * marshalled; the third writes nothing and reports failure. The helper builds everything on its
 * stack for a single call.
 */
#ifndef YOLCONFIG_TESTS_BUS_TESTARGUMENTS_H_
#define YOLCONFIG_TESTS_BUS_TESTARGUMENTS_H_

#include <list>
#include <string>
#include <utility>

#include "bus/Argument.h"
#include "bus/YolCdr.h"
#include "tao/CDR.h"

namespace bustest {

// In-arguments of the test's own, for direct invoke calls.
class LongArgument : public OxilCdr::Argument {
 public:
  explicit LongArgument(ACE_CDR::Long value) : value_(value) {}
  bool marshal(TAO_OutputCDR& cdr) override { return cdr << value_; }

 private:
  ACE_CDR::Long value_;
};

class StringArgument : public OxilCdr::Argument {
 public:
  explicit StringArgument(std::string value) : value_(std::move(value)) {}
  bool marshal(TAO_OutputCDR& cdr) override { return cdr << value_.c_str(); }

 private:
  std::string value_;
};

class FailingArgument : public OxilCdr::Argument {
 public:
  bool marshal(TAO_OutputCDR&) override { return false; }
};

// op83031(code, text) through YolCdr::invoke, with a reply timeout of
// `seconds`: its result.
inline long invokeMessage(int code, const std::string& text, int seconds) {
  LongArgument codeArgument(code);
  StringArgument textArgument(text);
  // Bare pointers to the two locals above, code before text; both outlive the call.
  std::list<OxilCdr::Argument*> args{&codeArgument, &textArgument};
  YolInvokeParam param;
  param.param6 = seconds;
  Oxilcommon::OutParamSeq out;
  int flags = 1;
  return YolCdr::invoke(param, 83031, args, out, flags);
}

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_TESTARGUMENTS_H_
