/*
 * Small arguments for tests that call invoke directly: two write a held value to the CDR stream,
 * one fails on purpose.
 */
#ifndef YOLCONFIG_TESTS_BUS_TESTARGUMENTS_H_
#define YOLCONFIG_TESTS_BUS_TESTARGUMENTS_H_

#include <string>
#include <utility>

#include "bus/Argument.h"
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
  // Written as a C string, so the text ends at its first NUL.
  bool marshal(TAO_OutputCDR& cdr) override { return cdr << value_.c_str(); }

 private:
  std::string value_;
};

class FailingArgument : public OxilCdr::Argument {
 public:
  // Writes nothing and reports failure, for the path where marshalling breaks off.
  bool marshal(TAO_OutputCDR&) override { return false; }
};

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_TESTARGUMENTS_H_
