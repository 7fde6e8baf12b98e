#include "HostCheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "PgStore.h"
#include "SettingsFixture.h"

namespace yolctl {
namespace {

using namespace std::chrono_literals;

// A loopback TCP port that takes connections while this lives. A GIOP one
// answers each LocateRequest (in little endian): OBJECT_HERE for the key
// "YolBus", UNKNOWN_OBJECT for any other; a silent one never reads.
class Listener {
 public:
  // The port is left at zero so that the kernel picks a free one, which getsockname then reads
  // back. Once listen succeeds, the backlog lets clients connect without an accept; that is how a
  // silent listener takes a connection and yet never answers.
  explicit Listener(bool giop = false) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the socket is already listening.
    if (giop) answering_ = std::thread([this] { answer(); });
  }
  ~Listener() {
    // The order matters: the thread must have ended before the socket it polls is closed. It
    // notices the flag within about 20 ms when idle, but later if it is waiting on an open
    // connection.
    stop_ = true;
    if (answering_.joinable()) answering_.join();
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  unsigned port() const { return port_; }

 private:
  // Serves one connection at a time and sends at most one reply on each. The short poll exists so
  // that stop_ is looked at regularly.
  void answer() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      std::uint8_t message[256];
      std::size_t have = 0;
      for (;;) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(connection, message + have, sizeof message - have, 0);
        // A client that connects and closes without sending anything ends up here, and the loop
        // goes on to the next connection.
        if (n <= 0) break;
        // TCP may deliver a request in pieces, so bytes pile up in the buffer until the header and
        // then the key are complete. For "YolBus" that is 24 + 6 = 30 bytes.
        have += static_cast<std::size_t>(n);
        if (have < 24 || message[7] != 3) continue;  // a whole LocateRequest header
        std::uint32_t id;
        std::uint32_t keySize;
        // The numbers are copied in the host's own byte order, which fits the little endian
        // messages only on a little endian host.
        std::memcpy(&id, message + 12, 4);
        std::memcpy(&keySize, message + 20, 4);
        if (have < 24 + keySize) continue;
        const std::string key(reinterpret_cast<const char*>(message + 24), keySize);
        const std::uint32_t status = key == "YolBus" ? 1 : 0;
        std::uint8_t reply[20] = {'G', 'I', 'O', 'P', 1, 2, 1, 4, 8, 0, 0, 0};
        // The request's id is echoed so that the client can match the reply to its request; the
        // status follows it and completes the 20 bytes.
        std::memcpy(reply + 12, &id, 4);
        std::memcpy(reply + 16, &status, 4);
        ::send(connection, reply, sizeof reply, MSG_NOSIGNAL);
        break;
      }
      ::close(connection);
    }
  }

  int fd_;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread answering_;
};

