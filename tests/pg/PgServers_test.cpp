// yolctl check on a location that lists a primary and its streaming hot
// standby, run as an operator runs it: a process of its own, which has read
// no history. Runs on the standby cluster (tests/pg/cluster start --standby),
// since it promotes the standby.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PgCluster.h"
#include "StandbyWaits.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsWriter.h"

extern char** environ;

namespace {

using testsupport::PgCluster;
using testsupport::PgDatabase;

// A pipe's two ends, closed when it goes.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
  }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Runs `yolctl check [--json]` with OXIL_SETTINGS_DB=`location` (and no bus
// endpoint): its standard output, read within a minute (the child is ended
// past that, and the test fails). It exits 1 for the missing endpoint;
// anything else (a sanitizer's report among them) fails the test.
std::string check(const std::string& location, bool json) {
  std::vector<std::string> env{"OXIL_SETTINGS_DB=" + location};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("OXIL_SETTINGS_DB=", 0) != 0 && entry.rfind("YOL_BUS_ENDPOINT=", 0) != 0) {
      env.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{YOLCONFIG_YOLCTL, "check"};
  if (json) args.emplace_back("--json");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return "";
  }
  ::close(out.fds[1]);
  out.fds[1] = -1;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd readable{out.fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "yolctl check did not end within 60 s; so far:\n" << text;
      ::kill(pid, SIGKILL);
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(out.fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ":\n"
                                                             << text;
  return text;
}

// Makes the standby anew from the primary when it goes, as the other tests
// of this cluster expect to find it, whatever the test did meanwhile.
class StandbyRebuilt {
 public:
  explicit StandbyRebuilt(const PgCluster& cluster) : cluster_(cluster) {}
  ~StandbyRebuilt() {
    try {
      cluster_.server("standby", "rebuild");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the standby was not rebuilt: " << e.what();
    }
  }
  StandbyRebuilt(const StandbyRebuilt&) = delete;
  StandbyRebuilt& operator=(const StandbyRebuilt&) = delete;

 private:
  const PgCluster& cluster_;
};

// The standby promoted while the primary runs: two primaries of one
// cluster, the old one on the older timeline. A fresh process would take
// the old one, the first the location lists; the check names it.
TEST(PgServersTest, CheckNamesTheOldPrimaryAsTheOlderHistoryOnceTheStandbyIsPromoted) {
  const PgCluster& cluster = PgCluster::instance();
  ASSERT_TRUE(cluster.hasStandby()) << "the cluster was started without --standby";
  PgDatabase database;
  {
    std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
    std::string error;
    ASSERT_EQ(
        oxilsettingsdb::openSettingsWriter(cluster.writer(database.name()), true, writer, error),
        oxilsettingsdb::kSettingDbOk)
        << error;
    ASSERT_EQ(writer->createSchema(), oxilsettingsdb::kSettingDbOk) << writer->lastError();
  }
  const std::string standbyOnly =
      cluster.readerAt(database.name(), cluster.host(), cluster.standbyPort());
  ASSERT_TRUE(testsupport::replayedThere(cluster, database.name(), standbyOnly));
  const std::string both = cluster.readerOnBoth(database.name());
  const std::string cluster1 = PgCluster::exec(
      cluster.reader(database.name()), "SELECT system_identifier::text FROM pg_control_system()");
  const std::string primary = cluster.host() + ":" + cluster.port();
  const std::string standby = cluster.host() + ":" + cluster.standbyPort();
  auto lineOf = [](const std::string& text, const std::string& label) {
    const std::size_t at = text.find("\n  " + label + " ");
    return at == std::string::npos ? std::string()
                                   : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };

  // A primary and its standby: one history, nothing to note.
  std::string text = check(both, false);
  EXPECT_EQ(
      lineOf(text, "server 1"),
      "  server 1        " + primary + " answers: a primary, cluster " + cluster1 + ", timeline 1")
      << text;
  EXPECT_EQ(lineOf(text, "server 2"), "  server 2        " + standby +
                                          " answers: a hot standby, cluster " + cluster1 +
                                          ", timeline 1")
      << text;
  EXPECT_EQ(text.find("history"), std::string::npos) << text;

  const StandbyRebuilt rebuilt(cluster);
  cluster.server("standby", "promote");
  ASSERT_TRUE(testsupport::answersWithin(standbyOnly, "SELECT pg_is_in_recovery()", "f"));

  text = check(both, false);
  std::printf("%s", text.c_str());  // for the record of a run
  EXPECT_EQ(
      lineOf(text, "server 1"),
      "  server 1        " + primary + " answers: a primary, cluster " + cluster1 + ", timeline 1")
      << text;
  const std::string promoted = lineOf(text, "server 2");
  EXPECT_EQ(promoted.substr(0, promoted.find(", timeline ")),
            "  server 2        " + standby + " answers: a primary, cluster " + cluster1)
      << text;
  const std::string newer = promoted.substr(promoted.find(", timeline ") + 11);
  EXPECT_NE(newer, "1") << text;
  EXPECT_NE(text.find("note: the server at " + primary +
                      " is a primary of an older history (timeline 1) than the primary at " +
                      standby + " (timeline " + newer + "), as after a promotion"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("takes the first primary the location lists, this one"), std::string::npos)
      << text;
  EXPECT_NE(text.find("rebuild it as a standby of the newer one (pg_rewind or pg_basebackup)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(cluster.readerPassword()), std::string::npos) << text;

  const nlohmann::json json = nlohmann::json::parse(check(both, true));
  const nlohmann::json& servers = json["store"]["servers"];
  ASSERT_EQ(servers.size(), 2u) << json;
  EXPECT_EQ(servers[0]["server"], "primary");
  EXPECT_EQ(servers[0]["timeline"], 1);
  EXPECT_EQ(servers[1]["server"], "primary");
  EXPECT_EQ(servers[1]["timeline"], std::stoi(newer));
  EXPECT_EQ(servers[0]["cluster"], cluster1);
  EXPECT_EQ(servers[1]["cluster"], cluster1);
  bool noted = false;
  for (const auto& note : json["notes"]) {
    noted = noted || note.get<std::string>().find("the server at " + primary +
                                                  " is a primary of an older history") == 0;
  }
  EXPECT_TRUE(noted) << json["notes"];
}

}  // namespace
