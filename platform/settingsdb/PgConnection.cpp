#include "PgConnection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ForkGate.h"
#include "PgConninfo.h"
#include "settingsdb/StoreLocation.h"

namespace oxilsettingsdb::pg {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds configuredTimeout() { return pgTimeoutFrom(std::getenv(kTimeoutVariable)); }

// Waits until the socket is ready for `events` or the deadline passes;
// false at the deadline (or without a socket).
bool waitFor(PGconn* conn, short events, Clock::time_point deadline, bool& readable) {
  const int fd = PQsocket(conn);
  if (fd < 0) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the loop's clock decides
    readable = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return true;
  }
}

bool plainName(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '-')) return false;
  }
  return true;
}

// The per-host connect bound the options in use give, as libpq reads it
// (at least 2 s; none given or none at all: ours), and the hosts named.
void connectBounds(PGconn* conn, std::chrono::seconds ours, std::chrono::seconds& perHost,
                   int& hosts) {
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) throw std::bad_alloc();
  long seconds = 0;
  hosts = 1;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    if (std::strcmp(o->keyword, "connect_timeout") == 0) {
      seconds = std::strtol(o->val, nullptr, 10);
    } else if (std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0) {
      hosts = std::max<int>(
          hosts, 1 + static_cast<int>(std::count(o->val, o->val + std::strlen(o->val), ',')));
    }
  }
  PQconninfoFree(options);
  if (seconds <= 0 || seconds > 3600) seconds = ours.count();
  perHost = std::chrono::seconds(std::max<long>(seconds, 2));
}

// `list` without its first `drop` comma-separated entries; a single entry
// (a port for every host) stays.
std::string withoutFirst(const char* list, int drop) {
  std::string rest = list;
  if (rest.find(',') == std::string::npos) return rest;
  for (int i = 0; i < drop; ++i) {
    const std::size_t comma = rest.find(',');
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  return rest;
}

// The session's settings, sent with the connect as startup options rather
// than as statements after it: each statement costs the server a round of
// work, and a fleet reconnecting together sends one connect per host. Ours
// come after what the location (or else PGOPTIONS) gives, so that ours
// hold, as they did when they were set after the connect.
std::string startupOptions(const std::string& location, Connection::Mode mode,
                           std::chrono::seconds timeout) {
  std::string theirs;
  bool given = false;
  char* ignored = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(location.c_str(), &ignored)) {
    for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) {
        theirs = o->val;
        given = true;
      }
    }
    PQconninfoFree(parsed);
  }
  PQfreemem(ignored);
  if (!given) {
    const char* env = std::getenv("PGOPTIONS");
    if (env != nullptr) theirs = env;
  }
  const int lockSeconds = std::min<int>(kLockTimeoutSeconds, static_cast<int>(timeout.count()));
  std::string ours = "-c statement_timeout=" + std::to_string(timeout.count()) +
                     "s -c lock_timeout=" + std::to_string(lockSeconds) +
                     "s -c standard_conforming_strings=on"
                     // Compiling a load's plan would cost more than running it.
                     " -c jit=off";
  if (mode == Connection::Mode::kReadOnly) ours += " -c default_transaction_read_only=on";
  return theirs.empty() ? ours : theirs + " " + ours;
}

// Which host (and port) libpq is trying now.
std::string hostTried(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return std::string(host != nullptr ? host : "") + " " + (port != nullptr ? port : "");
}

}  // namespace

