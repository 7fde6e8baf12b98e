// PostgreSQL backend of the settings store seam, for reading: the plain
// reads and the factory (the class is in PgStoreImpl.h).
#include "PgStore.h"

#include <cstdlib>
#include <utility>

#include "PgCriteria.h"
#include "PgStoreImpl.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

// Every read names its tables with ONLY: rows of a table that inherits
// from one of them are no settings (no trigger logs them, and the listing's
// plan check refuses them), so neither a load nor the listing reads them.
constexpr char kGroupsColumns[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM ONLY tbl_setting_group ";
constexpr char kGroupsJoin[] =
    "JOIN ONLY tbl_setting_para ON tbl_setting_para.group_id = tbl_setting_group.id";
constexpr char kGroupsOrder[] = " ORDER BY tbl_setting_group.id, tbl_setting_para.id";

std::string cell(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

}  // namespace

PgStore::PgStore(std::unique_ptr<Connection> conn, bool strict, bool connecting)
    : conn_(std::move(conn)), strict_(strict), step_(connecting ? Step::kConnect : Step::kFacts) {}

PgStore::~PgStore() { endRead(); }

void PgStore::setPatience(StorePatience patience) {
  brief_ = patience == StorePatience::kBrief;
  conn_->setBrief(brief_);
}

void PgStore::abandonAfterFork() noexcept {
  inRead_ = false;
  conn_->abandonAfterFork();
  if (returning_) returning_->abandonAfterFork();
}

int PgStore::beginRead() {
  if (inRead_) return kSettingDbQueryFailed;
  if (const int code = ready(); code != kSettingDbOk) return code;
  if (const int code = resolveMark(); code != kSettingDbOk) return code;
  // Repeatable read: every statement until endRead() sees one snapshot.
  if (!Connection::succeeded(conn_->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
                             PGRES_COMMAND_OK)) {
    return kSettingDbQueryFailed;
  }
  inRead_ = true;
  // The snapshot is taken by the first statement: take it now.
  const int code = probeTables(error_);
  if (code != kSettingDbOk) endRead();
  return code;
}

void PgStore::endRead() {
  if (!inRead_) return;
  conn_->exec("ROLLBACK");
  inRead_ = false;
}

int PgStore::selectWhere(const std::string& condition, std::list<SimGroup>& out) {
  std::string why;
  if (!pg::criteriaPassLexicalCheck(condition, why)) return kSettingDbRefused;
  if (const int code = ready(); code != kSettingDbOk) return code;
  if (const int code = resolveMark(); code != kSettingDbOk) return code;
  return selectConfined(condition, out);
}

int PgStore::selectAll(std::list<SimGroup>& out) {
  if (const int code = ready(); code != kSettingDbOk) return code;
  if (const int code = resolveMark(); code != kSettingDbOk) return code;
  return readGroups(conn_->execParams(groupsSelect(true, "")), out, kSettingDbQueryFailed);
}

int PgStore::selectGroup(const std::string& path, std::list<SimGroup>& out) {
  // A text with a NUL byte cannot be stored, so no group has that path.
  if (path.find('\0') != std::string::npos) return kSettingDbOk;
  if (const int code = ready(); code != kSettingDbOk) return code;
  if (const int code = resolveMark(); code != kSettingDbOk) return code;
  const Result result =
      conn_->execParams(groupsSelect(true, " WHERE tbl_setting_group.name = $1"), {path});
  // Nor can bytes that are no text in the database's encoding.
  if (Connection::sqlState(result) == "22021") return kSettingDbOk;
  return readGroups(result, out, kSettingDbQueryFailed);
}

int PgStore::changeToken(std::uint64_t& token) {
  if (const int code = ready(); code != kSettingDbOk) return code;
  // Nothing tells a change: every token is new.
  if (!hasVersion_) {
    token = ++unversionedToken_;
    return kSettingDbOk;
  }
  const Result result = conn_->exec(kVersionSql);
  if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) {
    return kSettingDbQueryFailed;
  }
  token = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
  return kSettingDbOk;
}

int PgStore::failureCode(const Result& result, int otherwise) const {
  error_ = conn_->errorOf(result);
  if (conn_->broken()) return kSettingDbQueryFailed;
  return pg::isStoreFailure(Connection::sqlState(result)) ? kSettingDbQueryFailed : otherwise;
}

std::string PgStore::groupsSelect(bool emptyGroups, const std::string& where) {
  return std::string(kGroupsColumns) + (emptyGroups ? "LEFT " : "") + kGroupsJoin + where +
         kGroupsOrder;
}

int PgStore::readGroups(const Result& result, std::list<SimGroup>& out, int otherwise) const {
  if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQnfields(result.get()) != 4) {
    return failureCode(result, otherwise);
  }
  const PGresult* rows = result.get();
  std::list<SimGroup> groups;
  for (int row = 0, count = PQntuples(rows); row < count; ++row) {
    std::string id = cell(rows, row, 0);
    if (groups.empty() || groups.back().groupId != id) {
      groups.push_back(SimGroup{std::move(id), cell(rows, row, 1), {}});
    }
    if (!PQgetisnull(rows, row, 2)) {
      groups.back().params.push_back(SimPara{cell(rows, row, 2), cell(rows, row, 3)});
    }
  }
  out.splice(out.end(), groups);
  return kSettingDbOk;
}

int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error, StorePatience patience) {
  out.reset();
  const bool strict = freshnessFrom(std::getenv(kFreshnessVariable)) == Freshness::kStrict;
  const bool brief = patience == StorePatience::kBrief;
  std::unique_ptr<Connection> conn =
      brief ? Connection::start(location, Connection::Mode::kReadOnly, error)
            : Connection::open(location, Connection::Mode::kReadOnly, error);
  if (!conn) return kSettingDbCannotOpen;
  auto store = std::make_unique<PgStore>(std::move(conn), strict, brief);
  // Begun briefly, the connect goes on in the calls to come.
  if (brief) {
    store->setPatience(StorePatience::kBrief);
  } else if (const int code = store->open(error); code != kSettingDbOk) {
    return code;
  }
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
