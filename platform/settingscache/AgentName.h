#ifndef OXIL_SETTINGSCACHE_AGENTNAME_H_
#define OXIL_SETTINGSCACHE_AGENTNAME_H_

#include <string_view>

namespace oxilsettingscache {

// The name by which an agent group's path is matched against a service's
// "svcagent", by the same rule as the service listing uses: for a path that
// ends in '/', the component before that '/', provided a '/' stands before
// it ("/" itself gives the empty name); for a path without a final '/', the
// text after its last '/'. False, with `name` untouched, when the path gives
// no name this way (no '/' apart from a final one): such a group serves no
// service. `name` views into `path`.
bool agentNameOf(std::string_view path, std::string_view& name);

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_AGENTNAME_H_