std::unique_ptr<Connection> Connection::connect(const std::string& location, Mode mode, bool begin,
                                                std::string& error) {
  error.clear();
  // Parsed first: a malformed string is refused without connecting, and
  // without libpq's message, which may quote the string, password and all.
  const std::string problem = connectionStringProblem(location);
  if (!problem.empty()) {
    error = "not a valid PostgreSQL connection string (" + problem + "): check its syntax";
    return nullptr;
  }
  const std::chrono::seconds timeout = configuredTimeout();
  const std::string seconds = std::to_string(timeout.count());
  // A peer silent for kSilentPeerBound is taken for gone, idle connection or
  // not: keepalives begin after 2 s of quiet, and the user timeout ends the
  // connection once nothing sent (a probe or a statement) is acknowledged
  // for that long. A statement that the server works on longer is not
  // silence: its request was acknowledged.
  const auto silent = std::min<std::chrono::milliseconds>(timeout + kClientGrace, kSilentPeerBound);
  const std::string userTimeout = std::to_string(silent.count());
  const std::string options = startupOptions(location, mode, timeout);
  // Our defaults come first: whatever the location says overrides them,
  // but for the options, which merge the location's with ours.
  const char* const keywords[] = {"fallback_application_name",
                                  "connect_timeout",
                                  "keepalives",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "dbname",
                                  "options",
                                  nullptr};
  const char* const values[] = {
      "yolconfig",      seconds.c_str(), "1",    "2", "1", "3", userTimeout.c_str(),
      location.c_str(), options.c_str(), nullptr};
  const Clock::time_point started = Clock::now();
  PGconn* raw = nullptr;
  {
    // A connect takes OpenSSL's process-wide locks (its random generator's,
    // for the SCRAM nonce; TLS's): a fork that cut through one would leave
    // it held in the child, whose first connect would block on it for good.
    // The fork gate keeps forks out of connects as out of SQLite calls; a
    // connect that waits past the gate's bound lets the fork go on.
    const ForkGate::Scope gate;
    raw = begin ? PQconnectStartParams(keywords, values, /*expand_dbname=*/1)
                : PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  }
  if (raw == nullptr) throw std::bad_alloc();
  std::unique_ptr<Connection> conn(new Connection(raw, location, timeout));
  // libpq would print the server's notices on standard error; a library
  // must not write there. A FATAL one outside a statement is the server
  // ending the session (shutdown, pg_terminate_backend, a dropped
  // database), which is noted at once: the socket's end may come later.
  PQsetNoticeReceiver(raw, &Connection::receiveNotice, conn.get());
  if (PQstatus(raw) == CONNECTION_BAD) {
    error = conn->scrubbed(PQerrorMessage(raw));
    if (error.empty()) error = "cannot connect";
    return nullptr;
  }
  if (begin) {
    connectBounds(raw, timeout, conn->perHost_, conn->hostsLeft_);
    conn->connectBound_ = conn->perHost_ * conn->hostsLeft_;
    conn->connectDeadline_ = started + conn->connectBound_;
    conn->hostDeadline_ = started + conn->perHost_;
    conn->hostTried_ = hostTried(raw);
    --conn->hostsLeft_;
  }
  return conn;
}

void Connection::receiveNotice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    Connection& ended = *static_cast<Connection*>(self);
    ended.serverEnded_ = true;
    const char* text = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    ended.deadReason_ = ended.scrubbed(text != nullptr ? text : "the server ended the session");
  }
}

