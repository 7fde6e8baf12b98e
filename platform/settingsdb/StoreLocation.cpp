#include "settingsdb/StoreLocation.h"

#include <libpq-fe.h>

#include <cstring>
#include <set>
#include <string_view>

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

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool startsWithConnectionKeyword(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && !isBlank(text[at]) && text[at] != '=') ++at;
  if (at == start) return false;
  const std::string_view keyword = text.substr(start, at - start);
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at == text.size() || text[at] != '=') return false;
  return connectionKeywords().count(keyword) != 0;
}

// A value as libpq's key=value syntax reads it back.
std::string quoted(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && !isBlank(c) && c != '\'' && c != '\\';
  if (plain) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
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
  PQconninfoOption* options = PQconninfoParse(location.c_str(), nullptr);
  if (options == nullptr) return "(malformed PostgreSQL connection string)";
  std::string shown;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    // libpq marks secrets (password, sslpassword) with '*'.
    if (o->dispchar != nullptr && std::strchr(o->dispchar, '*') != nullptr) continue;
    if (!shown.empty()) shown += ' ';
    shown += std::string(o->keyword) + "=" + quoted(o->val);
  }
  PQconninfoFree(options);
  return shown.empty() ? "(PostgreSQL defaults)" : shown;
}

}  // namespace OxilSetting
