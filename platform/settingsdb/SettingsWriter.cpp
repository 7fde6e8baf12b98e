/*
 * Supplies the base behaviour: renewing the change-log epoch does nothing and reports success.
 */
#include "settingsdb/SettingsWriter.h"

#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {

SettingsWriter::~SettingsWriter() = default;

int SettingsWriter::renewChangeLogEpoch() { return kSettingDbOk; }

}  // namespace oxilsettingsdb
