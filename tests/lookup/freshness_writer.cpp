// A writer process for the freshness tests: sets one entry through the
// project's writer, as `oxil-settings set` does, and exits 0 on success.
#include <cstdio>
#include <memory>
#include <string>

#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsWriter.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: freshness_writer STORE PATH NAME VALUE\n");
    return 2;
  }
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  if (oxilsettingsdb::openSettingsWriter(argv[1], false, writer, error) !=
          oxilsettingsdb::kSettingDbOk ||
      writer->setEntry(argv[2], argv[3], argv[4]) != oxilsettingsdb::kSettingDbOk) {
    std::fprintf(stderr, "freshness_writer: %s\n",
                 writer ? writer->lastError().c_str() : error.c_str());
    return 1;
  }
  return 0;
}
