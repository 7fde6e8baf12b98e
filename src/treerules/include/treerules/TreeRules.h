#ifndef YOLCONFIG_TREERULES_TREERULES_H_
#define YOLCONFIG_TREERULES_TREERULES_H_

// Which groups of the settings tree are services: the names that never are,
// the groups the listing's criteria select (the criteria themselves go to
// the settings database as SQL, config/ServiceTypeScan.h; this reads them in
// code for those that look at the groups themselves, as yolctl does to
// explain an answer), and the names a lookup can carry. The settings cache,
// a separate library, keeps its own copy of the rules it shares with these.

#include <string_view>

namespace yolconfig {

// The group under which a lookup finds a service: NAME "/" below it.
inline constexpr char kLookupServicesPath[] = "/oxil/sac/services/";

// Whether a service name (a group path's serviceName()) is one of the
// names that are never services: "svcmgr", "sac", "services", "locale".
// Frozen: those values, relied on by the platform's callers and their
// settings trees; the C++ name is ours.
bool isReservedName(std::string_view name);

// Whether the listing's service criteria select a group of this path, as
// their two LIKE patterns read with '%' for any text, case as given:
// "/oxil/" X "/sac/" Y "/", or anything starting "/oxil/sac/services/".
bool isServicePath(std::string_view path);

// Whether the settings cache can take `name` into a lookup key: not empty,
// and holding no '/', "&&&" or "@@@".
bool isLookupName(std::string_view name);

}  // namespace yolconfig

#endif  // YOLCONFIG_TREERULES_TREERULES_H_
