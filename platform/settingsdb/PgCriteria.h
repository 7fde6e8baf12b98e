#ifndef OXIL_SETTINGSDB_PGCRITERIA_H_
#define OXIL_SETTINGSDB_PGCRITERIA_H_

// The lexical half of the confinement of criteria from outside on
// PostgreSQL, run before the server sees them; the plan check (PgPlanCheck.h)
// is the other half and decides which relations they read.

#include <string>

namespace oxilsettingsdb::pg {

// Whether `criteria` is one self-contained expression (parentheses balanced,
// no ';') that calls nothing but the pure built-in functions listed in
// PgCriteria.cpp, unqualified. Refused, with the reason in `why`: any other
// function (set_config, pg_advisory_lock, pg_notify, query_to_xml, ...),
// a qualified function or a '.' before anything but a settings column,
// casts ('::', CAST, typed literals such as regclass 'x'), parameters and
// dollar quoting ('$'), Unicode escapes, NUL bytes, and unterminated strings,
// names or comments.
//
// The lexer follows PostgreSQL's rules with standard_conforming_strings on
// (the session sets it), and where it cannot tell it sees a function call
// rather than miss one.
bool criteriaPassLexicalCheck(const std::string& criteria, std::string& why);

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGCRITERIA_H_
