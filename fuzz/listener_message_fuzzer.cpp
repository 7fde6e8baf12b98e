// The reference listener's own handling of what a request brings: the
// invocation context is decoded from any bytes, and any code and text become
// output lines that give back exactly what arrived (JSON octets as
// ISO-8859-1 characters; the plain line's escapes).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "MessageLine.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The text of a plain line, its escapes undone.
std::string unescapePlain(const std::string& line) {
  const std::size_t open = line.find(" text=\"");
  if (open == std::string::npos) fail("plain line without text");
  std::string out;
  for (std::size_t i = open + 7; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= line.size()) fail("escape at the end");
    if (line[i] == 'x') {
      if (i + 2 >= line.size()) fail("short \\x escape");
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += line[i];
    }
  }
  fail("unterminated text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  yolbus::Message message;
  message.code = in.ConsumeIntegral<std::int32_t>();
  message.text = in.ConsumeRandomLengthString(256);
  const std::vector<std::uint8_t> context = in.ConsumeRemainingBytes<std::uint8_t>();
  message.record = yolbus::decodeInvokeContext(context.data(), context.size());

  const nlohmann::json json = nlohmann::json::parse(yolbus::jsonLine(message));
  if (json.at("code").get<std::int32_t>() != message.code) fail("JSON code differs");
  const std::string& utf8 = json.at("text").get_ref<const std::string&>();
  std::string octets;
  for (std::size_t i = 0; i < utf8.size();) {
    // UTF-8 of U+0000..U+00FF: one octet below 0x80, else two.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      octets += static_cast<char>(c);
      i += 1;
    } else if ((c & 0xFE) == 0xC2 && i + 1 < utf8.size()) {
      octets += static_cast<char>(((c & 0x03) << 6) | (utf8[i + 1] & 0x3F));
      i += 2;
    } else {
      fail("JSON text holds a character beyond U+00FF");
    }
  }
  if (octets != message.text) fail("JSON text differs");
  if (json.contains("record") != message.record.has_value()) fail("JSON record differs");

  const std::string plain = yolbus::plainLine(message);
  if (unescapePlain(plain) != message.text) fail("plain text differs");
  return 0;
}
