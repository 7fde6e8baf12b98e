/*
 * Converts settings groups to and from their text form. parseSettingsFile cuts the text into
 * numbered lines and feeds them in order to one Parser, which adds a group per header and attaches
 * each entry to the newest group. The caller's list receives the result only once the last line
 * has parsed. In the other direction, formatSettingsFile writes each group through appendText,
 * which quotes the texts that bare reading would change. needsQuotes and appendText must therefore
 * stay in step with trim, readText and readQuoted, or exported text no longer reads back the same.
 */
#include "SettingsFile.h"

#include <map>
#include <string_view>

namespace oxilsettings {
namespace {

constexpr char kByteOrderMark[] = "\xef\xbb\xbf";

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool isControl(char c) {
  // Where char is signed, 0xff would be -1 without the cast, fall below 0x20 and count as a
  // control character.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at the start of `text` (which begins with '"') and
// removes it from `text`. Returns false with a reason in `message`.
bool readQuoted(std::string_view& text, std::string& out, std::string& message) {
  out.clear();
  // Index 0 is the opening quote, which the caller has already checked.
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '"') {
      text.remove_prefix(i);
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the very last character ends the loop and is reported as a missing closing
    // quote.
    if (i == text.size()) break;
    const char e = text[i++];
    switch (e) {
      case '"':
      case '\\':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // Each digit has its own bounds test, so text that ends after \x or after one digit gives
        // -1. For \x41, high is 4 and low is 1, which makes 65.
        const int high = i < text.size() ? hexDigit(text[i]) : -1;
        const int low = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
          message = "\\x must be followed by two hex digits";
          return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        message = std::string("unknown escape \\") + e + " in quoted text";
        return false;
    }
  }
  message = "quoted text has no closing '\"'";
  return false;
}

// A bare or quoted text that must fill all of `text`.
bool readText(std::string_view text, std::string& out, std::string& message) {
  text = trim(text);
  // Only a quote in first place starts quoted text, so say "hi" is taken bare. Nothing after '='
  // or between the brackets is an empty text, not an error.
  if (text.empty() || text.front() != '"') {
    out.assign(text.data(), text.size());
    return true;
  }
  if (!readQuoted(text, out, message)) return false;
  if (!trim(text).empty()) {
    message = "text after the closing '\"'";
    return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::list<SimGroup>& groups, SettingsFileError& error) : groups_(groups), error_(error) {}

  bool line(std::size_t number, std::string_view text) {
    number_ = number;
    // Has to come before trim, which strips only spaces and tabs: a '\r' left at the end would
    // shield the blanks before it and become part of the value.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::string_view content = trim(text);
    if (content.empty() || content.front() == '#' || content.front() == ';') return true;
    if (content.front() == '[') return header(content);
    return entry(content);
  }

 private:
  bool fail(std::string message) {
    error_.line = number_;
    error_.message = std::move(message);
    return false;
  }

  bool header(std::string_view content) {
    // A lone "[" fails here too, so content has at least two characters below and size() - 2
    // cannot wrap around.
    if (content.back() != ']') {
      return fail("a group header must end with ']' (no comment after it)");
    }
    std::string path, message;
    if (!readText(content.substr(1, content.size() - 2), path, message)) {
      return fail("group path: " + message);
    }
    // The key is the path after unquoting, so [/a/] and ["/a/"] clash. emplace keeps the first
    // line number, which the message then reports.
    const auto [seen, fresh] = headerLines_.emplace(path, number_);
    if (!fresh) {
      return fail("group [" + path + "] was already started at line " +
                  std::to_string(seen->second));
    }
    groups_.push_back(SimGroup{std::string(), path, {}});
    return true;
  }

  bool entry(std::string_view content) {
    if (groups_.empty()) return fail("an entry before the first [group] header");
    std::string name, value, message;
    std::string_view rest = content;
    if (content.front() == '"') {
      if (!readQuoted(rest, name, message)) return fail("name: " + message);
      rest = trim(rest);
      if (rest.empty() || rest.front() != '=') return fail("expected '=' after the quoted name");
      rest.remove_prefix(1);
    } else {
      // Splits at the first '=': url = a=b=c gives the name url and the value a=b=c. A quoted name
      // takes the branch above because it may hold '=' itself.
      const std::size_t equals = content.find('=');
      if (equals == std::string_view::npos) return fail("expected 'name = value'");
      name.assign(trim(content.substr(0, equals)));
      if (name.empty()) return fail("an entry without a name (write \"\" for an empty one)");
      rest = content.substr(equals + 1);
    }
    if (!readText(rest, value, message)) return fail("value: " + message);
    groups_.back().params.push_back(SimPara{std::move(name), std::move(value)});
    return true;
  }

  std::list<SimGroup>& groups_;
  SettingsFileError& error_;
  std::size_t number_ = 0;
  std::map<std::string, std::size_t> headerLines_;
};

enum class Role { kPath, kName, kValue };

bool needsQuotes(const std::string& text, Role role) {
  if (text.empty() || isSpaceOrTab(text.front()) || isSpaceOrTab(text.back()) ||
      text.front() == '"') {
    return true;
  }
  // A bare name opens its line, so a leading '[', '#' or ';' would turn the line into a header or
  // comment, and an '=' would end the name early. Paths and values come after other characters and
  // can hold these bare.
  if (role == Role::kName && (text.front() == '[' || text.front() == '#' || text.front() == ';' ||
                              text.find('=') != std::string::npos)) {
    return true;
  }
  for (char c : text) {
    if (isControl(c)) return true;
  }
  return false;
}

void appendText(std::string& out, const std::string& text, Role role) {
  // A backslash alone does not call for quotes, since readText leaves bare ones untouched; inside
  // quotes it must be doubled.
  if (!needsQuotes(text, role)) {
    out += text;
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Writes two digits even for small bytes, because readQuoted insists on both: 0x01 becomes
        // \x01.
        if (isControl(c)) {
          const auto byte = static_cast<unsigned char>(c);
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

bool parseSettingsFile(const std::string& text, std::list<SimGroup>& groups,
                       SettingsFileError& error) {
  std::list<SimGroup> parsed;
  Parser parser(parsed, error);
  std::size_t number = 1;
  // A UTF-8 byte order mark, as some editors write, is no part of the text.
  std::size_t start = text.rfind(kByteOrderMark, 0) == 0 ? sizeof kByteOrderMark - 1 : 0;
  // A last line without '\n' ends at text.size(); start then lands one past it and the loop stops.
  // A final '\n' does not produce an extra empty line.
  for (; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!parser.line(number, std::string_view(text).substr(start, end - start))) return false;
    start = end + 1;
  }
  // Moves the list nodes without copying and puts them after any groups the caller already had.
  groups.splice(groups.end(), parsed);
  return true;
}

std::string formatSettingsGroup(const SimGroup& group) {
  std::string out = "[";
  appendText(out, group.groupPath, Role::kPath);
  out += "]\n";
  for (const SimPara& entry : group.params) {
    appendText(out, entry.name, Role::kName);
    out += " = ";
    appendText(out, entry.value, Role::kValue);
    out += '\n';
  }
  return out;
}

std::string formatSettingsFile(const std::list<SimGroup>& groups) {
  std::string out;
  for (const SimGroup& group : groups) {
    if (!out.empty()) out += '\n';
    out += formatSettingsGroup(group);
  }
  return out;
}

}  // namespace oxilsettings
