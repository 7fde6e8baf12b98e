#include "settingsdb/StoreLocation.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "AsciiBlank.h"

namespace OxilSetting {
namespace {

// libpq's own list of connection keywords, read once.
const std::set<std::string, std::less<>>& connectionKeywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> names;
    if (PQconninfoOption* defaults = PQconndefaults()) {
      for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o)
        names.insert(o->keyword);
      PQconninfoFree(defaults);
    }
    return names;
  }();
  return keywords;
}

bool startsWithConnectionKeyword(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && isAsciiBlank(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && !isAsciiBlank(text[at]) && text[at] != '=') ++at;
  if (at == start) return false;
  const std::string_view keyword = text.substr(start, at - start);
  while (at < text.size() && isAsciiBlank(text[at])) ++at;
  if (at == text.size() || text[at] != '=') return false;
  return connectionKeywords().count(keyword) != 0;
}

// A value as libpq's key=value syntax reads it back.
std::string quoted(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && !isAsciiBlank(c) && c != '\'' && c != '\\';
  if (plain) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// libpq marks secrets (password, sslpassword) with '*'.
bool isSecret(const PQconninfoOption& option) {
  return option.dispchar != nullptr && std::strchr(option.dispchar, '*') != nullptr;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The quoted word of a libpq parse message after `prefix`, if it has one.
bool quotedAfter(const std::string& message, const char* prefix, std::string& word) {
  const std::size_t length = std::strlen(prefix);
  if (message.compare(0, length, prefix) != 0) return false;
  const std::size_t end = message.find('"', length);
  if (end == std::string::npos) return false;
  word = message.substr(length, end - length);
  return true;
}

// An unknown keyword is shown only when it looks like a misspelt one: any
// other word may be a piece of a password with blanks in it.
std::string unknownKeyword(const std::string& word) {
  std::string closest;
  std::size_t best = 3;
  for (const std::string& keyword : connectionKeywords()) {
    const std::size_t distance = editDistance(word, keyword);
    if (distance < best) {
      best = distance;
      closest = keyword;
    }
  }
  if (closest.empty() || word.size() > 40) {
    return "an unknown keyword (not shown, in case it is part of a password)";
  }
  return "unknown keyword \"" + word + "\" (did you mean \"" + closest + "\"?)";
}

}  // namespace

StoreBackend storeBackendOf(const std::string& location) {
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    if (location.compare(0, std::strlen(scheme), scheme) == 0) return StoreBackend::kPostgres;
  }
  // Only a text with a '=' can be a key=value string; file paths skip libpq.
  if (location.find('=') != std::string::npos && startsWithConnectionKeyword(location)) {
    return StoreBackend::kPostgres;
  }
  return StoreBackend::kSqlite;
}

std::string locationForMessages(const std::string& location) {
  if (storeBackendOf(location) != StoreBackend::kPostgres) return location;
  const Options options(PQconninfoParse(location.c_str(), nullptr));
  if (!options) return "(malformed PostgreSQL connection string)";
  std::string shown;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0' || isSecret(*o)) continue;
    if (!shown.empty()) shown += ' ';
    shown += std::string(o->keyword) + "=" + quoted(o->val);
  }
  return shown.empty() ? "(PostgreSQL defaults)" : shown;
}

std::string scrubbedReason(const std::string& text, const std::string& location) {
  std::vector<std::string> secrets;
  if (storeBackendOf(location) == StoreBackend::kPostgres) {
    const Options options(PQconninfoParse(location.c_str(), nullptr));
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
      if (isSecret(*o) && o->val != nullptr && *o->val != '\0') secrets.emplace_back(o->val);
    }
  }
  if (const char* password = std::getenv("PGPASSWORD"); password != nullptr && *password != '\0') {
    secrets.emplace_back(password);
  }
  // Longest first, so that a secret holding another is taken out whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string scrubbed = text;
  for (const std::string& secret : secrets) {
    for (std::size_t at = 0; (at = scrubbed.find(secret, at)) != std::string::npos; at += 3) {
      scrubbed.replace(at, secret.size(), "***");
    }
  }
  std::string line;
  for (const char c : scrubbed) {
    if (c == '\n' || c == '\r') {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty() && line.back() != ';') line += "; ";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
  return line;
}

std::string connectionStringProblem(const std::string& location) {
  char* raw = nullptr;
  const Options options(PQconninfoParse(location.c_str(), &raw));
  const std::unique_ptr<char, decltype(&PQfreemem)> message(raw, &PQfreemem);
  if (options) return "";
  // libpq's message may quote the text around the fault, password and all:
  // only its kind is told, and a keyword when it is a misspelt one.
  const std::string text = message ? message.get() : "";
  std::string word;
  if (quotedAfter(text, "invalid connection option \"", word) ||
      quotedAfter(text, "invalid URI query parameter: \"", word)) {
    return unknownKeyword(word);
  }
  const std::pair<const char*, const char*> kinds[] = {
      {"missing \"=\" after", "a word without '=' after it (quote a value that has blanks)"},
      {"unterminated quoted string", "a quoted value without its closing quote"},
      {"invalid percent-encoded token", "a malformed %-escape in the URI"},
      {"forbidden value %00", "%00 in the URI"},
      {"extra key/value separator", "a URI parameter with two '='"},
      {"missing key/value separator", "a URI parameter without '='"},
      {"unexpected character", "an unexpected character in the URI's host and port"},
      {"IPv6 host address", "a malformed IPv6 address in the URI"},
      {"end of string reached", "a malformed IPv6 address in the URI"},
      {"out of memory", "out of memory"},
  };
  for (const auto& [start, kind] : kinds) {
    if (text.find(start) != std::string::npos) return kind;
  }
  return "libpq cannot read it";
}

}  // namespace OxilSetting
