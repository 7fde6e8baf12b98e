#ifndef YOLCTL_STOREREADING_H_
#define YOLCTL_STOREREADING_H_

// What yolctl reads from the settings store itself, through the settings
// library, to explain an answer of libyolconfig: why a lookup found nothing,
// and which group each listed service comes from.

#include <list>
#include <string>
#include <vector>

#include "settingsdb/SettingsStore.h"
#include "settingsdb/SimGroup.h"
#include "yolconfig/YolConfig.h"

namespace yolctl {

// The store's own reason for failing to open `location`, or "" when it opens
// (it may have recovered since the library tried).
std::string storeOpenReason(const std::string& location);

// Whether the settings cache can take `name` into a lookup key at all.
bool isLookupName(const std::string& name);

// "no agent id and module id for service NAME: ", which every reason below
// starts with.
std::string lookupFailureHead(const std::string& name);

// Why get_svcinfo_new(name) found nothing, read from the store as the
// settings cache reads it: no store set, the store cannot be opened or is no
// settings store (with its reason), a name no lookup can take, no service
// group (and the nearest service name there is), no svcagent, no agent
// group of that name, or an agent group without "agentid". `store` is
// OXIL_SETTINGS_DB (null when unset); `opened`, when not null, is a
// connection to it to read through instead of opening one.
std::string lookupFailureReason(const std::string& name, const char* store,
                                oxilsettingsdb::SettingsStore* opened = nullptr);

// The same from groups already read (store order), for tests.
std::string lookupFailureFromGroups(const std::string& name, const std::string& shownStore,
                                    const std::list<SimGroup>& groups);

// The group path of each record, in order, matched against `groups` (store
// order) by the listing's rules; "" where no group matches.
std::vector<std::string> serviceGroupPaths(const std::list<ServiceTypeInfo>& records,
                                           const std::list<SimGroup>& groups);

// The last '/'-separated name of a path, as a service's "svcagent" names an
// agent group (the settings cache's rule): "x" for "/a/x/" and "/a/x"; false
// for a path without a '/' but a final one.
bool agentNameOf(const std::string& path, std::string& name);

}  // namespace yolctl

#endif  // YOLCTL_STOREREADING_H_
