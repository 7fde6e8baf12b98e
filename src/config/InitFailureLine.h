#ifndef YOLCONFIG_CONFIG_INITFAILURELINE_H_
#define YOLCONFIG_CONFIG_INITFAILURELINE_H_

namespace yolconfig {

// The diagnostic line's text, before the failure code in decimal.
// Frozen: the value, relied on by the platform's callers, who read the line; the C++ name is ours.
inline constexpr char kInitFailureText[] = "YolConfig::getSvcTypeInfo() fail to init DBAPI.";

// Writes kInitFailureText, `code` in decimal and '\n' to std::cout and
// flushes it: the same bytes whatever the host set on the stream (flags,
// width, fill, locale), in one unformatted write so that concurrent lines do
// not interleave, with SIGPIPE held back on the calling thread. A failed
// write leaves the stream's state as any write does, and throws what the
// host's exception mask asks for (std::ios_base::failure, or with badbit in
// the mask what the stream's buffer threw).
void writeInitFailure(int code);

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_INITFAILURELINE_H_
