#include "HostCheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "BusLocating.h"
#include "FailureReason.h"
#include "StdoutCapture.h"
#include "bus/BusConnect.h"
#include "bus/BusEndpoint.h"
#include "bus/BusLocate.h"
#include "cli/Json.h"
#include "cli/TerminalText.h"
#include "settingscache/CacheTuning.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"
#include "treerules/SettingNames.h"
#include "yolconfig/YolConfig.h"

namespace yolctl {
namespace {

using namespace oxilsettingsdb;

// The change checks that cost a lookup no round trip and no file read.
bool isFast(ChangeCheck kind) {
  return kind == ChangeCheck::kWalIndex || kind == ChangeCheck::kNotices;
}

// Values are escaped when they are stored in the result, so checkText and checkJson both print the
// escaped form and need not escape again.
std::string shown(const std::string& text) {
  return toolcli::escapedText(text, toolcli::Escape::kUtf8);
}

// Keeps nothing: the probes want only what a load says of itself.
class DiscardedRows final : public StoreRowSink {
 public:
  bool group(std::int64_t, std::string_view) override { return true; }
  bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
    return true;
  }
  bool changed(std::int64_t) override { return true; }
};

// What a host that holds version `since` of `epoch` meets at its reload.
std::optional<FullLoadReason> reloadFrom(SettingsStore& store, std::uint64_t epoch,
                                         std::uint64_t since) {
  DiscardedRows rows;
  StoreLoad load;
  if (store.loadChangesSince(epoch, since, rows, load) != kSettingDbOk) return std::nullopt;
  return load.full ? load.reason : FullLoadReason::kNone;
}

// Where a host at an older state stands now: the reasons an operator sees
// behind a fleet that reloaded everything.
void probeReloads(SettingsStore& store, StoreCheck& s) {
  DiscardedRows rows;
  StoreLoad now;
  if (store.loadAll(rows, now) != kSettingDbOk || !now.logged) return;
  s.logEpoch = now.epoch;
  s.logVersion = now.version;
  if (now.version > 1) s.oneBehind = reloadFrom(store, now.epoch, now.version - 1);
  if (now.version > 2) s.fromFirst = reloadFrom(store, now.epoch, 1);
  s.otherEpoch = reloadFrom(store, now.epoch ^ 1, now.version);
}

// A server as the notes and lines name it: HOST:PORT.
std::string serverAt(const StoreServer& server) {
  std::string host = server.host.empty() ? "libpq's default host" : server.host;
  if (host.find(':') != std::string::npos && host.front() != '/') host = "[" + host + "]";
  return server.port.empty() ? host : host + ":" + server.port;
}

const char* roleOf(const StoreServer& server) { return server.standby ? "hot standby" : "primary"; }

std::string timelineText(const StoreServer& server) {
  return "timeline " + std::to_string(server.history.timeline);
}

std::string reloadText(FullLoadReason reason) {
  if (reason == FullLoadReason::kNone) return "reads only what changed";
  return std::string("reads the whole store (") + fullLoadReasonName(reason) + ")";
}

}  // namespace

