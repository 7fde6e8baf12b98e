/*
 * Asks each server that a PostgreSQL location names, one by one, whether it answers, whether it is
 * a standby, and which cluster and timeline it holds. The location is split into parallel lists of
 * hosts, addresses and ports plus the remaining options; from these one single-host connection
 * string is built per server. The servers are then asked in batches of threads, and the answers
 * come back in the location's order. A server that fails carries its own error, while only an
 * unreadable location fails the whole call.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "PgConnection.h"
#include "PgConninfo.h"
#include "PgHistory.h"
#include "settingsdb/StoreLocation.h"
#include "settingsdb/StoreServers.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

// Hosts asked at once: a long list costs one connect bound per this many.
constexpr std::size_t kAtOnce = 8;

using pg::conninfoQuoted;
using pg::listEntries;

// The lists run parallel by index. An empty list means that neither the location nor libpq's
// defaults gave one, and `ports` may hold a single entry that serves every host.
struct Named {
  std::string others;  // the options but hosts, addresses, ports and target_session_attrs
  std::vector<std::string> hosts, addrs, ports;
};

// At least 1: with neither hosts nor addresses, libpq still has one server to try, its built-in
// default.
std::size_t hostCount(const Named& named) {
  return std::max<std::size_t>(1, std::max(named.hosts.size(), named.addrs.size()));
}

// libpq's value of `keyword` when the location gives none: its environment
// variable (PGHOST, PGPORT, ...) or its compiled default.
std::string fallback(const char* keyword) {
  PQconninfoOption* defaults = PQconndefaults();
  if (defaults == nullptr) throw std::bad_alloc();
  std::string value;
  for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(defaults);
  return value;
}

// On true, `hosts` and `addrs` are of equal length or one is empty, and `ports` has no entry, one,
// or one per host. probeStoreServers() indexes the lists without further checks on the strength of
// this.
bool readLocation(const std::string& location, Named& named, std::string& error) {
  const std::string problem = connectionStringProblem(location);
  if (!problem.empty()) {
    error = "not a valid PostgreSQL connection string (" + problem + "): check its syntax";
    return false;
  }
  char* ignored = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(location.c_str(), &ignored);
  PQfreemem(ignored);
  // Null only for want of memory: the check above has read it.
  if (parsed == nullptr) throw std::bad_alloc();
  std::string host, addr, port;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string keyword = o->keyword;
    if (keyword == "host") {
      host = o->val;
    } else if (keyword == "hostaddr") {
      addr = o->val;
    } else if (keyword == "port") {
      port = o->val;
    } else if (keyword != "target_session_attrs") {
      // The trailing space lets the caller append its next option directly.
      named.others += keyword + "=" + conninfoQuoted(o->val) + " ";
    }
  }
  PQconninfoFree(parsed);
  // Each list falls back on its own, as libpq fills them.
  if (host.empty()) host = fallback("host");
  // Addresses from the environment can thus meet hosts from the location, so the count checks
  // below run on the filled lists.
  if (addr.empty()) addr = fallback("hostaddr");
  if (port.empty()) port = fallback("port");
  if (!host.empty()) named.hosts = listEntries(host);
  if (!addr.empty()) named.addrs = listEntries(addr);
  if (!port.empty()) named.ports = listEntries(port);
  const std::size_t count = hostCount(named);
  if (!named.hosts.empty() && !named.addrs.empty() && named.hosts.size() != named.addrs.size()) {
    error = "the location names " + std::to_string(named.hosts.size()) + " hosts but " +
            std::to_string(named.addrs.size()) + " host addresses: give one address per host";
    return false;
  }
  // With three hosts, one port or three pass; two are refused.
  if (named.ports.size() > 1 && named.ports.size() != count) {
    error = "the location names " + std::to_string(count) + " hosts but " +
            std::to_string(named.ports.size()) + " ports: give one port for all, or one per host";
    return false;
  }
  return true;
}

// Failures are told in `server.error`, its text passed through scrubbedReason() with the location.
// A server that connects but fails the history query still counts as answered.
StoreServer ask(const std::string& conninfo, StoreServer server, const std::string& location) {
  std::string error;
  std::unique_ptr<Connection> conn =
      Connection::start(conninfo, Connection::Mode::kReadOnly, error);
  // Not brief: the connect's own deadline, this host's connect bound.
  if (conn && conn->advanceOpen(error) != Connection::Progress::kReady) conn.reset();
  if (!conn) {
    server.error = scrubbedReason(error.empty() ? "cannot connect" : error, location);
    return server;
  }
  server.answered = true;
  // Stands if the history query fails; otherwise that query's third column replaces it below.
  server.standby = conn->inHotStandby();
  const Result result = conn->exec(pg::kHistorySql);
  if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1 ||
      PQnfields(result.get()) != 3) {
    server.error = scrubbedReason(conn->errorOf(result), location);
    return server;
  }
  server.history = pg::historyIn(result.get(), 0);
  server.standby = std::strcmp(PQgetvalue(result.get(), 0, 2), "t") == 0;
  if (!server.history.known()) server.error = "the server did not say its cluster and timeline";
  return server;
}

}  // namespace

// 0 means the location could not be read, since a readable one counts at least 1.
std::size_t storeServerCount(const std::string& location) {
  Named named;
  std::string error;
  return readLocation(location, named, error) ? hostCount(named) : 0;
}

std::vector<StoreServer> probeStoreServers(const std::string& location, std::string& error) {
  error.clear();
  Named named;
  if (!readLocation(location, named, error)) {
    error = scrubbedReason(error, location);
    return {};
  }
  const std::size_t count = hostCount(named);
  std::vector<StoreServer> servers(count);
  std::vector<std::string> conninfos(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string& c = conninfos[i];
    StoreServer& s = servers[i];
    // Any role will do: a location asking for a primary would otherwise make its standbys fail to
    // connect.
    c = named.others + "target_session_attrs='any'";
    if (!named.hosts.empty()) c += " host=" + conninfoQuoted(named.hosts[i]);
    if (!named.addrs.empty()) c += " hostaddr=" + conninfoQuoted(named.addrs[i]);
    if (!named.ports.empty()) {
      s.port = named.ports.size() == 1 ? named.ports[0] : named.ports[i];
      c += " port=" + conninfoQuoted(s.port);
    }
    s.host = !named.hosts.empty() && !named.hosts[i].empty() ? named.hosts[i]
             : !named.addrs.empty()                          ? named.addrs[i]
                                                             : std::string();
  }
  // Twenty hosts go as 0-7, 8-15 and 16-19, each batch waiting for its slowest host.
  for (std::size_t first = 0; first < count; first += kAtOnce) {
    const std::size_t end = std::min(count, first + kAtOnce);
    // Each future joins its thread when it goes, whatever is thrown.
    std::vector<std::future<StoreServer>> asked;
    for (std::size_t i = first; i < end; ++i) {
      try {
        asked.push_back(std::async(std::launch::async, ask, std::cref(conninfos[i]), servers[i],
                                   std::cref(location)));
      } catch (const std::system_error&) {
        // No thread to be had: this host on the caller's.
        servers[i] = ask(conninfos[i], servers[i], location);
        // An empty future keeps `asked[i - first]` in step with the hosts; being invalid, it
        // leaves the answer just stored alone.
        asked.emplace_back();
      }
    }
    for (std::size_t i = first; i < end; ++i) {
      std::future<StoreServer>& f = asked[i - first];
      // get() rethrows what ask() threw in its thread, such as std::bad_alloc.
      if (f.valid()) servers[i] = f.get();
    }
  }
  return servers;
}

}  // namespace oxilsettingsdb
