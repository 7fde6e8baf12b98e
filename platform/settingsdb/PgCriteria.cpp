#include "PgCriteria.h"

#include <string_view>
#include <vector>

#include "AsciiBlank.h"
#include "PgStoreImpl.h"
#include "WordTable.h"

namespace oxilsettingsdb::pg {
namespace {

// Pure functions: no side effects, no reads of any relation or setting, and
// none that makes a long text out of a short one (repeat, lpad, rpad).
constexpr std::string_view kAllowedFunctions[] = {
    "abs",     "ascii",     "avg",    "btrim",        "char_length", "character_length",
    "chr",     "coalesce",  "count",  "greatest",     "initcap",     "least",
    "left",    "length",    "lower",  "ltrim",        "max",         "md5",
    "min",     "mod",       "nullif", "octet_length", "position",    "replace",
    "reverse", "right",     "rtrim",  "split_part",   "starts_with", "strpos",
    "substr",  "substring", "sum",    "translate",    "trim",        "upper",
};

// Words that are syntax, not a function or a type, even before '(' or a
// string: PostgreSQL's reserved keywords (which it never takes as a function
// name) but CAST, and the keywords of joins, LIKE, BETWEEN, IS and EXISTS.
constexpr std::string_view kSyntaxWords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "both", "case",
    "check", "collate", "column", "constraint", "create", "current_catalog", "current_date",
    "current_role", "current_time", "current_timestamp", "current_user", "default", "deferrable",
    "desc", "distinct", "do", "else", "end", "except", "false", "fetch", "for", "foreign", "from",
    "grant", "group", "having", "in", "initially", "intersect", "into", "lateral", "leading",
    "limit", "localtime", "localtimestamp", "not", "null", "offset", "on", "only", "or", "order",
    "placing", "primary", "references", "returning", "select", "session_user", "some", "symmetric",
    "table", "then", "to", "trailing", "true", "union", "unique", "user", "using", "variadic",
    "when", "where", "window", "with",
    // not reserved, but syntax here
    "between", "by", "cross", "escape", "exists", "first", "full", "ilike", "inner", "is", "isnull",
    "join", "last", "like", "natural", "notnull", "nulls", "outer", "row", "similar", "values"};

// What may follow a '.': the columns and the names of the two settings tables.
constexpr std::string_view kSettingsNames[] = {
    "id", "name", "group_id", "value", "tbl_setting_group", "tbl_setting_para"};

// kOther takes operators, commas and the rest, and also stands in for the missing neighbour at
// either end of the text.
enum class Kind { kWord, kQuotedName, kString, kNumber, kOpen, kClose, kDot, kOther };

// Strings and numbers carry an empty text, since only their position matters to the check.
struct Token {
  Kind kind;
  std::string text;  // words in lower case, quoted names as written
};

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, so a multibyte character stays inside one word. The
// parameter must be unsigned: a negative char would fail that comparison.
bool isWordStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool isWordChar(unsigned char c) { return isWordStart(c) || isDigit(c); }

// Changes only A to Z, whatever the locale, to match the lower-case word tables.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Reads the text once from front to back. It keeps a reference to the text, which must outlive it,
// and at_ is never rewound, so one object serves one run.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : s_(text) {}