bool Connection::startAtNextHost(std::string& error) {
  PQconninfoOption* options = PQconninfo(conn_);
  if (options == nullptr) throw std::bad_alloc();
  // libpq's own view of the options, password and all, with the hosts
  // tried so far taken off the lists.
  const int drop = 1 + hostIndex_;
  std::vector<std::string> keywords, values;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    keywords.emplace_back(o->keyword);
    const bool list = std::strcmp(o->keyword, "host") == 0 ||
                      std::strcmp(o->keyword, "hostaddr") == 0 ||
                      std::strcmp(o->keyword, "port") == 0;
    values.emplace_back(list ? withoutFirst(o->val, drop) : std::string(o->val));
  }
  PQconninfoFree(options);
  std::vector<const char*> k, v;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    k.push_back(keywords[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  const ForkGate::Scope gate;
  PGconn* next = PQconnectStartParams(k.data(), v.data(), /*expand_dbname=*/0);
  if (next == nullptr) throw std::bad_alloc();
  PQfinish(conn_);
  conn_ = next;
  PQsetNoticeReceiver(conn_, &Connection::receiveNotice, this);
  hostIndex_ = 0;
  hostsLeft_ -= drop;
  hostDeadline_ = Clock::now() + perHost_;
  hostTried_ = hostTried(conn_);
  polled_ = PGRES_POLLING_WRITING;
  if (PQstatus(conn_) == CONNECTION_BAD) {
    error = scrubbed(PQerrorMessage(conn_));
    return false;
  }
  return true;
}

std::string Connection::hostReached() const { return hostTried(conn_); }

namespace {

// The hosts a connection's options name, and which of them it reached
// (count when none matches).
struct HostList {
  std::size_t count = 1;
  std::size_t reached = 0;
};

HostList hostList(PGconn* conn) {
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) throw std::bad_alloc();
  std::vector<std::string> hosts, addrs, ports;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    if (std::strcmp(o->keyword, "host") == 0) hosts = listEntries(o->val);
    if (std::strcmp(o->keyword, "hostaddr") == 0) addrs = listEntries(o->val);
    if (std::strcmp(o->keyword, "port") == 0) ports = listEntries(o->val);
  }
  PQconninfoFree(options);
  HostList list;
  list.count = std::max<std::size_t>(1, std::max(hosts.size(), addrs.size()));
  if (list.count == 1) return list;
  // The entry reached: its name (or address) and port, as libpq reports them.
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  list.reached = list.count;
  for (std::size_t i = 0; i < list.count && list.reached == list.count; ++i) {
    const std::string name = i < hosts.size() && !hosts[i].empty() ? hosts[i]
                             : i < addrs.size()                    ? addrs[i]
                                                                   : std::string();
    const std::string at = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
    const bool sameName =
        host != nullptr && (name == host || (i < addrs.size() && addrs[i] == host));
    const bool samePort = at.empty() || (port != nullptr && at == port);
    if (sameName && samePort) list.reached = i;
  }
  return list;
}

}  // namespace

bool Connection::reachedFirstHost() const { return hostList(conn_).reached == 0; }

std::unique_ptr<Connection> Connection::startAgain(Mode mode, std::string& error) const {
  return start(location_, mode, error);
}

std::unique_ptr<Connection> Connection::startPastThisHost(Mode mode, std::string& error) const {
  const HostList named = hostList(conn_);
  if (named.reached + 1 >= named.count) {
    error = "no server that the location names after " + hostTried(conn_);
    return nullptr;
  }
  const int drop = static_cast<int>(named.reached) + 1;
  PQconninfoOption* options = PQconninfo(conn_);
  if (options == nullptr) throw std::bad_alloc();
  // libpq's own view of the options, as a connection string, with the hosts
  // up to the one reached taken off the lists.
  std::string rest;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const bool list = std::strcmp(o->keyword, "host") == 0 ||
                      std::strcmp(o->keyword, "hostaddr") == 0 ||
                      std::strcmp(o->keyword, "port") == 0;
    const std::string value = list ? withoutFirst(o->val, drop) : std::string(o->val);
    rest += std::string(rest.empty() ? "" : " ") + o->keyword + "=" + conninfoQuoted(value);
  }
  PQconninfoFree(options);
  return start(rest, mode, error);
}

std::unique_ptr<Connection> Connection::open(const std::string& location, Mode mode,
                                             std::string& error) {
  std::unique_ptr<Connection> conn = connect(location, mode, /*begin=*/false, error);
  if (!conn) return nullptr;
  if (!conn->beginSession(error)) return nullptr;
  if (conn->setup_.empty()) return conn;
  const Result result = conn->exec(conn->setup_.c_str());
  if (!succeeded(result, PGRES_COMMAND_OK)) {
    error = conn->errorOf(result);
    return nullptr;
  }
  return conn;
}