void checkStore(const char* location, HostCheck& check) {
  describeTuning(std::getenv(kPgTimeoutVariable),
                 std::getenv(oxilsettingscache::kStaleIfErrorVariable),
                 std::getenv(kFreshnessVariable), check.notes);
  StoreCheck& s = check.store;
  if (location == nullptr || *location == '\0') {
    check.problem = storeProblem("", kSettingDbNotConfigured, "");
    return;
  }
  s.set = true;
  s.location = shown(locationForMessages(location));
  s.backend = storeBackendOf(location);
  // Asked before the open, whose failure ends the check: a server that is
  // down or of another history shows beside the reason.
  if (s.backend == StoreBackend::kPostgres && storeServerCount(location) > 1) {
    std::string ignored;  // the open says it too
    s.servers = probeStoreServers(location, ignored);
    for (StoreServer& server : s.servers) {
      server.host = shown(server.host);
      server.port = shown(server.port);
      server.error = shown(toolcli::oneLine(server.error));
    }
    describeServers(s.servers, check.notes);
  }
  std::unique_ptr<SettingsStore> store;
  std::string error;
  int code = openSettingsStore(location, store, error);
  s.opens = code == kSettingDbOk || code == kSettingDbNotSettingsDb;
  if (code != kSettingDbOk) {
    // The schema line says "not a settings store" itself.
    constexpr std::string_view kSaid = "not a settings store";
    std::string_view why = error;
    if (why.compare(0, kSaid.size(), kSaid) == 0) why.remove_prefix(kSaid.size());
    while (!why.empty() && (why.front() == ':' || why.front() == ' ')) why.remove_prefix(1);
    if (why.size() >= 2 && why.front() == '(' && why.back() == ')')
      why = why.substr(1, why.size() - 2);
    if (s.opens) s.reason = shown(toolcli::oneLine(std::string(why)));
    check.problem = storeProblem(location, code, error);
    return;
  }
  s.schema = true;
  std::list<SimGroup> groups;
  code = store->selectAll(groups);
  if (code != kSettingDbOk) {
    check.problem = storeProblem(location, code, "");
    return;
  }
  s.groups = groups.size();
  std::size_t agents = 0;
  for (const SimGroup& g : groups) {
    for (const SimPara& p : g.params) {
      if (p.name == yolconfig::kAgentIdEntry || p.name == yolconfig::kAgentHandleEntry) {
        ++agents;
        break;
      }
    }
  }
  s.agents = agents;
  bool changed = false;
  if (store->markState() == kSettingDbOk) store->changedSinceMark(changed);
  s.changeCheck = store->changeCheck();
  s.changeLog = store->hasChangeLog();
  if (s.changeLog) probeReloads(*store, s);
  describeChangeCheck(s, freshnessFrom(std::getenv(kFreshnessVariable)), check.notes);
  // The services as a host sees them: the library's own listing.
  std::list<ServiceTypeInfo> records;
  int listed;
  std::string captured;
  {
    StdoutCapture capture;
    listed = get_svcinfo(&records);
    captured = capture.text();
  }
  if (listed != 0) {
    check.problem = listingFailureReason(captured, location);
    return;
  }
  s.services = records.size();
}

void checkBus(const char* endpoint, std::chrono::milliseconds timeout, HostCheck& check) {
  BusCheck& b = check.bus;
  std::string problem;
  if (endpoint == nullptr || *endpoint == '\0') {
    problem =
        "YOL_BUS_ENDPOINT is not set, so ts_yolMsg has nowhere to post: set it to "
        "corbaloc::HOST:PORT/YolBus";
  } else {
    b.set = true;
    b.endpoint = shown(endpoint);
    std::string reason;
    const std::optional<oxilbus::BusEndpoint> parsed = oxilbus::parseBusEndpoint(endpoint, &reason);
    if (!parsed) {
      problem =
          "YOL_BUS_ENDPOINT=" + b.endpoint + " cannot work: " + shown(toolcli::oneLine(reason));
    } else {
      b.parses = true;
      b.objectKey = shown(parsed->objectKey);
      std::string failures;
      b.connected = firstConnecting(*parsed, timeout, failures, &b.addresses);
      if (b.connected.empty()) {
        problem = noPeerProblem(b.endpoint, failures, "");
      } else {
        const oxilbus::LocateResult found = oxilbus::locate(*parsed, timeout);
        b.object = locateWord(found.status);
        b.locatedAt = shown(found.address);
        problem = locateProblem(found, b.endpoint, b.objectKey, timeout);
      }
    }
  }
  if (check.problem.empty()) check.problem = problem;
}

namespace {

std::string line(const std::string& label, const std::string& value) {
  std::string out = label;
  // Values start at column 18, or two blanks after a longer label. "bus" gets 15 blanks; a label
  // of 17 characters would get 2 and push its value to column 19.
  out.resize(std::max<std::size_t>(out.size() + 2, 18), ' ');
  return out + value + "\n";
}

}  // namespace

const char* backendLabel(StoreBackend backend) {
  return backend == StoreBackend::kPostgres ? "PostgreSQL" : "SQLite file";
}

void describeTuning(const char* pgTimeout, const char* staleIfError, const char* freshness,
                    std::vector<std::string>& notes) {
  const auto value = [](const char* name, const char* text) {
    return std::string(name) + "=" + shown(text);
  };
  bool malformed = false;
  const std::chrono::seconds timeout = pgTimeoutFrom(pgTimeout, &malformed);
  if (malformed) {
    notes.push_back(value(kPgTimeoutVariable, pgTimeout) + " is no whole number of seconds from " +
                    std::to_string(kMinPgTimeoutSeconds) + " to " +
                    std::to_string(kMaxPgTimeoutSeconds) +
                    ", so a PostgreSQL connect or statement waits " +
                    std::to_string(timeout.count()) + " s, the default");
  }
  const std::chrono::seconds stale = oxilsettingscache::staleIfErrorFrom(staleIfError, &malformed);
  if (malformed) {
    notes.push_back(value(oxilsettingscache::kStaleIfErrorVariable, staleIfError) +
                    " is no decimal number of seconds, so a lookup answers from the last "
                    "verified settings for at most " +
                    std::to_string(stale.count()) +
                    " s, the default, while the store cannot "
                    "be read (0 turns that off)");
  }
  if (freshnessFrom(freshness, &malformed) == Freshness::kEventual && malformed) {
    notes.push_back(value(kFreshnessVariable, freshness) +
                    " is neither strict nor eventual, so a lookup on PostgreSQL follows the "
                    "change notices (eventual), the default");
  }
}

