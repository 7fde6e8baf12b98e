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
#include "textdistance/EditDistance.h"

namespace oxilsettingsdb {
namespace {

using KeywordSet = std::set<std::string, std::less<>>;

// libpq's own list of connection keywords, read once and never destroyed, so
// that no exit handler or late thread meets it torn down.
const KeywordSet& connectionKeywords() {
  static const KeywordSet* const keywords = [] {
    auto* names = new KeywordSet;
    if (PQconninfoOption* defaults = PQconndefaults()) {
      for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o)
        names->insert(o->keyword);
      PQconninfoFree(defaults);
    }
    return names;
  }();
  return *keywords;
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

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// libpq marks secrets (password, sslpassword) with '*'.
bool isSecret(const PQconninfoOption& option) {
  return option.dispchar != nullptr && std::strchr(option.dispchar, '*') != nullptr;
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
    const std::size_t distance = textdistance::editDistance(word, keyword);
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

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '%' || c == '-';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key as a URI's %-escapes and any case make it: "Pass%77ord" is "password".
std::string plainKey(std::string_view key) {
  std::string plain;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '%' && i + 2 < key.size() && hexDigit(key[i + 1]) >= 0 && hexDigit(key[i + 2]) >= 0) {
      c = static_cast<char>(hexDigit(key[i + 1]) * 16 + hexDigit(key[i + 2]));
      i += 2;
    }
    plain += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return plain;
}

bool isPasswordKey(std::string_view key) {
  const std::string plain = plainKey(key);
  // libpq's passfile names the password file, not a password.
  return (plain.find("pass") != std::string::npos && plain != "passfile") || plain == "pwd";
}

// Past the quote that closes the one at `at`, or the end.
std::size_t pastQuoted(std::string_view text, std::size_t at) {
  const char quote = text[at];
  std::size_t p = at + 1;
  while (p < text.size() && text[p] != quote) p += (text[p] == '\\' && p + 1 < text.size()) ? 2 : 1;
  return std::min(p + 1, text.size());
}

// Where a value that starts at `at` ends: past its closing quote, or at the
// next blank outside quotes that no backslash escapes (or '&' or '#' inside
// a URI's query), so that a quoted password in what reads as another value
// goes with it.
std::size_t valueEnd(std::string_view text, std::size_t at, bool inQuery) {
  const std::size_t n = text.size();
  if (at < n && (text[at] == '\'' || text[at] == '"')) return pastQuoted(text, at);
  std::size_t p = at;
  while (p < n && !isAsciiBlank(text[p]) && !(inQuery && (text[p] == '&' || text[p] == '#'))) {
    if (text[p] == '\'' || text[p] == '"') {
      p = pastQuoted(text, p);
    } else {
      // libpq reads "\ " in a bare value as a blank of the value.
      p += (text[p] == '\\' && p + 1 < n) ? 2 : 1;
    }
  }
  return p;
}

// Every KEY=VALUE of a password key is found wherever it starts, inside
// another's value too, so that no way of reading the text leaves a password
// out; the values found, merged where they overlap, become "***".
std::string withoutKeywordPasswords(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!isKeyChar(text[i]) || (i > 0 && isKeyChar(text[i - 1]))) continue;
    std::size_t j = i;
    while (j < n && isKeyChar(text[j])) ++j;
    std::size_t k = j;
    while (k < n && isAsciiBlank(text[k])) ++k;
    if (k == n || text[k] != '=' || !isPasswordKey(text.substr(i, j - i))) continue;
    std::size_t v = k + 1;
    while (v < n && isAsciiBlank(text[v])) ++v;
    const bool inQuery = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
    const std::size_t e = valueEnd(text, v, inQuery);
    if (e > v) hidden.emplace_back(v, e);
  }
  std::sort(hidden.begin(), hidden.end());
  std::string out;
  std::size_t at = 0;
  for (std::size_t h = 0; h < hidden.size();) {
    std::size_t from = hidden[h].first, to = hidden[h].second;
    for (++h; h < hidden.size() && hidden[h].first <= to; ++h) to = std::max(to, hidden[h].second);
    if (from < at) from = at;
    out.append(text.substr(at, from - at));
    out += "***";
    at = std::max(at, to);
  }
  out.append(text.substr(at));
  return out;
}