std::unique_ptr<Connection> Connection::start(const std::string& location, Mode mode,
                                              std::string& error) {
  std::unique_ptr<Connection> conn = connect(location, mode, /*begin=*/true, error);
  if (!conn) return nullptr;
  conn->phase_ = Phase::kConnecting;
  return conn;
}

bool Connection::beginSession(std::string& error) {
  opening_ = Clock::now() + timeout_ + kClientGrace;
  // From here on libpq never blocks: every wait is ours, with a deadline.
  if (PQsetnonblocking(conn_, 1) != 0) {
    error = scrubbed(PQerrorMessage(conn_));
    return false;
  }
  const char* encoding = PQparameterStatus(conn_, "server_encoding");
  if (!plainName(encoding)) {
    error = "cannot use the server's encoding " + std::string(encoding ? encoding : "?");
    return false;
  }
  // Texts pass byte for byte: the client's encoding is the server's. It
  // already is unless the location or PGCLIENTENCODING asked for another.
  const char* client = PQparameterStatus(conn_, "client_encoding");
  setup_.clear();
  if (client == nullptr || std::strcmp(client, encoding) != 0) {
    setup_ = std::string("SET client_encoding = '") + encoding + "'";
  }
  return true;
}

Connection::Progress Connection::advanceOpen(std::string& error) {
  switch (phase_) {
    case Phase::kReady:
      return Progress::kReady;
    case Phase::kFailed:
      error = openFailure_;
      return Progress::kFailed;
    case Phase::kConnecting: {
      const Clock::time_point until =
          brief_ ? std::min({connectDeadline_, Clock::now() + kBriefWait, briefBy_})
                 : connectDeadline_;
      while (polled_ != PGRES_POLLING_OK) {
        if (polled_ == PGRES_POLLING_FAILED) {
          std::string reason = scrubbed(PQerrorMessage(conn_));
          return failOpen(reason.empty() ? "cannot connect" : reason, error);
        }
        // libpq goes on to the next host when one fails; one that is silent
        // for its bound is left for the next here, as a blocking connect does.
        if (hostsLeft_ > 0 && Clock::now() >= hostDeadline_) {
          if (!startAtNextHost(error)) return failOpen(error, error);
          continue;
        }
        // The socket may be another after each poll (the next address or host).
        bool readable = false;
        if (!waitFor(conn_, polled_ == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                     hostsLeft_ > 0 ? std::min(until, hostDeadline_) : until, readable)) {
          if (PQsocket(conn_) >= 0 && Clock::now() < until) continue;
          if (PQsocket(conn_) >= 0 && Clock::now() < connectDeadline_) return Progress::kPending;
          return failOpen("timeout expired: no connection within " +
                              std::to_string(connectBound_.count()) + " s",
                          error);
        }
        {
          const ForkGate::Scope gate;
          polled_ = PQconnectPoll(conn_);
        }
        if (hostsLeft_ > 0) {
          const std::string tried = hostTried(conn_);
          if (tried != hostTried_) {
            hostTried_ = tried;
            ++hostIndex_;
            --hostsLeft_;
            hostDeadline_ = Clock::now() + perHost_;
          }
        }
      }
      if (!beginSession(error)) return failOpen(error, error);
      phase_ = Phase::kSettingUp;
      [[fallthrough]];
    }
    case Phase::kSettingUp:
      break;
  }
  if (setup_.empty()) {
    phase_ = Phase::kReady;
    return Progress::kReady;
  }
  const bool resumable = resumable_;
  resumable_ = true;  // the setup's answer cannot go stale
  const Result result = exec(setup_.c_str());
  resumable_ = resumable;
  if (succeeded(result, PGRES_COMMAND_OK)) {
    phase_ = Phase::kReady;
    return Progress::kReady;
  }
  if (inFlight_ && !broken()) return Progress::kPending;
  return failOpen(errorOf(result), error);
}

