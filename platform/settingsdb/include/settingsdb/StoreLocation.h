#ifndef OXIL_SETTINGSDB_STORELOCATION_H_
#define OXIL_SETTINGSDB_STORELOCATION_H_

// What a settings location (OXIL_SETTINGS_DB, or the DB argument of the
// tools) names, and how to show it in a message.
//
// A location is a PostgreSQL connection string when it
// - starts with "postgresql://" or "postgres://" (a libpq connection URI), or
// - starts with `KEYWORD =` where KEYWORD is a libpq connection keyword
//   (host, dbname, user, service, ...): a key=value connection string.
// Anything else is the path of an SQLite file. A relative file path that
// starts like a connection string ("dbname=x.db") is written "./dbname=x.db";
// paths that merely hold a '=' ("/data/a=b.db", "a=b.db") stay file paths.

#include <memory>
#include <string>
#include <string_view>

#include "settingsdb/SettingsStore.h"
#include "settingsdb/export.h"

namespace oxilsettingsdb {

enum class StoreBackend { kSqlite, kPostgres };

OXIL_SETTINGSDB_API StoreBackend storeBackendOf(const std::string& location);

// The location as messages may show it: a file path as it is; a connection
// string as its key=value settings without any password (malformed ones as a
// fixed text, since libpq cannot say where the password is in them).
OXIL_SETTINGSDB_API std::string locationForMessages(const std::string& location);

// `text` (a reason from libpq or the server, say) made fit for a one-line
// message about `location`: each secret value that libpq reads from the
// location (password, sslpassword, in whatever spelling) and PGPASSWORD's
// value replaced by "***" where it stands as a value (in quotes of its own,
// and in the forms withoutPasswords() masks), never as letters inside other
// words; and line breaks, tabs and other control characters turned into
// "; " or a blank.
OXIL_SETTINGSDB_API std::string scrubbedReason(const std::string& text,
                                               const std::string& location);

// `text` with every password it may carry replaced by "***", whatever the
// text is (a location taken for a file path, a reason quoting one): the value
// of each `KEY=VALUE` whose KEY holds "pass" (but is not libpq's "passfile")
// or is "pwd" in any case and %-escaping (blanks around '=' allowed; a value in quotes to its
// closing quote, otherwise to the next blank outside quotes, and also to '&' or '#' after '?' or
// '&'), and in each blank-separated word with an '@' whatever lies between
// its first ':' that does not start "://" and its last '@'
// (`user:password@host`). It may take out more than a password, never less
// of one written in these forms.
OXIL_SETTINGSDB_API std::string withoutPasswords(std::string_view text);

// Why a location that is taken for a file path reads like a mistyped
// connection string, or empty when it reads as a plain path. It does when,
// blanks at either end aside,
// - it starts or ends with a quote (' or "), or holds "://", or starts with
//   "postgres" and a ':' in any case;
// - a blank-separated word of it starts with `KEY=` (blanks before '='
//   allowed) where KEY is a libpq keyword in another case or within two
//   edits of one ("hots", "HOST", "dbnmae"), at least three characters long;
// - two or more of its blank-separated words start with `KEY=`, KEY being
//   letters, digits and '_';
// - a word holds an '@' with a ':' before it (`user:password@host`).
// "a=b.db", "/data/a=b.db" and "./dbname=x.db" read as paths.
OXIL_SETTINGSDB_API std::string connectionStringLook(const std::string& path);

// Why libpq cannot read `location` as a connection string, in words that
// show no part of it that could be a password (a mistyped keyword is named
// when it is close to a real one); empty when libpq reads it.
OXIL_SETTINGSDB_API std::string connectionStringProblem(const std::string& location);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_STORELOCATION_H_