void describeChangeCheck(StoreCheck& s, Freshness freshness, std::vector<std::string>& notes) {
  if (!s.changeCheck) return;
  const ChangeCheck kind = *s.changeCheck;
  s.fastChangeCheck = isFast(kind);
  if (s.backend != StoreBackend::kPostgres) {
    if (!s.fastChangeCheck) {
      notes.push_back(
          "the change check is not the fast one: put the store in WAL mode (sqlite3 FILE "
          "'PRAGMA journal_mode=WAL') so that a lookup needs no read of the file");
    }
    return;
  }
  // Only a hot standby is polled; the other checks need a server that takes
  // writes, which is the primary.
  if (kind == ChangeCheck::kVersionPoll) {
    s.server = "standby";
    notes.push_back(
        "connected to a hot standby, which sends no change notices: a lookup asks its "
        "version row at most every " +
        std::to_string(kStandbyPollMilliseconds) +
        " ms, so a change committed on the primary is seen within that plus the "
        "standby's replay lag");
  } else if (kind == ChangeCheck::kNotices || kind == ChangeCheck::kVersionQuery) {
    s.server = "primary";
  }
  if (kind == ChangeCheck::kVersionQuery) {
    notes.push_back(
        std::string("the change check is not the fast one: each lookup asks the server whether "
                    "the settings changed (") +
        (freshness == Freshness::kStrict
             ? std::string(kFreshnessVariable) + "=strict"
             : "the store's trigger sends no change notices: run 'oxil-settings init' on the "
               "database to add them") +
        ")");
  } else if (kind == ChangeCheck::kNone) {
    notes.push_back(
        "the store has no version row, so no lookup can tell a change and each one reloads the "
        "whole store: run 'oxil-settings init' on the database to add it");
  }
}

