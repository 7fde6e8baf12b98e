#include "settingsdb/PgConnection.h"

#include <cstring>
#include <new>

namespace OxilSetting::pg {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// Messages of libpq and the server end in a newline and may span lines.
std::string oneLine(const char* text) {
  std::string line;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') {
      if (!line.empty() && line.back() != ' ') line += "; ";
    } else {
      line += *c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
  return line;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& location, Mode mode,
                                             std::string& error) {
  error.clear();
  // Parsed first: a malformed string is refused without connecting, and
  // without libpq's message, which may quote the string, password and all.
  std::unique_ptr<PQconninfoOption, OptionsFree> options(
      PQconninfoParse(location.c_str(), nullptr));
  if (!options) {
    error = "not a valid PostgreSQL connection string: check its syntax";
    return nullptr;
  }
  std::string password;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password = o->val;
  }
  // Our defaults come first: whatever the location says overrides them.
  const char* const keywords[] = {"fallback_application_name", "connect_timeout", "dbname",
                                  nullptr};
  const char* const values[] = {"yolconfig", "10", location.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (raw == nullptr) throw std::bad_alloc();
  std::unique_ptr<Connection> conn(new Connection(raw, std::move(password)));
  // libpq would print the server's notices on standard error; a library
  // must not write there.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (conn->broken()) {
    error = conn->scrubbed(oneLine(PQerrorMessage(raw)));
    return nullptr;
  }
  const char* encoding = PQparameterStatus(raw, "server_encoding");
  if (encoding == nullptr || PQsetClientEncoding(raw, encoding) != 0) {
    error = "cannot use the server's encoding " + std::string(encoding ? encoding : "?");
    return nullptr;
  }
  std::string setup = std::string("SET statement_timeout = '") + kStatementTimeout +
                      "'; SET lock_timeout = '" + kLockTimeout +
                      "'; SET standard_conforming_strings = on;";
  if (mode == Mode::kReadOnly) setup += " SET default_transaction_read_only = on;";
  const Result result = conn->exec(setup.c_str());
  if (!succeeded(result, PGRES_COMMAND_OK)) {
    error = conn->errorOf(result);
    return nullptr;
  }
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

Result Connection::exec(const char* sql) { return Result(PQexec(conn_, sql)); }

Result Connection::execParams(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return Result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
}

bool Connection::succeeded(const Result& result, ExecStatusType wanted) {
  return result && PQresultStatus(result.get()) == wanted;
}

std::string Connection::sqlState(const Result& result) {
  const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? state : "";
}

std::string Connection::errorOf(const Result& result) const {
  const char* primary =
      result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary != nullptr ? oneLine(primary) : oneLine(PQerrorMessage(conn_));
  if (text.empty()) text = "the server did not answer as expected";
  return scrubbed(std::move(text));
}

// No message is known to carry the password, but none may ever show it.
std::string Connection::scrubbed(std::string text) const {
  if (password_.empty()) return text;
  for (std::size_t at = 0; (at = text.find(password_, at)) != std::string::npos; at += 3) {
    text.replace(at, password_.size(), "***");
  }
  return text;
}

bool isStoreFailure(const std::string& sqlState) {
  if (sqlState.empty()) return true;  // no answer at all: the connection failed
  const std::string kind = sqlState.substr(0, 2);
  return kind == "08" || kind == "53" || kind == "57" || kind == "58" || kind == "XX" ||
         kind == "40" || sqlState == "55P03";
}

}  // namespace OxilSetting::pg
