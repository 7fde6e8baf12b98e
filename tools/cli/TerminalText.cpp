#include "cli/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace toolcli {
namespace {

void appendHex(std::string& out, unsigned char octet) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", octet);
  out += escaped;
}

// The length of the valid UTF-8 sequence of a printable character at the
// start of `text`, or 0. Overlong forms, surrogates and C1 controls are not.
std::size_t printableUtf8Length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length;
  std::uint32_t code;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (at(i) & 0x3f);
  }
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff) return 0;
  if (code >= 0xd800 && code <= 0xdfff) return 0;
  if (code < 0xa0) return 0;  // C1 controls
  return length;
}

}  // namespace

std::string escapedText(std::string_view text, Escape style) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto octet = static_cast<unsigned char>(c);
    if (c == '\\' || (c == '"' && style == Escape::kAsciiQuoted)) {
      out += '\\';
      out += c;
      ++i;
    } else if (octet >= 0x20 && octet < 0x7f) {
      out += c;
      ++i;
    } else if (const std::size_t n = style == Escape::kUtf8 && octet >= 0x80
                                         ? printableUtf8Length(text.substr(i))
                                         : 0;
               n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      appendHex(out, octet);
      ++i;
    }
  }
  return out;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto octet = static_cast<unsigned char>(c);
    const bool blank = octet < 0x20 || octet == 0x7f || c == ' ';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string detailBeyond(std::string_view detail, std::string_view summary) {
  std::string said = oneLine(detail);
  if (!summary.empty() && said.compare(0, summary.size(), summary) == 0) {
    const std::string rest = said.substr(summary.size());
    if (rest.empty()) {
      said.clear();
    } else if (rest.rfind(": ", 0) == 0) {
      said = rest.substr(2);
    } else if (rest.rfind(" (", 0) == 0 && rest.back() == ')') {
      said = rest.substr(2, rest.size() - 3);
    }
  }
  return escapedText(said, Escape::kUtf8);
}

std::size_t columnsOf(std::string_view text) {
  std::size_t columns = 0;
  for (char c : text) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return columns;
}

}  // namespace toolcli
