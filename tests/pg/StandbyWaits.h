#ifndef YOLCONFIG_TESTS_PG_STANDBYWAITS_H_
#define YOLCONFIG_TESTS_PG_STANDBYWAITS_H_

// Waits of the tests on a primary and its streaming standby.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "PgCluster.h"

namespace testsupport {

// Whether `done` came true within `wait`, asked every 20 ms.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether `sql`, run at `conninfo`, answered `want` within 20 s; a server
// that fails it (a database not replayed there yet, one still starting)
// has not.
inline bool answersWithin(const std::string& conninfo, const std::string& sql,
                          const std::string& want) {
  return waitUntil(
      [&] {
        try {
          return PgCluster::exec(conninfo, sql) == want;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(20));
}

// Whether the server at `standby` has replayed database `db`'s version row
// as the primary has it now.
inline bool replayedThere(const PgCluster& cluster, const std::string& db,
                          const std::string& standby) {
  const std::string version = "SELECT version FROM tbl_setting_version";
  return answersWithin(standby, version, PgCluster::exec(cluster.writer(db), version));
}

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_PG_STANDBYWAITS_H_
