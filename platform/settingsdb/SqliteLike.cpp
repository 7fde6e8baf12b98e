#include "SqliteLike.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace oxilsettingsdb {
namespace {

bool isPlainAsciiLikePattern(std::string_view pattern) {
  for (const char c : pattern) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet >= 0x80 || c == '_') return false;
  }
  return true;
}

// The same pattern for GLOB, which SQLite matches case-sensitively with the
// same engine as its LIKE: '%' and '_' become '*' and '?', and GLOB's own
// wildcards, taken literally by LIKE, become one-character sets.
std::string globOf(std::string_view pattern) {
  std::string glob;
  glob.reserve(pattern.size() + 8);
  for (const char c : pattern) {
    switch (c) {
      case '%':
        glob += '*';
        break;
      case '_':
        glob += '?';
        break;
      case '*':
        glob += "[*]";
        break;
      case '?':
        glob += "[?]";
        break;
      case '[':
        glob += "[[]";
        break;
      default:
        glob += c;
    }
  }
  return glob;
}

// A LIKE pattern made ready once per statement. A pattern of ASCII octets
// whose only wildcard is '%' matches by its literal runs: the first at the
// start, the last at the end, the others in order between. That is what
// SQLite's LIKE does for such a pattern, since an ASCII octet always starts
// a character of its own, so comparing octets is comparing characters. Any
// other pattern goes to SQLite's own matcher as the equivalent GLOB pattern.
class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern) : plain_(isPlainAsciiLikePattern(pattern)) {
    if (!plain_) {
      glob_ = globOf(pattern);
      return;
    }
    const std::size_t first = pattern.find('%');
    wildcard_ = first != std::string_view::npos;
    if (!wildcard_) {
      prefix_ = pattern;
      return;
    }
    const std::size_t last = pattern.rfind('%');
    prefix_ = pattern.substr(0, first);
    suffix_ = pattern.substr(last + 1);
    std::string_view runs = pattern.substr(first + 1, last - first);
    while (!runs.empty()) {
      const std::size_t end = runs.find('%');
      if (end != 0) middle_.emplace_back(runs.substr(0, end));
      if (end == std::string_view::npos) break;
      runs.remove_prefix(end + 1);
    }
  }

  bool matches(const char* text) const {
    if (!plain_) return sqlite3_strglob(glob_.c_str(), text) == 0;
    const std::string_view t(text);
    if (!wildcard_) return t == prefix_;
    if (t.size() < prefix_.size() + suffix_.size()) return false;
    if (t.compare(0, prefix_.size(), prefix_) != 0) return false;
    if (t.compare(t.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
    std::string_view rest = t.substr(prefix_.size(), t.size() - prefix_.size() - suffix_.size());
    for (const std::string& run : middle_) {
      const std::size_t at = rest.find(run);
      if (at == std::string_view::npos) return false;
      rest.remove_prefix(at + run.size());
    }
    return true;
  }

  static void destroy(void* pattern) { delete static_cast<LikePattern*>(pattern); }

 private:
  bool plain_;
  bool wildcard_ = false;
  std::string glob_;
  std::string prefix_;
  std::string suffix_;
  std::vector<std::string> middle_;
};

// text LIKE pattern (no ESCAPE), case-sensitive, with the results of
// SQLite's own; the pattern is made ready once per statement.
void likeFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  // Both sides are read up to their first NUL, and NULL on either side gives
  // NULL, as SQLite's LIKE does.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (const auto* ready = static_cast<const LikePattern*>(sqlite3_get_auxdata(context, 0))) {
    if (text != nullptr) sqlite3_result_int(context, ready->matches(text) ? 1 : 0);
    return;
  }
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (pattern == nullptr || text == nullptr) return;
  std::unique_ptr<LikePattern> made;
  try {
    made = std::make_unique<LikePattern>(pattern);
  } catch (const std::bad_alloc&) {
    // Nothing may unwind through SQLite.
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, made->matches(text) ? 1 : 0);
  // Kept for the next rows while the pattern stays the same; SQLite destroys
  // it when it cannot keep it.
  sqlite3_set_auxdata(context, 0, made.release(), LikePattern::destroy);
}

}  // namespace

int installSqliteLike(sqlite3* db) {
  // Names are compared byte for byte, so LIKE must be too.
  const int rc = sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(db, "like", 2,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 likeFunction, nullptr, nullptr);
}

}  // namespace oxilsettingsdb
