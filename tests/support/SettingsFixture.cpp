#include "SettingsFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "settingsdb/SettingsStore.h"

namespace testsupport {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "yolconfig-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + text + " in: " + sql);
  }
}

class Connection {
 public:
  explicit Connection(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + file);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void insertTree(sqlite3* db, const FixtureTree& tree) {
  sqlite3_stmt* group = nullptr;
  sqlite3_stmt* para = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tbl_setting_group(name) VALUES(?1)", -1, &group, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO tbl_setting_para(group_id, name, value) VALUES(?1, ?2, ?3)",
                     -1, &para, nullptr);
  for (const FixtureGroup& g : tree) {
    sqlite3_bind_text(group, 1, g.path.data(), static_cast<int>(g.path.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(group) != SQLITE_DONE) throw std::runtime_error("insert group " + g.path);
    sqlite3_reset(group);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    for (const auto& [name, value] : g.entries) {
      sqlite3_bind_int64(para, 1, id);
      sqlite3_bind_text(para, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(para, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(para) != SQLITE_DONE) throw std::runtime_error("insert entry " + name);
      sqlite3_reset(para);
    }
  }
  sqlite3_finalize(group);
  sqlite3_finalize(para);
}

}  // namespace

SettingsFixture::SettingsFixture(const FixtureTree& tree) : file_(dir_.path() + "/settings.db") {
  Connection db(file_);
  run(db.get(), OxilSetting::settingsSchemaSql());
  run(db.get(), "BEGIN");
  insertTree(db.get(), tree);
  run(db.get(), "COMMIT");
}

void SettingsFixture::rewrite(const FixtureTree& tree) {
  Connection db(file_);
  run(db.get(), "BEGIN IMMEDIATE");
  run(db.get(), "DELETE FROM tbl_setting_para; DELETE FROM tbl_setting_group;");
  insertTree(db.get(), tree);
  run(db.get(), "COMMIT");
}

void SettingsFixture::exec(const std::string& sql) {
  Connection db(file_);
  run(db.get(), sql);
}

void SettingsFixture::activate() const {
  setenv(OxilSetting::kSettingsDbVariable, file_.c_str(), 1);
}

FixtureTree sampleTree() {
  return {
      {"/oxil/sac/", {{"svctype", "reserved"}, {"svcagent", "ag1"}}},
      {"/oxil/sac/services/", {{"svctype", "reserved"}, {"svcagent", "ag1"}}},
      {"/oxil/sac/services/alarm/",
       {{"svctype", "alarmsvc"}, {"svcagent", "ag1"}, {"moduleid", "3"}}},
      {"/oxil/sac/services/billing/",
       {{"moduleid", "70000"}, {"svctype", "billsvc"}, {"svcagent", "ag2"}}},
      {"/oxil/sac/services/locale", {{"svctype", "localesvc"}, {"svcagent", "ag1"}}},
      {"/oxil/sac/services/orphan/",
       {{"svctype", "orphansvc"}, {"svcagent", "nobody"}, {"moduleid", "9"}}},
      {"/oxil/sac/services/plain/", {{"svctype", "plainsvc"}, {"svcagent", "ag3"}}},
      {"/oxil/sac/services/noagent/", {{"svctype", "x"}}},
      {"/oxil/node1/sac/svcmgr/", {{"svctype", "reserved"}, {"svcagent", "ag1"}}},
      {"/oxil/node1/sac/trace/",
       {{"svctype", "tracesvc"}, {"svcagent", "ag2"}, {"moduleid", "-5"}}},
      {"/oxil/node1/sac/Trace/", {{"svctype", "casesvc"}, {"svcagent", "AG2"}, {"moduleid", "4"}}},
      {"/oxil/agents/ag1/", {{"agentid", "12"}, {"agenthandle", "7"}}},
      {"/oxil/agents/ag2/", {{"agentid", "21"}, {"agenthandle", "22"}, {"agentid", "23"}}},
      {"/oxil/agents/ag3/", {{"agenthandle", "31"}}},
      {"/oxil/other/", {{"svctype", "notaservice"}, {"svcagent", "ag1"}}},
  };
}

}  // namespace testsupport
