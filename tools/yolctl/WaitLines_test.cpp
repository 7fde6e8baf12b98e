#include "WaitLines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace yolctl {
namespace {

using namespace std::chrono_literals;

TEST(WaitLinesTest, NamesTheStoreWithoutItsPasswordAndItsBound) {
  const std::string pg = storeWaitLine("host=db.example dbname=s user=u password=secret");
  EXPECT_EQ(pg.find("secret"), std::string::npos) << pg;
  EXPECT_NE(pg.find("OXIL_SETTINGS_PG_TIMEOUT: 10 s"), std::string::npos) << pg;
  EXPECT_EQ(pg.find('\n'), std::string::npos) << pg;
  ::setenv("OXIL_SETTINGS_PG_TIMEOUT", "3", 1);
  const std::string set = storeWaitLine("host=db.example dbname=s");
  ::unsetenv("OXIL_SETTINGS_PG_TIMEOUT");
  EXPECT_NE(set.find("OXIL_SETTINGS_PG_TIMEOUT: 3 s"), std::string::npos) << set;
  const std::string file = storeWaitLine("/tmp/settings.db");
  EXPECT_NE(file.find("OXIL_SETTINGS_DB=/tmp/settings.db"), std::string::npos) << file;
}

TEST(WaitLinesTest, NamesTheBusPeerAndItsBound) {
  const std::string line = busWaitLine("corbaloc::127.0.0.1:9/Yol\nBus", "to answer", 3000ms);
  EXPECT_EQ(
      line,
      "yolctl: waiting for the bus peer at YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:9/Yol\\x0aBus "
      "to answer (at most 3 s)...");
  EXPECT_NE(busWaitLine(nullptr, "x", 250ms).find("(at most 250 ms)"), std::string::npos);
}

}  // namespace
}  // namespace yolctl
