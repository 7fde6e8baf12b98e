#include "HostCheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "PgStore.h"
#include "SettingsFixture.h"

namespace yolctl {
namespace {

using namespace std::chrono_literals;

// A loopback TCP port that takes connections while this lives.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_ = 0;
};

TEST(HostCheckTest, TcpConnectOpensOrSaysWhy) {
  Listener listener;
  std::string reason;
  EXPECT_TRUE(tcpConnects("127.0.0.1", listener.port(), 2000ms, reason)) << reason;
  EXPECT_FALSE(tcpConnects("127.0.0.1", 1, 2000ms, reason));
  EXPECT_NE(reason.find("refused"), std::string::npos) << reason;
}

TEST(HostCheckTest, FirstProblemOfEachSetting) {
  Listener listener;
  testsupport::SettingsFixture store(
      {{"/oxil/sac/services/alarm/", {{"svctype", "a"}, {"svcagent", "f"}}},
       {"/oxil/agents/f/", {{"agentid", "3"}}}});
  store.activate();  // the listing inside the check reads OXIL_SETTINGS_DB
  const std::string live = "corbaloc::127.0.0.1:" + std::to_string(listener.port()) + "/YolBus";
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
  };
  for (const auto& c : cases) {
    const HostCheck check = checkHost(c.store, c.endpoint.c_str(), 2000ms);
    if (*c.problem == '\0') {
      EXPECT_EQ(check.problem, "") << c.endpoint;
    } else {
      EXPECT_NE(check.problem.find(c.problem), std::string::npos)
          << c.endpoint << ": " << check.problem;
    }
    const nlohmann::json json = nlohmann::json::parse(checkJson(check));
    EXPECT_EQ(json["ok"], check.problem.empty()) << c.endpoint;
  }
  const HostCheck good = checkHost(store.location().c_str(), live.c_str(), 2000ms);
  EXPECT_EQ(good.store.groups, 2u);
  EXPECT_EQ(good.store.services, 1u);
  EXPECT_EQ(good.store.agents, 1u);
  EXPECT_FALSE(good.store.changeCheck.empty());
  EXPECT_EQ(good.bus.connected, "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_NE(checkText(good).find("all is well"), std::string::npos) << checkText(good);
}

TEST(HostCheckTest, SaysWhatEachChangeCheckMeans) {
  EXPECT_EQ(kStandbyPollMilliseconds, OxilSetting::kStandbyPollMilliseconds);
  const struct {
    const char* backend;
    const char* kind;
    bool strict;
    bool fast;
    const char* server;
    const char* note;  // "" for none
  } cases[] = {
      {"SQLite file", "WAL index", false, true, "", ""},
      {"SQLite file", "change counter", false, false, "", "WAL mode"},
      {"PostgreSQL", "change notices", false, true, "primary", ""},
      {"PostgreSQL", "version query", true, false, "primary",
       "each lookup asks the server whether the settings changed "
       "(OXIL_SETTINGS_FRESHNESS=strict)"},
      {"PostgreSQL", "version query", false, false, "primary", "sends no change notices"},
      {"PostgreSQL", "version poll", false, false, "standby",
       "hot standby, which sends no change notices: a lookup asks its version row at most every "
       "100 ms"},
      {"PostgreSQL", "none", false, false, "", "no version row"},
  };
  for (const auto& c : cases) {
    StoreCheck s;
    s.backend = c.backend;
    s.changeCheck = c.kind;
    std::vector<std::string> notes;
    describeChangeCheck(s, c.strict, notes);
    const std::string shown = std::string(c.backend) + " / " + c.kind;
    EXPECT_EQ(s.fastChangeCheck, c.fast) << shown;
    EXPECT_EQ(s.server, c.server) << shown;
    if (*c.note == '\0') {
      EXPECT_TRUE(notes.empty()) << shown << ": " << notes.front();
    } else {
      ASSERT_EQ(notes.size(), 1u) << shown;
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << shown << ": " << notes[0];
      EXPECT_EQ(notes[0].find("each lookup asks") != std::string::npos,
                std::string(c.kind) == "version query")
          << shown << ": a polled standby is not asked at each lookup: " << notes[0];
    }
  }
}

}  // namespace
}  // namespace yolctl