void describeServers(const std::vector<StoreServer>& servers, std::vector<std::string>& notes) {
  std::vector<const StoreServer*> known;
  for (const StoreServer& server : servers) {
    if (server.answered && server.history.known()) known.push_back(&server);
  }
  if (known.empty()) return;
  // The one a host that has read no history takes, as far as the location
  // decides: the first primary it lists.
  const StoreServer* firstPrimary = nullptr;
  for (const StoreServer& server : servers) {
    if (server.answered && !server.standby) {
      firstPrimary = &server;
      break;
    }
  }
  std::vector<std::uint64_t> clusters;
  for (const StoreServer* server : known) {
    if (std::find(clusters.begin(), clusters.end(), server->history.cluster) == clusters.end()) {
      clusters.push_back(server->history.cluster);
    }
  }
  const StoreServer& firstKnown = *known.front();
  for (const std::uint64_t cluster : clusters) {
    std::vector<const StoreServer*> mine;
    for (const StoreServer* server : known) {
      if (server->history.cluster == cluster) mine.push_back(server);
    }
    if (cluster != firstKnown.history.cluster) {
      notes.push_back("the server at " + serverAt(*mine.front()) +
                      " is of another cluster (system identifier " + std::to_string(cluster) +
                      ") than the one at " + serverAt(firstKnown) + " (" +
                      std::to_string(firstKnown.history.cluster) +
                      "): they are not one store's servers, each has settings of its own and a "
                      "host reads whichever it reaches: list only a primary and the standbys "
                      "made from it");
    }
    // The newest history of the cluster, named by a primary where one has it.
    const StoreServer* newest = mine.front();
    for (const StoreServer* server : mine) {
      const std::uint32_t held = newest->history.timeline;
      if (server->history.timeline > held ||
          (server->history.timeline == held && newest->standby && !server->standby)) {
        newest = server;
      }
    }
    const std::string newer = std::string("the ") + roleOf(*newest) + " at " + serverAt(*newest) +
                              " (" + timelineText(*newest) + ")";
    for (const StoreServer* server : mine) {
      if (server->history.timeline >= newest->history.timeline) continue;
      if (!server->standby) {
        std::string fresh =
            "a host starting now has read no history and takes the first primary "
            "the location lists";
        if (firstPrimary == server) {
          fresh += ", this one";
        } else if (firstPrimary != nullptr) {
          fresh += ", " + serverAt(*firstPrimary) + " now, and this one should that be away";
        }
        notes.push_back(
            "the server at " + serverAt(*server) + " is a primary of an older history (" +
            timelineText(*server) + ") than " + newer +
            ", as after a promotion: hosts that have read the newer one do not take "
            "it, but " +
            fresh + ": rebuild it as a standby of the newer one (pg_rewind or pg_basebackup)");
      } else {
        notes.push_back(
            "the hot standby at " + serverAt(*server) + " reports an older history (" +
            timelineText(*server) + ") than " + newer +
            ": a standby reports the timeline of its last restart point, so either it has made "
            "none since it followed the promotion, or it replays the older history, whose "
            "settings hosts that have read the newer one do not take: if it stays there, rebuild "
            "it as a standby of the newer one (pg_basebackup)");
      }
    }
    // Two primaries of one history: both took writes since they parted.
    std::vector<std::uint32_t> timelines;
    for (const StoreServer* server : mine) {
      if (server->standby) continue;
      const std::uint32_t timeline = server->history.timeline;
      if (std::find(timelines.begin(), timelines.end(), timeline) != timelines.end()) continue;
      timelines.push_back(timeline);
      std::vector<std::string> which;
      for (const StoreServer* other : mine) {
        if (!other->standby && other->history.timeline == timeline) {
          which.push_back(serverAt(*other));
        }
      }
      if (which.size() < 2) continue;
      std::string named;
      for (std::size_t i = 0; i < which.size(); ++i) {
        named += (i == 0 ? "" : i + 1 == which.size() ? " and " : ", ") + which[i];
      }
      notes.push_back("the primaries at " + named + " are of one cluster and on the same " +
                      timelineText(*server) + ": " + (which.size() == 2 ? "both" : "all") +
                      " take writes (split brain), each has commits the others lack, and hosts "
                      "take whichever they reach: keep one and rebuild the others as its "
                      "standbys (pg_rewind or pg_basebackup)");
    }
  }
}

// Both halves run whatever the first one finds. With both settings missing, the problem is the
// store's, yet the text still has a line for each.
HostCheck checkHost(const char* store, const char* endpoint,
                    std::chrono::milliseconds connectTimeout) {
  HostCheck check;
  checkStore(store, check);
  checkBus(endpoint, connectTimeout, check);
  return check;
}

std::string checkText(const HostCheck& check) {
  const StoreCheck& s = check.store;
  std::string out;
  if (!s.set) {
    out += line("settings store", "OXIL_SETTINGS_DB is not set");
  } else {
    out += line("settings store",
                "OXIL_SETTINGS_DB=" + s.location + " (" + backendLabel(s.backend) + ")");
    out += line("  opens", s.opens ? "yes" : "no");
    if (s.opens) {
      out += line("  schema", s.schema ? "the settings tables"
                                       : "not a settings store" +
                                             (s.reason.empty() ? "" : " (" + s.reason + ")"));
    }
    if (s.groups) {
      out += line("  contents", std::to_string(*s.groups) + " groups, " +
                                    (s.services ? std::to_string(*s.services) : "?") +
                                    " services, " + std::to_string(*s.agents) + " agents");
    }
    if (s.changeCheck) {
      out += line("  change check",
                  changeCheckName(*s.changeCheck) +
                      std::string(s.fastChangeCheck ? " (the fast one)" : " (not the fast one)"));
      if (!s.server.empty()) {
        out += line("  server", s.server == "standby" ? "a hot standby (read-only)"
                                                      : "the primary (takes writes)");
      }
      out +=
          line("  change log", s.changeLog ? "yes: a reload after a change reads only what changed"
                                           : "no: a reload after a change reads the whole store");
      if (s.logVersion != 0) {
        out += line("  log state", "version " + std::to_string(s.logVersion) + " of epoch " +
                                       std::to_string(s.logEpoch));
      }
      const struct {
        const char* label;
        const std::optional<FullLoadReason>& reason;
      } reloads[] = {{"  one behind", s.oneBehind},
                     {"  from version 1", s.fromFirst},
                     {"  other epoch", s.otherEpoch}};
      for (const auto& r : reloads) {
        if (r.reason) out += line(r.label, "a host there " + reloadText(*r.reason));
      }
    }
    for (std::size_t i = 0; i < s.servers.size(); ++i) {
      const StoreServer& server = s.servers[i];
      std::string said = serverAt(server);
      if (!server.answered) {
        said += " does not answer (" + server.error + ")";
      } else {
        said += std::string(" answers: a ") + roleOf(server);
        if (server.history.known()) {
          said +=
              ", cluster " + std::to_string(server.history.cluster) + ", " + timelineText(server);
        } else {
          said += ", its history unknown (" + server.error + ")";
        }
      }
      out += line("  server " + std::to_string(i + 1), said);
    }
  }
  const BusCheck& b = check.bus;
  if (!b.set) {
    out += line("bus", "YOL_BUS_ENDPOINT is not set");
  } else {
    out += line("bus", "YOL_BUS_ENDPOINT=" + b.endpoint);
    std::string where;
    for (const std::string& a : b.addresses) where += (where.empty() ? "" : ", ") + a;
    out += line("  parses", b.parses ? "yes: " + where + ", object key " + b.objectKey : "no");
    if (b.parses) {
      out += line("  connects",
                  b.connected.empty() ? "no" : "yes, to " + b.connected + " (no message was sent)");
    }
    if (!b.object.empty()) out += line("  object", objectText(b));
  }
  for (const std::string& note : check.notes) out += "note: " + note + "\n";
  out += check.problem.empty() ? "all is well\n" : "a problem: see standard error\n";
  return out;
}

