#ifndef YOLCONFIG_TOOLS_CLI_NEARESTNAME_H_
#define YOLCONFIG_TOOLS_CLI_NEARESTNAME_H_

// Which known name a mistyped one most likely meant, for "did you mean".

#include <string>
#include <vector>

#include "textdistance/EditDistance.h"

namespace toolcli {

// Levenshtein distance: insertions, deletions and substitutions of bytes.
using textdistance::editDistance;

// The name of `names` nearest to `word`: within two typing errors, and
// fewer errors than `word` has bytes (so that "x" suggests nothing); the
// first of equally near ones. Empty when none is near, or when `word` is
// itself one of `names`.
std::string nearestName(const std::string& word, const std::vector<std::string>& names);

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_NEARESTNAME_H_
