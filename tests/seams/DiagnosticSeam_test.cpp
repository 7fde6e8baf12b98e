// The line the library writes when the store cannot be opened is the one
// yolctl reads the settings library's code from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <list>
#include <string>

#include "CoutCapture.h"
#include "FailureReason.h"
#include "config/ServiceTypeScan.h"
#include "settingsdb/SettingDbCodes.h"
#include "yolconfig/YolConfig.h"

namespace {

TEST(DiagnosticSeamTest, YolctlReadsTheCodeOfTheLibrarysLine) {
  for (int code : {1, 3, 7, 42, -2}) {
    const std::string line = yolconfig::kInitFailureText + std::to_string(code) + "\n";
    EXPECT_EQ(yolctl::listingInitCode("before\n" + line + "after\n"), code) << line;
    EXPECT_EQ(yolctl::withoutListingDiagnostic("before\n" + line + "after\n"), "before\nafter\n")
        << line;
  }
}

TEST(DiagnosticSeamTest, YolctlReadsWhatTheBuiltLibraryWrites) {
  unsetenv("OXIL_SETTINGS_DB");
  std::list<ServiceTypeInfo> records;
  testsupport::CoutCapture capture;
  ASSERT_EQ(get_svcinfo(&records), -1);
  EXPECT_EQ(yolctl::listingInitCode(capture.text()), oxilsettingsdb::kSettingDbNotConfigured)
      << capture.text();
}

}  // namespace
