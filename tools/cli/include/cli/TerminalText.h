#ifndef YOLCONFIG_TOOLS_CLI_TERMINALTEXT_H_
#define YOLCONFIG_TOOLS_CLI_TERMINALTEXT_H_

// Stored text shown on a terminal, where a control character could forge a
// line or send the terminal a command. Escapes use one notation across the
// tools: '\' as "\\" and any other octet that is not shown as it is as \xHH.

#include <cstddef>
#include <string>
#include <string_view>

namespace toolcli {

enum class Escape {
  // Printable ASCII only; '"' as \" too (for text in double quotes).
  kAsciiQuoted,
  // Printable ASCII and valid UTF-8 of printable characters (U+00A0 and up);
  // control characters (C0, DEL, C1), invalid sequences and '\' escaped.
  kUtf8,
};

std::string escapedText(std::string_view text, Escape style);

// A library's reason as part of one line: line ends, tabs and other control
// characters become blanks, runs of blanks one, none at either end.
std::string oneLine(std::string_view text);

// What `detail` (a library's reason) adds to `summary`, the message it goes
// into: one line, control characters escaped (kUtf8), without a leading
// repeat of `summary` ("SUMMARY: x", "SUMMARY (x)"); empty when it adds nothing.
std::string detailBeyond(std::string_view detail, std::string_view summary);

// How many columns `text` (already escaped with kUtf8) takes: one per
// character, as most terminals show Latin and similar scripts.
std::size_t columnsOf(std::string_view text);

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_TERMINALTEXT_H_
