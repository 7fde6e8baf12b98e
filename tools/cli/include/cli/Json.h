#ifndef YOLCONFIG_TOOLS_CLI_JSON_H_
#define YOLCONFIG_TOOLS_CLI_JSON_H_

// JSON output of the project's tools. JSON carries Unicode text only, so
// stored octets are read as UTF-8 and every invalid sequence shows as U+FFFD;
// valid UTF-8 comes out as it went in.

#include <nlohmann/json.hpp>
#include <string>

namespace toolcli {

// `value` as JSON text: `indent` < 0 for one line, otherwise pretty-printed
// with that many blanks per level and a final line end.
std::string jsonText(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_JSON_H_
