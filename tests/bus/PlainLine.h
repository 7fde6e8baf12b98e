#ifndef YOLCONFIG_TESTS_BUS_PLAINLINE_H_
#define YOLCONFIG_TESTS_BUS_PLAINLINE_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace bustest {

// One message as yolbus-listen's plain output shows it:
//   message code=N text="..." record=a,b,c,d,e,f,g
// The text keeps printable ASCII as it is, writes '\' and '"' with a
// backslash before them and every other octet as \xHH, so the octets that
// arrived come back exactly.
struct PlainMessage {
  int code = 0;
  std::string text;
  std::string record;  // "a,b,c,d,e,f,g", empty when the line has none
};

inline std::optional<PlainMessage> parsePlainMessage(const std::string& line) {
  static const std::string kStart = "message code=";
  if (line.rfind(kStart, 0) != 0) return std::nullopt;
  PlainMessage message;
  std::size_t i = kStart.size();
  const std::size_t space = line.find(" text=\"", i);
  if (space == std::string::npos) return std::nullopt;
  message.code = std::atoi(line.substr(i, space - i).c_str());
  for (i = space + 7; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      message.text.push_back(line[i]);
    } else if (i + 1 < line.size() && line[i + 1] != 'x') {
      message.text.push_back(line[++i]);
    } else if (i + 3 < line.size()) {
      message.text.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  if (i >= line.size()) return std::nullopt;
  static const std::string kRecord = " record=";
  if (line.compare(i + 1, kRecord.size(), kRecord) == 0) {
    message.record = line.substr(i + 1 + kRecord.size());
  }
  return message;
}

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_PLAINLINE_H_
