#ifndef YOLCTL_STDOUTCAPTURE_H_
#define YOLCTL_STDOUTCAPTURE_H_

#include <iostream>
#include <sstream>
#include <string>

namespace yolctl {

// Points std::cout at a buffer for its lifetime, so that what the library
// writes there (it shares this process's libstdc++) does not mix with
// yolctl's own output, which must stay parseable with --json.
class StdoutCapture {
 public:
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace yolctl

#endif  // YOLCTL_STDOUTCAPTURE_H_
