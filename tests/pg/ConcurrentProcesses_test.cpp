// Several processes list and look up from one store while another process
// switches it between two trees: every answer is one whole tree, never a mix,
// and once the writer is done everyone sees its last tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "StoreWorker.h"
#include "yolconfig/YolConfig.h"

extern char** environ;

namespace {

using testsupport::SettingsFixture;
using testsupport::StoreKind;

struct Child {
  pid_t pid = -1;
  std::string output;
};

Child spawn(const std::vector<std::string>& args, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  child.output = output;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status, or -1 when it did not exit normally.
int wait(const Child& child) {
  int status = 0;
  if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contents(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConcurrentProcessesTest : public ::testing::TestWithParam<StoreKind> {};

TEST_P(ConcurrentProcessesTest, EveryAnswerIsOneWholeTree) {
  SettingsFixture store(storeworker::tree(false), GetParam());
  // SQLite's rollback journal makes readers wait out a busy writer, and a
  // writer this busy can outlast their wait; with a write-ahead log they
  // read on, as PostgreSQL's readers do.
  if (GetParam() == StoreKind::kSqlite) store.exec("PRAGMA journal_mode = WAL");
  store.activate();
  testsupport::TempDir dir;
  const std::string stop = dir.path() + "/stop";
  constexpr int kReaders = 4;
  constexpr int kWrites = 201;  // odd: the second tree is the last
  std::vector<Child> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(spawn({YOLCONFIG_STORE_WORKER, "read", "50", stop},
                            dir.path() + "/reader" + std::to_string(i)));
  }
  const Child writer = spawn(
      {YOLCONFIG_STORE_WORKER, "write", std::to_string(kWrites), stop, store.writerLocation()},
      dir.path() + "/writer");
  EXPECT_EQ(wait(writer), 0) << contents(writer.output);
  for (const Child& reader : readers) {
    EXPECT_EQ(wait(reader), 0) << contents(reader.output);
    EXPECT_NE(contents(reader.output).find(" torn 0\n"), std::string::npos)
        << contents(reader.output);
  }
  std::list<ServiceTypeInfo> records;
  ASSERT_EQ(get_svcinfo(&records), 0);
  std::uint16_t agentId = 0, moduleId = 0;
  ASSERT_EQ(get_svcinfo_new("alarm", &agentId, &moduleId), 0);
  EXPECT_EQ(std::to_string(agentId) + " " + std::to_string(moduleId),
            storeworker::lookup("alarm", true));
}

INSTANTIATE_TEST_SUITE_P(Backends, ConcurrentProcessesTest,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         [](const ::testing::TestParamInfo<StoreKind>& param) {
                           return param.param == StoreKind::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
