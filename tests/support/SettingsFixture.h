#ifndef YOLCONFIG_TESTS_SUPPORT_SETTINGSFIXTURE_H_
#define YOLCONFIG_TESTS_SUPPORT_SETTINGSFIXTURE_H_

// Test support: a settings store written to the stand-in's own schema, and
// OXIL_SETTINGS_DB pointed at it. The store is a temporary SQLite file, or,
// when the run says so (YOLCONFIG_TEST_STORE=postgres, see PgCluster.h), a
// database of its own in the test cluster, read through the reader role: the
// same tests then run on either backend.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oxilsettingsdb {
class SettingsStore;
class SettingsWriter;
}  // namespace oxilsettingsdb

namespace testsupport {

class PgDatabase;

struct FixtureGroup {
  std::string path;
  std::vector<std::pair<std::string, std::string>> entries;  // stored in this order
};
using FixtureTree = std::vector<FixtureGroup>;

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

enum class StoreKind { kSqlite, kPostgres };

// The backend of this run's stores (see the top of this file).
StoreKind defaultStoreKind();

// The first column of the first row that `sql` gives on the SQLite file
// `file`, read on a read-only connection of its own: "(null)" for NULL, and
// SQLite's message, or "(cannot open)", when there is no row to read.
std::string sqliteValue(const std::string& file, const std::string& sql);

// Runs `sql` on the SQLite file `file`, made if missing, on a connection of
// its own; false, with SQLite's message added to the test's output, on error.
bool sqliteExec(const std::string& file, const std::string& sql);

// A reader, or a writer of an existing store, on `location` through the
// store seam; on failure the test fails (and goes on) and the result is empty.
std::unique_ptr<oxilsettingsdb::SettingsStore> openReader(const std::string& location);
std::unique_ptr<oxilsettingsdb::SettingsWriter> openWriter(const std::string& location);

// A settings store holding `tree`, groups and entries in the order given (so
// ids ascend in that order, from 1).
class SettingsFixture {
 public:
  explicit SettingsFixture(const FixtureTree& tree);
  SettingsFixture(const FixtureTree& tree, StoreKind kind);
  ~SettingsFixture();
  // The location that readers use: the file, or the reader's connection string.
  const std::string& location() const { return location_; }
  // The location for the writer seam: the file, or the writer's connection string.
  const std::string& writerLocation() const { return writerLocation_; }

  // Replaces the whole content in one transaction, as another writer would.
  void rewrite(const FixtureTree& tree);
  // Runs SQL on a connection of its own, the writer's on PostgreSQL (fails
  // the test on error).
  void exec(const std::string& sql);

  // Sets OXIL_SETTINGS_DB to this store.
  void activate() const;

 private:
  TempDir dir_;
  std::unique_ptr<PgDatabase> database_;
  std::string location_;
  std::string writerLocation_;
};

// A small tree with services under /oxil/sac/services/ and a node, reserved
// groups, agents, a missing agent and a service without "moduleid".
FixtureTree sampleTree();

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_SETTINGSFIXTURE_H_
