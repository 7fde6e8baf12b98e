#ifndef YOLCONFIG_TESTS_SUPPORT_SETTINGSFIXTURE_H_
#define YOLCONFIG_TESTS_SUPPORT_SETTINGSFIXTURE_H_

// Test support: a settings store in a temporary SQLite file, written to the
// stand-in's own schema, and OXIL_SETTINGS_DB pointed at it.

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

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

// An SQLite settings file holding `tree`, groups and entries in the order
// given (so ids ascend in that order).
class SettingsFixture {
 public:
  explicit SettingsFixture(const FixtureTree& tree);
  const std::string& file() const { return file_; }

  // Replaces the whole content in one transaction, as another writer would.
  void rewrite(const FixtureTree& tree);
  // Runs SQL on a connection of its own (fails the test on error).
  void exec(const std::string& sql);

  // Sets OXIL_SETTINGS_DB to this store.
  void activate() const;

 private:
  TempDir dir_;
  std::string file_;
};

// A small tree with services under /oxil/sac/services/ and a node, reserved
// groups, agents, a missing agent and a service without "moduleid".
FixtureTree sampleTree();

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_SETTINGSFIXTURE_H_
