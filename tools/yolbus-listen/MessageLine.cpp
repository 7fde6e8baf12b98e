#include "MessageLine.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "bus/InvokeContext.h"

namespace yolbus {
namespace {

std::uint32_t read32(const std::uint8_t* p, bool little) {
  return little ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                   std::uint32_t{p[3]} << 24)
                : (std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
                   std::uint32_t{p[0]} << 24);
}

std::string latin1ToUtf8(const std::string& octets) {
  std::string out;
  out.reserve(octets.size());
  for (char c : octets) {
    const auto value = static_cast<unsigned char>(c);
    if (value < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xc0 | (value >> 6)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
    }
  }
  return out;
}

std::string recordList(const Record& record) {
  std::string out;
  for (std::int32_t p : record.params) out += std::to_string(p) + ",";
  return out + std::to_string(record.param7);
}

}  // namespace

std::optional<Record> decodeInvokeContext(const std::uint8_t* data, std::size_t size) {
  if (size != YolInvokeContext::kSize || data[0] > 1) return std::nullopt;
  const bool little = data[0] == 1;
  Record record;
  for (std::size_t i = 0; i < record.params.size(); ++i) {
    record.params[i] = static_cast<std::int32_t>(read32(data + 4 + 4 * i, little));
  }
  record.param7 = data[28];
  return record;
}

std::string plainLine(const Message& message) {
  std::string line = "message code=" + std::to_string(message.code) + " text=\"";
  for (char c : message.text) {
    const auto value = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(c);
    } else if (value >= 0x20 && value < 0x7f) {
      line.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
      line += escaped;
    }
  }
  line.push_back('"');
  if (message.record) line += " record=" + recordList(*message.record);
  return line;
}

std::string jsonLine(const Message& message) {
  nlohmann::ordered_json line;
  line["event"] = "message";
  line["code"] = message.code;
  line["text"] = latin1ToUtf8(message.text);
  if (message.record) {
    nlohmann::ordered_json record = nlohmann::ordered_json::array();
    for (std::int32_t p : message.record->params) record.push_back(p);
    record.push_back(message.record->param7);
    line["record"] = record;
  }
  return line.dump();
}

std::string readyLine(const std::string& endpoint, bool json) {
  if (!json) return "ready " + endpoint;
  nlohmann::ordered_json line;
  line["event"] = "ready";
  line["endpoint"] = endpoint;
  return line.dump();
}

}  // namespace yolbus