  bool run(std::vector<Token>& tokens, std::string& why) {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      // At the end of the text NUL stands in for the next character, so no two-character form
      // matches there.
      const char next = at_ + 1 < s_.size() ? s_[at_ + 1] : '\0';
      if (c == '\0') return fail(why, "a NUL byte");
      if (isAsciiBlank(c)) {
        ++at_;
      } else if (c == '-' && next == '-') {
        while (at_ < s_.size() && s_[at_] != '\n') ++at_;
      } else if (c == '/' && next == '*') {
        if (!skipBlockComment()) return fail(why, "an unterminated comment");
      } else if (c == '\'') {
        if (!quoted('\'', /*backslashEscapes=*/false)) return fail(why, "an unterminated string");
        // The content is dropped, so a word or a ';' inside a string is never judged as code.
        tokens.push_back({Kind::kString, ""});
      } else if (c == '"') {
        const std::size_t start = at_ + 1;
        if (!quoted('"', false)) return fail(why, "an unterminated quoted name");
        // at_ is now past the closing quote, so at_ - 1 is that quote and the range holds just the
        // name.
        tokens.push_back({Kind::kQuotedName, unquoted(start, at_ - 1)});
      } else if (isDigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && isDigit(static_cast<unsigned char>(next)))) {
        number();
        tokens.push_back({Kind::kNumber, ""});
      } else if (isWordStart(static_cast<unsigned char>(c))) {
        const std::size_t start = at_;
        while (at_ < s_.size() && isWordChar(static_cast<unsigned char>(s_[at_]))) ++at_;
        const std::string word = lowerAscii(s_.substr(start, at_ - start));
        const char after = at_ < s_.size() ? s_[at_] : '\0';
        // PostgreSQL allows '$' within a name, so splitting the word here would judge a different
        // name from the one the server reads.
        if (after == '$') return fail(why, "a '$'");
        // The prefix must touch the quote. With a blank between them, e stays a word, and the
        // check then refuses it as a cast.
        if (after == '\'' && word == "e") {
          if (!quoted('\'', true)) return fail(why, "an unterminated string");
          tokens.push_back({Kind::kString, ""});
        } else if (after == '\'' && (word == "b" || word == "x" || word == "n")) {
          if (!quoted('\'', false)) return fail(why, "an unterminated string");
          tokens.push_back({Kind::kString, ""});
        } else if (after == '&' && word == "u") {
          // Such names and strings spell characters as escapes, so their raw text would not show
          // the name that the server sees.
          return fail(why, "a Unicode escape (U&)");
        } else {
          tokens.push_back({Kind::kWord, word});
        }
      } else if (c == ';') {
        return fail(why, "a ';'");
      } else if (c == '$') {
        // Covers both dollar-quoted strings and numbered parameters such as $1.
        return fail(why, "a '$'");
      } else if (c == ':' && next == ':') {
        return fail(why, "a cast ('::')");
      } else {
        // Operators are cut into single characters: <= gives two kOther tokens, which is enough
        // because only parentheses and dots are told apart.
        tokens.push_back({c == '('   ? Kind::kOpen
                          : c == ')' ? Kind::kClose
                          : c == '.' ? Kind::kDot
                                     : Kind::kOther,
                          std::string(1, c)});
        ++at_;
      }
    }
    return true;
  }

 private:
  static bool fail(std::string& why, const char* what) {
    why = std::string("the criteria hold ") + what;
    return false;
  }

  // Nested, as PostgreSQL reads them.
  bool skipBlockComment() {
    int depth = 0;
    while (at_ + 1 < s_.size()) {
      if (s_[at_] == '/' && s_[at_ + 1] == '*') {
        ++depth;
        at_ += 2;
      } else if (s_[at_] == '*' && s_[at_ + 1] == '/') {
        at_ += 2;
        if (--depth == 0) return true;
      } else {
        ++at_;
      }
    }
    return false;
  }

  // From the opening quote at at_ to past the closing one; a doubled quote
  // stands for itself, and in E'' strings a backslash escapes what follows.
  bool quoted(char quote, bool backslashEscapes) {
    if (s_[at_] != quote) ++at_;  // the E, B, X or N before the quote
    ++at_;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (backslashEscapes && c == '\\') {
        // May step past the end when the backslash is the last character; the loop then ends and
        // the string counts as unterminated.
        at_ += 2;
      } else if (c == quote) {
        if (at_ + 1 < s_.size() && s_[at_ + 1] == quote) {
          at_ += 2;
        } else {
          ++at_;
          return true;
        }
      } else {
        ++at_;
      }
    }
    return false;
  }

  // Keeps one quote of each doubled pair: "a""b" gives a"b. The range comes from quoted(), so each
  // quote in it has its partner.
  std::string unquoted(std::size_t from, std::size_t to) const {
    std::string name;
    for (std::size_t i = from; i < to; ++i) {
      name += s_[i];
      if (s_[i] == '"') ++i;
    }
    return name;
  }

  // Digits, a fraction, an exponent; what follows is a token of its own, as
  // PostgreSQL reads "1abc" as 1 and abc.
  void number() {
    while (at_ < s_.size() && isDigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    // A dot followed by another dot is not a fraction, so 1..2 ends the number at 1.
    if (at_ < s_.size() && s_[at_] == '.' && !(at_ + 1 < s_.size() && s_[at_ + 1] == '.')) {
      ++at_;
      while (at_ < s_.size() && isDigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      // Looks ahead without moving at_: 2e-3 is taken whole, while in 2e+ the e is left to begin a
      // word.
      std::size_t digits = at_ + 1;
      if (digits < s_.size() && (s_[digits] == '+' || s_[digits] == '-')) ++digits;
      if (digits < s_.size() && isDigit(static_cast<unsigned char>(s_[digits]))) {
        at_ = digits;
        while (at_ < s_.size() && isDigit(static_cast<unsigned char>(s_[at_]))) ++at_;
      }
    }
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

}  // namespace

// Empty criteria, or ones holding just blanks and comments, give no tokens and pass.
bool criteriaPassLexicalCheck(const std::string& criteria, std::string& why) {
  std::vector<Token> tokens;
  if (!Lexer(criteria).run(tokens, why)) return false;
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Neighbours are tokens, not characters, so a blank or comment between a function name and its
    // parenthesis hides nothing.
    const Kind before = i > 0 ? tokens[i - 1].kind : Kind::kOther;
    const Kind after = i + 1 < tokens.size() ? tokens[i + 1].kind : Kind::kOther;
    if (t.kind == Kind::kOpen) ++depth;
    // Checked at each step, not just by the final count: ")(" balances in the end but would close
    // a parenthesis opened outside the criteria.
    if (t.kind == Kind::kClose && --depth < 0) {
      why = "the criteria close a parenthesis they did not open";
      return false;
    }
    if (t.kind != Kind::kWord && t.kind != Kind::kQuotedName) continue;
    // A quoted name is never syntax: "select"( is a function call, and is looked up as one.
    const bool syntax = t.kind == Kind::kWord && listed(kSyntaxWords, t.text);
    // Needs its own test because the parenthesis follows FOR, a syntax word, so the function test
    // below would let it through.
    if (t.kind == Kind::kWord && t.text == "collation") {
      why = "the criteria use COLLATION FOR";
      return false;
    }
    // Comes before the function test so that a qualified call is refused even when its last part
    // is an allowed name, as in x.lower(. Quoted names are compared as written: "ID" fails where a
    // bare ID passes as id.
    if (before == Kind::kDot) {
      if (!listed(kSettingsNames, t.text) || after == Kind::kOpen) {
        why = "only a column of the settings tables may follow a '.', not " + t.text;
        return false;
      }
      continue;
    }
    // lower(name) and in (1, 2) pass. cast( is refused here, being in neither table, and so is a
    // type with a length, such as varchar(10).
    if (after == Kind::kOpen && !syntax && !listed(kAllowedFunctions, t.text)) {
      why = "the criteria call " + t.text + ", which is not among the functions allowed";
      return false;
    }
    // A name directly before a string is a typed literal, such as date '2020-01-01'; after a
    // syntax word, as in like 'a%', the string is an ordinary operand.
    if (after == Kind::kString && !syntax) {
      why = "the criteria cast a literal to " + t.text;
      return false;
    }
  }
  if (depth != 0) {
    why = "the criteria leave a parenthesis open";
    return false;
  }
  return true;
}

}  // namespace oxilsettingsdb::pg

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

