#ifndef YOLCONFIG_CONFIG_INITFAILURELINE_H_
#define YOLCONFIG_CONFIG_INITFAILURELINE_H_

namespace yolconfig {

// The diagnostic line's text, before the failure code in decimal.
// Frozen: the value, relied on by the platform's callers, who read the line; the C++ name is ours.
inline constexpr char kInitFailureText[] = "YolConfig::getSvcTypeInfo() fail to init DBAPI.";

// Writes kInitFailureText, `code` in decimal and '\n' to std::cout: the same
// bytes whatever the host set on the stream (flags, width, fill, locale), in
// one unformatted write so that concurrent lines do not interleave, with
// SIGPIPE held back on the calling thread. The stream's state and exception
// mask are the host's again afterwards. Never throws.
void writeInitFailure(int code);

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_INITFAILURELINE_H_