Connection::Progress Connection::failOpen(std::string reason, std::string& error) {
  phase_ = Phase::kFailed;
  openFailure_ = std::move(reason);
  error = openFailure_;
  return Progress::kFailed;
}

Connection::~Connection() {
  // Non-blocking, so the goodbye cannot hang on a silent peer; inside the
  // gate, since closing TLS takes OpenSSL's locks too.
  if (!abandoned_) {
    const ForkGate::Scope gate;
    PQfinish(conn_);
  }
}

void Connection::abandonAfterFork() noexcept {
  abandoned_ = true;
  dead_ = true;
  deadReason_ = "the connection belongs to the parent process";
  const int fd = PQsocket(conn_);
  if (fd >= 0) ::close(fd);
}

Result Connection::exec(const char* sql) {
  // Under brief patience a BEGIN or ROLLBACK may be given up: the session
  // must then end up outside a transaction, as the caller believes.
  const bool transaction = std::strncmp(sql, "BEGIN", 5) == 0 || std::strcmp(sql, "ROLLBACK") == 0;
  if (broken()) return nullptr;
  if (resumes(sql)) return resume();
  if (!settle()) {
    idleOwed_ = idleOwed_ || std::strcmp(sql, "ROLLBACK") == 0;
    return nullptr;
  }
  sending(sql);
  Result result = finish(PQsendQuery(conn_, sql) == 1);
  if (inFlight_ && transaction) idleOwed_ = true;
  return result;
}

Result Connection::execParams(const std::string& sql, const std::vector<std::string>& params) {
  if (broken()) return nullptr;
  if (resumes(sql)) return resume();
  if (!settle()) return nullptr;
  sending(sql.c_str());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return finish(PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0) == 1);
}

bool Connection::prepare(const char* name, const char* sql, int params) {
  if (broken()) return false;
  const std::string key = std::string("PREPARE ") + name;
  if (resumes(key)) return succeeded(resume(), PGRES_COMMAND_OK);
  if (!settle()) return false;
  sending(key.c_str());
  return succeeded(finish(PQsendPrepare(conn_, name, sql, params, nullptr) == 1), PGRES_COMMAND_OK);
}

Result Connection::stream(const char* name, const std::vector<std::string>& params,
                          const std::function<bool(const PGresult*)>& row, Bound bound) {
  resumed_ = false;
  std::string key = std::string("stream ") + name;
  for (const std::string& p : params) key += '\x1f' + p;
  if (broken()) return nullptr;
  if (resumes(key) && !keptTooMany_) {
    // The rows read before go to this caller's `row` first, then the rest.
    resumed_ = true;
    inFlight_ = false;
    sendingKey_ = inFlightKey_;
    std::vector<Result> before = std::move(keptRows_);
    keptRows_.clear();
    const std::function<bool(const PGresult*)>* to = &row;
    for (Result& kept : before) {
      if (to != nullptr && !(*to)(kept.get())) to = nullptr;
      if (to != nullptr) keptRows_.push_back(std::move(kept));
    }
    return halfWayBreaks([&] { return collect(to); });
  }
  if (!settle()) return nullptr;
  sending(key.c_str());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  const auto sendStream = [&] {
    return PQsendQueryPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 0) == 1;
  };
  bool sent = false;
  // Under brief patience no call waits past the brief wait, and what is
  // left is dropped by the next: the server's bound cannot end a load that
  // would have gone on, so it costs no statement to lift.
  if (bound == Bound::kProgress && !brief_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    // One implicit transaction up to the sync: the lifted bound ends with
    // it, whether the stream succeeds or fails. Single-row mode is set once
    // the lift's result is read (libpq sets it for the next query to read).
    sent = PQenterPipelineMode(conn_) == 1 &&
           PQsendQueryParams(conn_, "SELECT set_config('statement_timeout', '0', true)", 0, nullptr,
                             nullptr, nullptr, nullptr, 0) == 1 &&
           sendStream() && PQpipelineSync(conn_) == 1;
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) pipeline_ = Pipeline::kLift;
    if (!sent) {
      dead_ = true;
      deadReason_ = scrubbed(PQerrorMessage(conn_));
    }
  } else {
    sent = sendStream() && PQsetSingleRowMode(conn_) == 1;
  }
  byProgress_ = sent;
  return halfWayBreaks([&] { return finish(sent, &row); });
}

