#ifndef YOLCONFIG_TESTS_SUPPORT_COUTCAPTURE_H_
#define YOLCONFIG_TESTS_SUPPORT_COUTCAPTURE_H_

// Test support: takes what std::cout receives for the life of the object,
// such as the listing's diagnostic line.

#include <iostream>
#include <sstream>
#include <string>

namespace testsupport {

class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_COUTCAPTURE_H_
