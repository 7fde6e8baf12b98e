#ifndef YOLCONFIG_TESTS_SUPPORT_IGNOREDROWS_H_
#define YOLCONFIG_TESTS_SUPPORT_IGNOREDROWS_H_

// A row sink that takes every row and keeps none: for loads that a test
// makes only for their result or their timing.

#include <cstdint>
#include <string_view>

#include "settingsdb/SettingsStore.h"

namespace testsupport {

struct IgnoredRows final : oxilsettingsdb::StoreRowSink {
  bool group(std::int64_t, std::string_view) override { return true; }
  bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
    return true;
  }
  bool changed(std::int64_t) override { return true; }
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_IGNOREDROWS_H_
