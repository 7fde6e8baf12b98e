#ifndef YOLCONFIG_TREERULES_GROUPPATH_H_
#define YOLCONFIG_TREERULES_GROUPPATH_H_

#include <string_view>

namespace yolconfig {

// The name a settings group's path ends in, for the reserved-name test of
// service groups and for matching agent groups.
struct TrailingSegment {
  bool slashFound;        // false: the path holds no '/' before its name
  std::string_view text;  // views into the path passed in
};

// For a path ending in '/': the component before that '/'; slashFound tells
// whether a '/' stands before it ("/" itself counts as found, with an empty
// name). For a path without a final '/': the text after its last '/', or the
// whole path with slashFound false when it holds none.
TrailingSegment trailingSegment(std::string_view path);

// The service name of a group path: its final '/' dropped, then the text
// after the last '/' (all of it when none is left).
std::string_view serviceName(std::string_view path);

}  // namespace yolconfig

#endif  // YOLCONFIG_TREERULES_GROUPPATH_H_