Result Connection::resume() {
  inFlight_ = false;
  sendingKey_ = inFlightKey_;
  return collect(nullptr);
}

Result Connection::finish(bool sent, const std::function<bool(const PGresult*)>* row) {
  if (!sent) return nullptr;
  partial_.reset();
  hardDeadline_ = std::min(Clock::now() + timeout_ + kClientGrace, opening_);
  return collect(row);
}

bool Connection::settle() {
  if (inFlight_) {
    inFlight_ = false;
    collect(nullptr);
    if (inFlight_ || broken()) return false;
  }
  // A transaction that the caller thinks never began, or ended.
  if (idleOwed_) {
    idleOwed_ = false;
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      sending("ROLLBACK");
      if (PQsendQuery(conn_, "ROLLBACK") != 1) {
        dead_ = true;
        deadReason_ = scrubbed(PQerrorMessage(conn_));
        return false;
      }
      hardDeadline_ = Clock::now() + timeout_ + kClientGrace;
      collect(nullptr);
      if (inFlight_) return false;
    }
  }
  return !broken();
}

bool Connection::nextInPipeline() {
  switch (pipeline_) {
    case Pipeline::kLift:
      pipeline_ = Pipeline::kStream;
      if (PQsetSingleRowMode(conn_) != 1) {
        dead_ = true;
        deadReason_ = "cannot read the load row by row";
        return false;
      }
      return true;
    case Pipeline::kStream:
      pipeline_ = Pipeline::kSync;
      return true;
    case Pipeline::kSync:
    case Pipeline::kOff:
      break;
  }
  return false;
}