std::string checkJson(const HostCheck& check) {
  const StoreCheck& s = check.store;
  const BusCheck& b = check.bus;
  const auto optional = [](const std::optional<std::size_t>& n) {
    return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
  };
  const auto text = [](bool known, const std::string& t) {
    return known ? nlohmann::ordered_json(t) : nlohmann::ordered_json(nullptr);
  };
  const auto reason = [](const std::optional<FullLoadReason>& r) {
    return r ? nlohmann::ordered_json(fullLoadReasonName(*r)) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json store = {
      {"location", text(s.set, s.location)},
      {"backend", text(s.set, s.backend == StoreBackend::kPostgres ? "postgresql" : "sqlite")},
      {"opens", s.opens},
      {"schema", s.schema},
      {"reason", text(!s.reason.empty(), s.reason)},
      {"server", text(!s.server.empty(), s.server)},
      {"groups", optional(s.groups)},
      {"services", optional(s.services)},
      {"agents", optional(s.agents)},
      {"changeCheck",
       text(s.changeCheck.has_value(), s.changeCheck ? changeCheckName(*s.changeCheck) : "")},
      {"fastChangeCheck", s.fastChangeCheck},
      {"changeLog", s.changeLog},
      {"logEpoch", s.logVersion != 0 ? nlohmann::ordered_json(s.logEpoch) : nullptr},
      {"logVersion", s.logVersion != 0 ? nlohmann::ordered_json(s.logVersion) : nullptr},
      {"reloadOneBehind", reason(s.oneBehind)},
      {"reloadFromVersion1", reason(s.fromFirst)},
      {"reloadOtherEpoch", reason(s.otherEpoch)},
      {"servers", nlohmann::ordered_json::array()}};
  for (const StoreServer& server : s.servers) {
    const bool known = server.history.known();
    // The system identifier as text: it passes 2^53, where JSON readers
    // that hold numbers as doubles lose digits.
    store["servers"].push_back(
        {{"host", server.host},
         {"port", server.port},
         {"answers", server.answered},
         {"error", text(!server.error.empty(), server.error)},
         {"server", text(server.answered, server.standby ? "standby" : "primary")},
         {"cluster", text(known, std::to_string(server.history.cluster))},
         {"timeline", known ? nlohmann::ordered_json(server.history.timeline) : nullptr}});
  }
  nlohmann::ordered_json bus = {{"endpoint", text(b.set, b.endpoint)},
                                {"parses", b.parses},
                                {"addresses", b.addresses},
                                {"objectKey", text(b.parses, b.objectKey)},
                                {"connects", !b.connected.empty()},
                                {"connectedTo", text(!b.connected.empty(), b.connected)},
                                {"object", text(!b.object.empty(), b.object)},
                                {"objectAt", text(!b.locatedAt.empty(), b.locatedAt)}};
  return toolcli::jsonText({{"ok", check.problem.empty()},
                            {"problem", text(!check.problem.empty(), check.problem)},
                            {"notes", check.notes},
                            {"store", store},
                            {"bus", bus}},
                           2);
}

}  // namespace yolctl
