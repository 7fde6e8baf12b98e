// The settings cache's key handling: whatever the key, an answer may only
// come from the group the key names: the group whose path is the whole key,
// or, for BASE "&&&OXILSYSD_getServiceInfo@@@" NAME "/", the group BASE NAME
// "/". Each group of the store carries its own path in an "origin" entry, so
// the answer tells where it came from.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "settingscache/Setting.h"
#include "settingsdb/SettingsStore.h"

namespace {

constexpr std::string_view kMarker = "&&&OXILSYSD_getServiceInfo@@@";

const char* const kPaths[] = {
    "/oxil/sac/services/a/",
    "/oxil/sac/services/",
    "/oxil/sac/services/a/b/",
    "/oxil/sac/services/../x/",
    "/oxil/sac/services/x@@@y/",
    "/oxil/sac/services/&&&/",
    "/oxil/sac/services/a",
    "/oxil/sac/services//",
    "/oxil/sac/services/%/",
    "/oxil/sac/services/_/",
    "/oxil/sac/services/A/",
    "a/",
    "/",
    "&&&",
    "x/",
    "/oxil/node1/sac/a/",
    "/oxil/agents/ag/",
};

void buildStore(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, oxilsettingsdb::settingsSchemaSql(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* group = nullptr;
  sqlite3_stmt* para = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tbl_setting_group(name) VALUES(?1)", -1, &group, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO tbl_setting_para(group_id, name, value) VALUES(?1, ?2, ?3)",
                     -1, &para, nullptr);
  for (const char* path : kPaths) {
    sqlite3_bind_text(group, 1, path, -1, SQLITE_STATIC);
    sqlite3_step(group);
    sqlite3_reset(group);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    const std::pair<const char*, const char*> entries[] = {
        {"origin", path}, {"svctype", "t"}, {"svcagent", "ag"}, {"agentid", "1"}};
    for (const auto& [name, value] : entries) {
      sqlite3_bind_int64(para, 1, id);
      sqlite3_bind_text(para, 2, name, -1, SQLITE_STATIC);
      sqlite3_bind_text(para, 3, value, -1, SQLITE_STATIC);
      sqlite3_step(para);
      sqlite3_reset(para);
    }
  }
  sqlite3_finalize(group);
  sqlite3_finalize(para);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Whether `origin` is a group that `key` names.
bool keyNames(const std::string& key, const std::string& origin) {
  if (key == origin) return true;
  for (std::size_t at = key.find(kMarker); at != std::string::npos;
       at = key.find(kMarker, at + 1)) {
    const std::string base = key.substr(0, at);
    const std::string rest = key.substr(at + kMarker.size());
    if (rest.empty() || rest.back() != '/') continue;
    if (base + rest == origin) return true;
  }
  return false;
}

// The store's folder, removed with all in it when the run ends, however it
// ends. A plain exit runs the destructor. libFuzzer leaves on SIGINT and
// SIGTERM through _Exit(), past every destructor and exit handler, so a
// watcher process removes the folder once this process is gone: it holds
// the read end of a pipe whose write end only this process has, and the
// end of the process, by any signal, closes it.
class StoreFolder {
 public:
  ~StoreFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool make() {
    const std::filesystem::path base =
        std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = (base / "yolconfig-cachekey-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    path_ = pattern;
    watch();
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  // The files SQLite may make beside the store, then the folder itself.
  static constexpr const char* kLeftovers[] = {"/settings.db", "/settings.db-wal",
                                               "/settings.db-shm", "/settings.db-journal"};

  void watch() {
    // Built before the fork: the watcher calls only async-signal-safe
    // functions, since this process may have threads.
    std::vector<std::string> files;
    for (const char* leftover : kLeftovers) files.push_back(path_ + leftover);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid != 0) {
      close(ends[0]);
      if (pid < 0) close(ends[1]);
      return;  // the write end stays open until this process ends
    }
    // A ^C or a kill of the process group reaches the watcher too.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    close(ends[1]);
    char byte;
    while (read(ends[0], &byte, 1) != 0 && errno == EINTR) {
    }
    for (const std::string& file : files) unlink(file.c_str());
    rmdir(path_.c_str());
    _exit(0);
  }

  std::string path_;
};

StoreFolder g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!g_folder.make()) return 1;
  const std::string file = g_folder.path() + "/settings.db";
  buildStore(file);
  setenv(oxilsettingsdb::kSettingsDbVariable, file.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string key(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> params;
  const int code = OxilSetting::Setting::instance()->getGroupParams(key, params);
  if (code != oxilsettingscache::kSettingCacheFound) {
    if (!params.empty()) {
      std::fprintf(stderr, "not found, yet the map holds %zu entries\n", params.size());
      std::abort();
    }
    if (code == oxilsettingscache::kSettingCacheUnavailable) std::abort();  // the store is there
    return 0;
  }
  const auto origin = params.find("origin");
  if (origin == params.end() || !keyNames(key, origin->second)) {
    std::fprintf(stderr, "key \"%s\" answered from \"%s\"\n", key.c_str(),
                 origin == params.end() ? "?" : origin->second.c_str());
    std::abort();
  }
  return 0;
}