Result Connection::collect(const std::function<bool(const PGresult*)>* row) {
  Clock::time_point deadline = hardDeadline_;
  // What a statement given up before had read already.
  Result kept = std::move(partial_);
  // Brief: no wait for the server longer than kBriefWait; the statement
  // stays in flight, and the next call reads (and drops) the rest first.
  bool gaveUp = false;
  auto waitDeadline = [&]() {
    if (!brief_) return deadline;
    const Clock::time_point briefly = std::min(Clock::now() + kBriefWait, briefBy_);
    if (briefly < deadline) gaveUp = true;
    return std::min(deadline, briefly);
  };
  auto expire = [&]() {
    if (gaveUp) {
      inFlight_ = true;
      inFlightKey_ = resumable_ ? sendingKey_ : std::string();
      partial_ = std::move(kept);
      briefReason_ = "the server did not answer within " + std::to_string(kBriefWait.count()) +
                     " ms (the statement goes on)";
      return Result();
    }
    dead_ = true;
    deadReason_ = "the server did not answer within " +
                  std::to_string((timeout_ + kClientGrace).count()) + " s";
    return Result();
  };
  for (;;) {
    gaveUp = false;
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return nullptr;
    bool readable = false;
    if (!waitFor(conn_, POLLIN | POLLOUT, waitDeadline(), readable)) return expire();
    if (readable && PQconsumeInput(conn_) == 0) return nullptr;
  }
  for (;;) {
    while (PQisBusy(conn_) == 1) {
      gaveUp = false;
      bool readable = false;
      if (!waitFor(conn_, POLLIN, waitDeadline(), readable)) return expire();
      if (PQconsumeInput(conn_) == 0 && PQisBusy(conn_) == 1) {
        dead_ = true;
        deadReason_ = scrubbed(PQerrorMessage(conn_));
        return nullptr;
      }
    }
    Result next(PQgetResult(conn_));
    if (!next) {
      if (nextInPipeline()) continue;
      break;
    }
    const ExecStatusType status = PQresultStatus(next.get());
    if (status == PGRES_SINGLE_TUPLE) {
      // libpq keeps single-row mode past a plain stream into the pipeline
      // that follows, so the lift's own row may come as one: no load row.
      if (pipeline_ == Pipeline::kLift) continue;
      if (byProgress_) {
        hardDeadline_ = std::min(Clock::now() + timeout_ + kClientGrace, opening_);
        deadline = hardDeadline_;
      }
      if (row != nullptr && *row != nullptr && !(*row)(next.get())) row = nullptr;
      // A resumable stream keeps its rows for the call that resumes it.
      // Past kResumableRows it is dropped and sent anew instead, so that
      // the calls that resume a large load do not replay it again and again.
      if (resumable_ && row != nullptr && !keptTooMany_) {
        if (keptRows_.size() < kResumableRows) {
          keptRows_.push_back(std::move(next));
        } else {
          keptTooMany_ = true;
          keptRows_.clear();
        }
      }
      continue;
    }
    if (status == PGRES_PIPELINE_SYNC) {
      pipeline_ = Pipeline::kOff;
      continue;
    }
    // A statement skipped after the lift failed: the lift's error stands.
    if (status == PGRES_PIPELINE_ABORTED) continue;
    const bool keptFailed = kept && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR;
    if (!keptFailed) kept = std::move(next);
  }
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn_) != 1) {
    dead_ = true;
    deadReason_ = scrubbed(PQerrorMessage(conn_));
    return nullptr;
  }
  byProgress_ = false;
  keptRows_.clear();
  keptTooMany_ = false;
  return kept;
}

int Connection::takeNotices(Notices* notices) {
  if (broken() || PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) return -1;
  // PQnotifies() parses what arrived: a FATAL among it ends the session.
  Notices taken;
  while (PGnotify* notice = PQnotifies(conn_)) {
    ++taken.count;
    // Stores made before the log send an empty payload.
    const char* text = notice->extra;
    char* end = nullptr;
    errno = 0;
    const unsigned long long version =
        text != nullptr && std::isdigit(static_cast<unsigned char>(*text))
            ? std::strtoull(text, &end, 10)
            : 0;
    if (end == nullptr || *end != '\0' || errno != 0) {
      taken.unversioned = true;
    } else {
      taken.highest = std::max<std::uint64_t>(taken.highest, version);
    }
    PQfreemem(notice);
  }
  if (notices != nullptr) *notices = taken;
  return broken() ? -1 : taken.count;
}

bool Connection::inHotStandby() const {
  const char* standby = PQparameterStatus(conn_, "in_hot_standby");
  return standby != nullptr && std::strcmp(standby, "on") == 0;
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
  std::string text;
  if (primary != nullptr) {
    text = scrubbed(primary);
  } else if (!deadReason_.empty()) {
    text = deadReason_;
  } else if (inFlight_) {
    text = briefReason_;
  } else {
    text = scrubbed(PQerrorMessage(conn_));
  }
  if (text.empty()) text = "the server did not answer as expected";
  return text;
}

// No message is known to carry the password, but none may ever show it.
std::string Connection::scrubbed(const std::string& text) const {
  return scrubbedReason(text, location_);
}

bool isStoreFailure(const std::string& sqlState) {
  if (sqlState.empty()) return true;  // no answer at all: the connection failed
  const std::string kind = sqlState.substr(0, 2);
  return kind == "08" || kind == "53" || kind == "57" || kind == "58" || kind == "XX" ||
         kind == "40" || sqlState == "55P03";
}

}  // namespace oxilsettingsdb::pg