TEST(HostCheckTest, FirstProblemOfEachSetting) {
  Listener listener(true);
  Listener silent;
  testsupport::SettingsFixture store(
      {{"/oxil/sac/services/alarm/", {{"svctype", "a"}, {"svcagent", "f"}}},
       {"/oxil/agents/f/", {{"agentid", "3"}}}});
  store.activate();  // the listing inside the check reads OXIL_SETTINGS_DB
  const std::string live = "corbaloc::127.0.0.1:" + std::to_string(listener.port()) + "/YolBus";
  // The bus cases use a working store, because a store problem would hide the one they look for.
  // The endpoint is a std::string since several are built from ports known only at run time.
  const struct {
    const char* store;
    std::string endpoint;
    const char* problem;  // "" for none
  } cases[] = {
      {store.location().c_str(), live, ""},
      {nullptr, live, "no settings store is configured"},
      {store.location().c_str(), "", "YOL_BUS_ENDPOINT is not set"},
      {store.location().c_str(), "127.0.0.1:2809", "cannot work"},
      {store.location().c_str(), "corbaloc::127.0.0.1:1/YolBus", "no bus peer takes connections"},
      {store.location().c_str(),
       "corbaloc::127.0.0.1:" + std::to_string(listener.port()) + "/WrongKey",
       "has no object with key WrongKey"},
      {store.location().c_str(), "corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus",
       "answered no GIOP LocateRequest within 500 ms"},
  };
  for (const auto& c : cases) {
    // The 500 ms must agree with the wording expected from the silent listener, which names the
    // timeout.
    const HostCheck check = checkHost(c.store, c.endpoint.c_str(), 500ms);
    if (*c.problem == '\0') {
      EXPECT_EQ(check.problem, "") << c.endpoint;
    } else {
      EXPECT_NE(check.problem.find(c.problem), std::string::npos)
          << c.endpoint << ": " << check.problem;
    }
    const nlohmann::json json = nlohmann::json::parse(checkJson(check));
    EXPECT_EQ(json["ok"], check.problem.empty()) << c.endpoint;
  }
  // The longer timeout leaves room on a slow machine, as this check must succeed for the fields
  // below to be filled.
  const HostCheck good = checkHost(store.location().c_str(), live.c_str(), 2000ms);
  // The fixture's two groups are one service and one agent; the agent has an agentid but no
  // agenthandle, and either is enough to count.
  EXPECT_EQ(good.store.groups, 2u);
  EXPECT_EQ(good.store.services, 1u);
  EXPECT_EQ(good.store.agents, 1u);
  EXPECT_TRUE(good.store.changeCheck.has_value());
  EXPECT_EQ(good.bus.connected, "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(good.bus.object, "here");
  EXPECT_EQ(good.bus.locatedAt, "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_NE(checkText(good).find("all is well"), std::string::npos) << checkText(good);
}

TEST(HostCheckTest, SaysWhatEachChangeCheckMeans) {
  EXPECT_EQ(kStandbyPollMilliseconds, oxilsettingsdb::kStandbyPollMilliseconds);
  const struct {
    oxilsettingsdb::StoreBackend backend;
    oxilsettingsdb::ChangeCheck kind;
    bool strict;
    bool fast;
    const char* server;
    const char* note;  // "" for none
  } cases[] = {
      {oxilsettingsdb::StoreBackend::kSqlite, oxilsettingsdb::ChangeCheck::kWalIndex, false, true,
       "", ""},
      {oxilsettingsdb::StoreBackend::kSqlite, oxilsettingsdb::ChangeCheck::kChangeCounter, false,
       false, "", "WAL mode"},
      {oxilsettingsdb::StoreBackend::kPostgres, oxilsettingsdb::ChangeCheck::kNotices, false, true,
       "primary", ""},
      {oxilsettingsdb::StoreBackend::kPostgres, oxilsettingsdb::ChangeCheck::kVersionQuery, true,
       false, "primary",
       "each lookup asks the server whether the settings changed "
       "(OXIL_SETTINGS_FRESHNESS=strict)"},
      {oxilsettingsdb::StoreBackend::kPostgres, oxilsettingsdb::ChangeCheck::kVersionQuery, false,
       false, "primary", "sends no change notices"},
      {oxilsettingsdb::StoreBackend::kPostgres, oxilsettingsdb::ChangeCheck::kVersionPoll, false,
       false, "standby",
       "hot standby, which sends no change notices: a lookup asks its version row at most every "
       "100 ms"},
      {oxilsettingsdb::StoreBackend::kPostgres, oxilsettingsdb::ChangeCheck::kNone, false, false,
       "", "no version row"},
  };
  for (const auto& c : cases) {
    StoreCheck s;
    s.backend = c.backend;
    s.changeCheck = c.kind;
    std::vector<std::string> notes;
    describeChangeCheck(
        s, c.strict ? oxilsettingsdb::Freshness::kStrict : oxilsettingsdb::Freshness::kEventual,
        notes);
    const std::string shown =
        std::string(backendLabel(c.backend)) + " / " + oxilsettingsdb::changeCheckName(c.kind);
    EXPECT_EQ(s.fastChangeCheck, c.fast) << shown;
    EXPECT_EQ(s.server, c.server) << shown;
    if (*c.note == '\0') {
      EXPECT_TRUE(notes.empty()) << shown << ": " << notes.front();
    } else {
      ASSERT_EQ(notes.size(), 1u) << shown;
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << shown << ": " << notes[0];
      EXPECT_EQ(notes[0].find("each lookup asks") != std::string::npos,
                c.kind == oxilsettingsdb::ChangeCheck::kVersionQuery)
          << shown << ": a polled standby is not asked at each lookup: " << notes[0];
    }
  }
}

TEST(HostCheckTest, NamesEachTuningValueTheLibrariesCannotRead) {
  using Parts = std::vector<const char*>;  // parts of one note
  const struct {
    const char* pgTimeout;
    const char* staleIfError;
    const char* freshness;
    std::vector<Parts> notes;  // in order
  } cases[] = {
      {nullptr, nullptr, nullptr, {}},
      {"25", "0", "strict", {}},
      {"", nullptr, "eventual", {}},
      {"5s", nullptr, nullptr, {{"OXIL_SETTINGS_PG_TIMEOUT=5s is no whole number", "waits 10 s"}}},
      {"0", nullptr, nullptr, {{"OXIL_SETTINGS_PG_TIMEOUT=0 "}}},
      {"abc", nullptr, nullptr, {{"OXIL_SETTINGS_PG_TIMEOUT=abc "}}},
      {"99999", nullptr, nullptr, {{"OXIL_SETTINGS_PG_TIMEOUT=99999 "}}},
      {nullptr, "5s", nullptr, {{"OXIL_SETTINGS_STALE_IF_ERROR=5s ", "at most 300 s"}}},
      {nullptr, "-1", nullptr, {{"OXIL_SETTINGS_STALE_IF_ERROR=-1 "}}},
      {nullptr, nullptr, "Strict", {{"OXIL_SETTINGS_FRESHNESS=Strict is neither strict nor"}}},
      {"x",
       "y",
       "z",
       {{"OXIL_SETTINGS_PG_TIMEOUT=x "},
        {"OXIL_SETTINGS_STALE_IF_ERROR=y "},
        {"OXIL_SETTINGS_FRESHNESS=z "}}},
      {"1\n2", nullptr, nullptr, {{"OXIL_SETTINGS_PG_TIMEOUT=1\\x0a2 "}}},
  };
  for (const auto& c : cases) {
    const std::string shown = std::string(c.pgTimeout ? c.pgTimeout : "-") + " / " +
                              (c.staleIfError ? c.staleIfError : "-") + " / " +
                              (c.freshness ? c.freshness : "-");
    std::vector<std::string> notes;
    describeTuning(c.pgTimeout, c.staleIfError, c.freshness, notes);
    ASSERT_EQ(notes.size(), c.notes.size()) << shown;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      for (const char* part : c.notes[i]) {
        EXPECT_NE(notes[i].find(part), std::string::npos) << shown << ": " << notes[i];
      }
    }
  }
}

oxilsettingsdb::StoreServer server(const char* host, const char* port, bool standby,
                                   std::uint64_t cluster, std::uint32_t timeline) {
  oxilsettingsdb::StoreServer s;
  s.host = host;
  s.port = port;
  s.answered = true;
  s.standby = standby;
  s.history = {cluster, timeline};
  return s;
}

oxilsettingsdb::StoreServer silentServer(const char* host, const char* port, const char* error) {
  oxilsettingsdb::StoreServer s;
  s.host = host;
  s.port = port;
  s.error = error;
  return s;
}

TEST(HostCheckTest, NotesWhatTheServersOfOneLocationAreTogether) {
  using Parts = std::vector<const char*>;  // parts of one note
  oxilsettingsdb::StoreServer unknownHistory = server("c", "5434", false, 0, 0);
  unknownHistory.error = "permission denied for function pg_control_system";
  const struct {
    const char* name;
    std::vector<oxilsettingsdb::StoreServer> servers;
    std::vector<Parts> notes;  // in order
  } cases[] = {
      {"a primary and its standby",
       {server("a", "5432", false, 7, 1), server("b", "5433", true, 7, 1)},
       {}},
      {"the old primary listed first",
       {server("a", "5432", false, 7, 1), server("b", "5433", false, 7, 2)},
       {{"the server at a:5432 is a primary of an older history (timeline 1) than the primary at "
         "b:5433 (timeline 2), as after a promotion",
         "hosts that have read the newer one do not take it",
         "a host starting now has read no history and takes the first primary the location "
         "lists, this one:",
         "rebuild it as a standby of the newer one (pg_rewind or pg_basebackup)"}}},
      {"the old primary listed second",
       {server("b", "5433", false, 7, 2), server("a", "5432", false, 7, 1)},
       {{"the server at a:5432 is a primary of an older history (timeline 1) than the primary at "
         "b:5433 (timeline 2)",
         "takes the first primary the location lists, b:5433 now, and this one should that be "
         "away"}}},
      {"the old primary beside a standby of the promoted one",
       {server("a", "5432", false, 7, 1), server("b", "5433", true, 7, 2)},
       {{"the server at a:5432 is a primary of an older history (timeline 1) than the hot standby "
         "at b:5433 (timeline 2)",
         "the location lists, this one"}}},
      {"a primary beside its standby, the newer one named by the primary",
       {server("s", "5433", true, 7, 3), server("old", "5432", false, 7, 2),
        server("new", "5434", false, 7, 3)},
       {{"the server at old:5432 is a primary of an older history (timeline 2) than the primary "
         "at new:5434 (timeline 3)"}}},
      {"a standby that reports an older timeline",
       {server("a", "5432", false, 7, 2), server("b", "5433", true, 7, 1)},
       {{"the hot standby at b:5433 reports an older history (timeline 1) than the primary at "
         "a:5432 (timeline 2)",
         "last restart point"}}},
      {"two primaries of one history",
       {server("a", "5432", false, 7, 2), server("b", "5433", true, 7, 2),
        server("c", "5434", false, 7, 2)},
       {{"the primaries at a:5432 and c:5434 are of one cluster and on the same timeline 2: both "
         "take writes (split brain)"}}},
      {"three primaries of one history beside an older one",
       {server("a", "5432", false, 7, 3), server("b", "5433", false, 7, 3),
        server("c", "5434", false, 7, 1), server("d", "5435", false, 7, 3)},
       {{"the server at c:5434 is a primary of an older history (timeline 1) than the primary "
         "at a:5432 (timeline 3)",
         "the location lists, a:5432 now"},
        {"the primaries at a:5432, b:5433 and d:5435 are of one cluster and on the same "
         "timeline 3: all take writes (split brain)"}}},
      {"servers of two clusters, whatever their timelines",
       {server("a", "5432", false, 7, 1), server("b", "5433", false, 9, 4),
        server("c", "5434", true, 9, 4)},
       {{"the server at b:5433 is of another cluster (system identifier 9) than the one at a:5432 "
         "(7): they are not one store's servers"}}},
      {"servers that did not answer or say their history are left out",
       {silentServer("x", "5431", "timeout expired"), server("a", "5432", false, 7, 1),
        unknownHistory, silentServer("d", "5435", "Connection refused")},
       {}},
      {"an address of IPv6 and libpq's default host",
       {server("::1", "5432", false, 7, 1), server("", "5433", false, 7, 2)},
       {{"the server at [::1]:5432 is a primary of an older history (timeline 1) than the primary "
         "at libpq's default host:5433"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    describeServers(c.servers, notes);
    ASSERT_EQ(notes.size(), c.notes.size()) << c.name << (notes.empty() ? "" : ": " + notes[0]);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      for (const char* part : c.notes[i]) {
        EXPECT_NE(notes[i].find(part), std::string::npos) << c.name << ": " << notes[i];
      }
    }
  }
}

TEST(HostCheckTest, ShowsALinePerServerAndTheSameFactsInJson) {
  HostCheck check;
  StoreCheck& s = check.store;
  s.set = true;
  s.backend = oxilsettingsdb::StoreBackend::kPostgres;
  s.location = "host=a,b,c";
  oxilsettingsdb::StoreServer unknownHistory = server("c", "5434", true, 0, 0);
  unknownHistory.error = "permission denied";
  s.servers = {server("a", "5432", false, 7312345678901234567u, 1),
               silentServer("b", "5433", "timeout expired"), unknownHistory};
  const std::string text = checkText(check);
  for (const char* want :
       {"\n  server 1        a:5432 answers: a primary, cluster 7312345678901234567, timeline 1\n",
        "\n  server 2        b:5433 does not answer (timeout expired)\n",
        "\n  server 3        c:5434 answers: a hot standby, its history unknown (permission "
        "denied)\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
  const nlohmann::json servers = nlohmann::json::parse(checkJson(check))["store"]["servers"];
  ASSERT_EQ(servers.size(), 3u) << servers;
  EXPECT_EQ(servers[0], nlohmann::json::parse(R"({"host":"a","port":"5432","answers":true,
      "error":null,"server":"primary","cluster":"7312345678901234567","timeline":1})"));
  EXPECT_EQ(servers[1], nlohmann::json::parse(R"({"host":"b","port":"5433","answers":false,
      "error":"timeout expired","server":null,"cluster":null,"timeline":null})"));
  EXPECT_EQ(servers[2]["server"], "standby");
  EXPECT_EQ(servers[2]["cluster"], nullptr);

  // One host: no server lines (the open's own line says it all).
  s.servers.clear();
  EXPECT_EQ(checkText(check).find("  server 1"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(checkJson(check))["store"]["servers"].empty());
}

// Each host is asked under its own connect bound (the ctest timeout catches
// a wait past it): a silent one fails alone, beside one that refuses.
TEST(HostCheckTest, AsksEachServerOfALocationAlone) {
  Listener silent;  // takes the connection, never answers the startup packet
  const std::string quiet = std::to_string(silent.port());
  const std::string closed = "1";
  const struct {
    std::string location;
    std::vector<std::pair<std::string, std::string>> servers;  // host, port; none: an error
    std::vector<const char*> said;  // in each server's error, or in the location's
  } cases[] = {
      {"host=127.0.0.1,localhost port=" + closed + "," + quiet +
           " connect_timeout=2 password=sekret dbname=x",
       {{"127.0.0.1", closed}, {"localhost", quiet}},
       {"Connection refused", "timeout"}},
      {"postgresql://u:sekret@127.0.0.1:" + closed + ",127.0.0.1:" + quiet +
           "/x?connect_timeout=2&target_session_attrs=read-write",
       {{"127.0.0.1", closed}, {"127.0.0.1", quiet}},
       {"Connection refused", "timeout"}},
      {"hostaddr=127.0.0.1,127.0.0.1 port=" + closed + " password=sekret",
       {{"127.0.0.1", closed}, {"127.0.0.1", closed}},
       {"Connection refused", "Connection refused"}},
      {"host=a,b,c port=1,2 password=sekret", {}, {"3 hosts but 2 ports"}},
      {"host=a,b hostaddr=127.0.0.1 password=sekret", {}, {"2 hosts but 1 host addresses"}},
      {"host='a password=sekret", {}, {"not a valid PostgreSQL connection string"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::vector<oxilsettingsdb::StoreServer> servers =
        oxilsettingsdb::probeStoreServers(c.location, error);
    EXPECT_EQ(oxilsettingsdb::storeServerCount(c.location), c.servers.size()) << c.location;
    ASSERT_EQ(servers.size(), c.servers.size()) << c.location << ": " << error;
    if (servers.empty()) {
      EXPECT_NE(error.find(c.said.front()), std::string::npos) << c.location << ": " << error;
      EXPECT_EQ(error.find("sekret"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(error, "") << c.location;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(servers[i].host, c.servers[i].first) << c.location;
      EXPECT_EQ(servers[i].port, c.servers[i].second) << c.location;
      EXPECT_FALSE(servers[i].answered) << c.location;
      EXPECT_FALSE(servers[i].history.known()) << c.location;
      EXPECT_NE(servers[i].error.find(c.said[i]), std::string::npos)
          << c.location << ": " << servers[i].error;
      EXPECT_EQ(servers[i].error.find("sekret"), std::string::npos) << servers[i].error;
    }
  }
}

}  // namespace
}  // namespace yolctl
