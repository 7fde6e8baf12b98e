// The settings file: whatever parses, written back and parsed again, gives
// the same groups, and writing those gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>

#include "SettingsFile.h"

namespace {

// Groups and entries are compared in order, so a reordering counts as a difference. The size
// checks let `j` and `q` advance without end checks of their own.
bool same(const std::list<SimGroup>& a, const std::list<SimGroup>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->groupPath != j->groupPath || i->params.size() != j->params.size()) return false;
    for (auto p = i->params.begin(), q = j->params.begin(); p != i->params.end(); ++p, ++q) {
      if (p->name != q->name || p->value != q->value) return false;
    }
  }
  return true;
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::list<SimGroup> groups;
  oxilsettings::SettingsFileError error;
  // Refusing the input is a valid outcome, but it must leave the list empty and give both a
  // nonzero line and a message.
  if (!oxilsettings::parseSettingsFile(text, groups, error)) {
    if (!groups.empty()) fail("a failed parse left groups", text);
    if (error.line == 0 || error.message.empty()) fail("a failed parse says nothing", text);
    return 0;
  }
  const std::string written = oxilsettings::formatSettingsFile(groups);
  std::list<SimGroup> again;
  if (!oxilsettings::parseSettingsFile(written, again, error)) {
    // The temporary string lives until the full expression ends, and fail() does not return, so
    // the pointer stays valid while it is printed.
    fail(("written text refused at line " + std::to_string(error.line) + ": " + error.message)
             .c_str(),
         written);
  }
  if (!same(groups, again)) fail("written text reads otherwise", written);
  // Compared with the first written text, not with the input, which may spell the same groups
  // differently.
  if (oxilsettings::formatSettingsFile(again) != written) fail("writing is not stable", written);
  return 0;
}
