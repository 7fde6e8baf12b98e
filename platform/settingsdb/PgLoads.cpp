// The PostgreSQL reader's loads: the whole tree, and the changes since a
// version (the change query, kPgChangeQuery in PgStore.h).
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "PgStoreImpl.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

// Loads are one statement each (one snapshot, no transaction around it; a
// change query that cannot account for the changes gives its header alone,
// and the whole load follows), rows of four kinds in one shape:
// (kind, a, b, c, d).
//   0 header:  version, epoch (NULL without the log), why the whole tree
//              follows ('none' when it does not; see fullLoadReasonOf())
//   1 group:   id, -, path
//   2 entry:   id, group id, name, value
//   3 changed: group id
// Plain scans, no join and no sort: the server's cost is one pass over each
// table, and the reader sorts what it needs.
constexpr char kLoadHeaderStart[] = "SELECT 0, version::bigint, ";
constexpr char kLoadHeaderEnd[] =
    ", 'asked'::text, NULL::text FROM ONLY tbl_setting_version WHERE id = 1 UNION ALL ";
constexpr char kLoadRows[] =
    "SELECT 1, id::bigint, NULL::bigint, name::text, NULL::text FROM ONLY tbl_setting_group "
    "UNION ALL SELECT 2, id::bigint, group_id::bigint, name::text, value::text "
    "FROM ONLY tbl_setting_para";

// The reason a load's header gives, as the seam names it.
FullLoadReason fullLoadReasonOf(std::string_view word) {
  static constexpr std::pair<std::string_view, FullLoadReason> kWords[] = {
      {"none", FullLoadReason::kNone},
      {"asked", FullLoadReason::kAsked},
      {"no log", FullLoadReason::kNoLog},
      {"created", FullLoadReason::kCreated},
      {"epoch", FullLoadReason::kOtherEpoch},
      {"ahead", FullLoadReason::kAheadOfStore},
      {"horizon", FullLoadReason::kBehindHorizon},
      {"truncated", FullLoadReason::kTruncated},
  };
  for (const auto& [text, reason] : kWords) {
    if (word == text) return reason;
  }
  return FullLoadReason::kAsked;
}

}  // namespace

std::string PgStore::loadText(bool logged, bool versioned) {
  // Without the version row, no header: nothing tells a change.
  if (!logged && !versioned) return kLoadRows;
  return std::string(kLoadHeaderStart) + (logged ? "epoch::bigint" : "NULL::bigint") +
         kLoadHeaderEnd + kLoadRows;
}

int PgStore::loadAll(StoreRowSink& sink, StoreLoad& load) {
  if (const int code = ready(); code != kSettingDbOk) return code;
  return streamLoad(kLoadName, {}, sink, load);
}

int PgStore::loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                              StoreLoad& load) {
  if (const int code = ready(); code != kSettingDbOk) return code;
  if (!hasLog_) {
    const int code = loadAll(sink, load);
    if (code == kSettingDbOk) load.reason = FullLoadReason::kNoLog;
    return code;
  }
  // No epoch is negative and no version above the largest bigint: either
  // asks for the whole tree.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const bool marking = mark_ == pg::MarkState::kPending;
  const int code = streamLoad(kChangesName,
                              {epoch > kLargest ? std::string("-1") : std::to_string(epoch),
                               std::to_string(since > kLargest ? kLargest : since)},
                              sink, load, pg::Connection::Bound::kStatement);
  if (code != kSettingDbOk || load.reason == FullLoadReason::kNone) return code;
  // The log cannot account for the changes: the whole tree, as a load of
  // its own, for the reason the change query gave.
  const FullLoadReason reason = load.reason;
  if (marking) mark_ = pg::MarkState::kPending;
  const int whole = streamLoad(kLoadName, {}, sink, load, pg::Connection::Bound::kProgress);
  if (whole == kSettingDbOk) load.reason = reason;
  return whole;
}

int PgStore::streamLoad(const char* name, const std::vector<std::string>& params,
                        StoreRowSink& sink, StoreLoad& load, pg::Connection::Bound bound) {
  load = StoreLoad{};
  const bool marking = mark_ == pg::MarkState::kPending;
  if (marking) mark_ = pg::MarkState::kUnmarked;
  bool header = false, overBound = false, malformed = false;
  FullLoadReason reason = FullLoadReason::kAsked;
  std::uint64_t version = 0, epoch = 0;
  auto text = [](const PGresult* row, int column) {
    return std::string_view(PQgetvalue(row, 0, column),
                            static_cast<std::size_t>(PQgetlength(row, 0, column)));
  };
  auto number = [](const PGresult* row, int column) {
    return std::strtoll(PQgetvalue(row, 0, column), nullptr, 10);
  };
  // Under brief patience a load given up goes on at the next call that asks
  // the same, instead of being sent again (and never finishing on a server
  // slower than the brief wait).
  struct Resumable {
    pg::Connection& conn;
    ~Resumable() { conn.setResumable(false); }
  } resumable{*conn_};
  conn_->setResumable(brief_);
  const Result result = conn_->stream(
      name, params,
      [&](const PGresult* row) {
        if (PQnfields(row) != 5) {
          malformed = true;
          return false;
        }
        bool more = true;
        switch (number(row, 0)) {
          case 0:
            header = true;
            version = std::strtoull(PQgetvalue(row, 0, 1), nullptr, 10);
            epoch = PQgetisnull(row, 0, 2) ? 0 : std::strtoull(PQgetvalue(row, 0, 2), nullptr, 10);
            reason = fullLoadReasonOf(text(row, 3));
            break;
          case 1:
            more = sink.group(number(row, 1), text(row, 3));
            break;
          case 2:
            more = sink.entry(number(row, 2), number(row, 1), text(row, 3), text(row, 4));
            break;
          case 3:
            more = sink.changed(number(row, 1));
            break;
          default:
            malformed = true;
            return false;
        }
        overBound = overBound || !more;
        return more;
      },
      bound);
  if (!Connection::succeeded(result, PGRES_TUPLES_OK) || malformed) {
    mark_ = pg::MarkState::kUnmarked;
    return failureCode(result, kSettingDbQueryFailed);
  }
  if (overBound) {
    mark_ = pg::MarkState::kUnmarked;
    return kSettingDbTooLarge;
  }
  load.full = reason != FullLoadReason::kNone;
  load.reason = reason;
  load.logged = header && epoch != 0;
  hasLog_ = load.logged;
  if (load.logged) {
    load.epoch = epoch;
    load.version = version;
    load.history = history_;
    pg::noteHistory(history_);
  }
  if (marking) markLoaded(header, version);
  // Its state may be older than notices drained since it began: the next
  // check asks the version row.
  if (conn_->resumed() && mark_ == pg::MarkState::kMarked) mark_ = pg::MarkState::kDoubted;
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
