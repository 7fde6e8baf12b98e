/*
 * Builds the listener's output lines and decodes the invocation record that some of them show.
 * decodeInvokeContext turns the raw context data into a Record, which travels in a Message to
 * plainLine or jsonLine; both leave the record out when there is none. The functions return text
 * without a line end and keep no state between calls.
 */
#include "MessageLine.h"

#include "bus/InvokeContext.h"
#include "cli/Json.h"
#include "cli/TerminalText.h"

namespace yolbuslisten {
namespace {

// The bytes are widened to 32 bits before shifting, so a high byte of 0x80 or more does not
// overflow an int at << 24.
std::uint32_t read32(const std::uint8_t* p, bool little) {
  return little ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                   std::uint32_t{p[3]} << 24)
                : (std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
                   std::uint32_t{p[0]} << 24);
}

std::string recordList(const Record& record) {
  std::string out;
  for (std::int32_t p : record.params) out += std::to_string(p) + ",";
  return out + std::to_string(record.param7);
}

}  // namespace

std::optional<Record> decodeInvokeContext(const std::uint8_t* data, std::size_t size) {
  // The size is tested first, so data[0] is not read from empty data.
  if (size != oxilbus::invokecontext::kSize || data[0] > 1) return std::nullopt;
  const bool little = data[0] == 1;
  Record record;
  for (std::size_t i = 0; i < record.params.size(); ++i) {
    // Parameter i starts at byte 4 + 4 * i, so the six fill bytes 4 to 27. The unsigned result
    // 0xfffffffe becomes -2 in the cast.
    record.params[i] = static_cast<std::int32_t>(read32(data + 4 + 4 * i, little));
  }
  record.param7 = data[28];
  return record;
}

std::string plainLine(const Message& message) {
  std::string line = "message code=" + std::to_string(message.code) + " text=\"" +
                     toolcli::escapedText(message.text, toolcli::Escape::kAsciiQuoted) + "\"";
  if (message.record) line += " record=" + recordList(*message.record);
  return line;
}

std::string jsonLine(const Message& message) {
  // ordered_json keeps the keys in the order they are added; the plain json type would sort them.
  nlohmann::ordered_json line;
  line["event"] = "message";
  line["code"] = message.code;
  line["text"] = message.text;
  if (message.record) {
    nlohmann::ordered_json record = nlohmann::ordered_json::array();
    for (std::int32_t p : message.record->params) record.push_back(p);
    record.push_back(message.record->param7);
    line["record"] = record;
  }
  return toolcli::jsonText(line);
}

std::string readyLine(const std::string& endpoint, bool json) {
  if (!json) return "ready " + endpoint;
  nlohmann::ordered_json line;
  line["event"] = "ready";
  line["endpoint"] = endpoint;
  return toolcli::jsonText(line);
}

std::string unknownObjectLine(const std::string& key, const std::string& operation,
                              const std::string& peer) {
  const auto shown = [](const std::string& text) {
    return toolcli::escapedText(text, toolcli::Escape::kAsciiQuoted);
  };
  // An empty operation stands for a LocateRequest, which names none.
  return "yolbus-listen: no object with key \"" + shown(key) + "\" here (" +
         (operation.empty() ? std::string("a LocateRequest") : shown(operation)) + " from " +
         shown(peer) + ")";
}

}  // namespace yolbuslisten