// The criteria go between these two. The line break ends a '--' comment that
// they may end in; the cast reads a number as SQLite does (non-zero is true)
// and leaves a condition as it is.
constexpr char kCriteriaStart[] = " WHERE ((";
constexpr char kCriteriaEnd[] = "\n)::boolean)";
constexpr char kExplain[] = "EXPLAIN (VERBOSE, FORMAT JSON) ";

}  // namespace

// A savepoint inside the caller's read, or a read-only transaction of its
// own; rolled back unless keep() was called (nothing to keep but the
// transaction's state: the statements only read).
class PgStore::CriteriaScope {
 public:
  explicit CriteriaScope(PgStore& store) : store_(store), nested_(store.inRead_) {
    begun_ = Connection::succeeded(
        store_.conn_->exec(nested_ ? "SAVEPOINT yolconfig_criteria" : "BEGIN READ ONLY"),
        PGRES_COMMAND_OK);
  }
  ~CriteriaScope() {
    if (!begun_) return;
    if (!nested_) {
      store_.conn_->exec("ROLLBACK");
    } else if (kept_) {
      store_.conn_->exec("RELEASE SAVEPOINT yolconfig_criteria");
    } else {
      store_.conn_->exec("ROLLBACK TO SAVEPOINT yolconfig_criteria");
    }
  }
  CriteriaScope(const CriteriaScope&) = delete;
  CriteriaScope& operator=(const CriteriaScope&) = delete;
  bool begun() const { return begun_; }
  void keep() { kept_ = true; }

 private:
  PgStore& store_;
  const bool nested_;
  bool begun_ = false;
  bool kept_ = false;
};

int PgStore::selectConfined(const std::string& condition, std::list<SimGroup>& out) {
  // Inside the caller's read a failed statement must not abort it, so the
  // criteria run under a savepoint; outside, in a read of their own.
  CriteriaScope scope(*this);
  if (!scope.begun()) return kSettingDbQueryFailed;
  if (allowed_.empty()) {
    const int code = learnSettingsRelations();
    if (code != kSettingDbOk) return code;
  }
  std::string why;
  const std::string sql = groupsSelect(false, kCriteriaStart + condition + kCriteriaEnd);
  const Result plan = conn_->execParams(kExplain + sql);
  if (!Connection::succeeded(plan, PGRES_TUPLES_OK) || PQntuples(plan.get()) != 1) {
    return failureCode(plan, kSettingDbRefused);
  }
  if (!pg::planIsConfined(PQgetvalue(plan.get(), 0, 0), allowed_, why)) {
    return kSettingDbRefused;
  }
  const int code = readGroups(conn_->execParams(sql), out, kSettingDbRefused);
  if (code == kSettingDbOk) scope.keep();
  return code;
}

int PgStore::learnSettingsRelations() {
  const Result plan = conn_->execParams(
      kExplain + groupsSelect(false, std::string(kCriteriaStart) + "true" + kCriteriaEnd));
  if (!Connection::succeeded(plan, PGRES_TUPLES_OK) || PQntuples(plan.get()) != 1) {
    return failureCode(plan, kSettingDbQueryFailed);
  }
  pg::RelationSet relations;
  if (!pg::planRelations(PQgetvalue(plan.get(), 0, 0), relations) || relations.size() != 2) {
    return kSettingDbQueryFailed;
  }
  for (const auto& [schema, name] : relations) {
    if (name != "tbl_setting_group" && name != "tbl_setting_para") return kSettingDbQueryFailed;
  }
  allowed_ = std::move(relations);
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