// In each word with an '@': what lies between its first ':' (not that of a
// "://") and its last '@'.
std::string withoutUserinfoPasswords(const std::string& text) {
  std::string out = text;
  std::size_t start = 0;
  while (start < out.size()) {
    while (start < out.size() && isAsciiBlank(out[start])) ++start;
    std::size_t end = start;
    while (end < out.size() && !isAsciiBlank(out[end])) ++end;
    const std::string_view word(out.data() + start, end - start);
    const std::size_t at = word.rfind('@');
    if (at != std::string_view::npos) {
      // The first ':' that is not a scheme's "://".
      std::size_t colon = word.find(':');
      while (colon < at && word.compare(colon, 3, "://") == 0) colon = word.find(':', colon + 1);
      if (colon < at && at > colon + 1) {
        out.replace(start + colon + 1, at - colon - 1, "***");
        end = start + colon + 1 + 3 + (word.size() - at);
      }
    }
    start = end;
  }
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return plainKey(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string withoutPasswords(std::string_view text) {
  return withoutUserinfoPasswords(withoutKeywordPasswords(text));
}

std::string connectionStringLook(const std::string& path) {
  std::size_t first = 0, last = path.size();
  while (first < last && isAsciiBlank(path[first])) ++first;
  while (last > first && isAsciiBlank(path[last - 1])) --last;
  const std::string_view text(path.data() + first, last - first);
  if (text.empty()) return "";
  if (text.front() == '\'' || text.front() == '"' || text.back() == '\'' || text.back() == '"') {
    return "it is in quotes";
  }
  if (text.find("://") != std::string_view::npos) return "it holds \"://\"";
  if (startsWithNoCase(text, "postgres")) {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos &&
        text.substr(0, colon).find('/') == std::string_view::npos)
      return "it starts like a postgresql:// URI";
  }
  int pairs = 0;
  for (std::size_t start = 0; start < text.size();) {
    while (start < text.size() && isAsciiBlank(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !isAsciiBlank(text[end])) ++end;
    const std::string_view word = text.substr(start, end - start);
    std::size_t keyEnd = 0;
    while (keyEnd < word.size() && isKeyChar(word[keyEnd]) && word[keyEnd] != '%' &&
           word[keyEnd] != '-')
      ++keyEnd;
    // "host =x" and "host = x": the '=' may follow in the next words.
    std::size_t eq = start + keyEnd;
    while (eq < text.size() && isAsciiBlank(text[eq])) ++eq;
    if (keyEnd > 0 && eq < text.size() && text[eq] == '=') {
      ++pairs;
      const std::string key = plainKey(word.substr(0, keyEnd));
      if (key.size() >= 3) {
        for (const std::string& keyword : connectionKeywords()) {
          if (textdistance::editDistance(key, keyword) <= 2) {
            return "it starts a word with \"" + std::string(word.substr(0, keyEnd)) +
                   "=\", like the connection keyword \"" + keyword + "\"";
          }
        }
      }
    }
    const std::size_t at = word.rfind('@');
    if (at != std::string_view::npos && word.substr(0, at).find(':') != std::string_view::npos) {
      return "it holds USER:PASSWORD@";
    }
    start = end;
  }
  if (pairs >= 2) return "it holds several KEY=VALUE words";
  return "";
}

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
  if (storeBackendOf(location) != StoreBackend::kPostgres) return withoutPasswords(location);
  const Options options(PQconninfoParse(location.c_str(), nullptr));
  if (!options) return "(malformed PostgreSQL connection string)";
  // As the user wrote it, in its order: a string that libpq reads has its
  // secrets only where the scrubber looks (a password key's value, a URI's
  // user info), which it masks.
  std::size_t first = 0, last = location.size();
  while (first < last && isAsciiBlank(location[first])) ++first;
  while (last > first && isAsciiBlank(location[last - 1])) --last;
  if (first == last) return "(PostgreSQL defaults)";
  return withoutPasswords(std::string_view(location).substr(first, last - first));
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
  // A secret is masked where it stands as a value: in quotes of its own, as
  // a server quotes what it was given ('password "s3cret" is wrong'). Its
  // letters inside other words stay, or the stars would spell it out
  // ("conn***ction" for the password "e"); the forms withoutPasswords()
  // knows (KEY=VALUE, a URI's user info, a variable's value) go below.
  std::string scrubbed = text;
  for (const std::string& secret : secrets) {
    for (std::size_t at = 0; (at = scrubbed.find(secret, at)) != std::string::npos;) {
      const std::size_t end = at + secret.size();
      const bool quoted = at > 0 && end < scrubbed.size() &&
                          (scrubbed[at - 1] == '"' || scrubbed[at - 1] == '\'') &&
                          scrubbed[end] == scrubbed[at - 1];
      if (!quoted) {
        ++at;
        continue;
      }
      scrubbed.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  std::string line;
  for (const char c : withoutPasswords(scrubbed)) {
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

}  // namespace oxilsettingsdb
