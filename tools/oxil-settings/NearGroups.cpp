#include "NearGroups.h"

#include <algorithm>

namespace oxilsettings {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Without blanks at either end, in lower case (ASCII), and without its
// leading and final '/'.
std::string folded(const std::string& path) {
  std::size_t first = 0, last = path.size();
  while (first < last && isBlank(path[first])) ++first;
  while (last > first && isBlank(path[last - 1])) --last;
  if (first < last && path[first] == '/') ++first;
  if (last > first && path[last - 1] == '/') --last;
  std::string out = path.substr(first, last - first);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One insertion, deletion or replacement turns `a` into `b`, and it is not
// a digit replaced by a digit.
bool oneEditApart(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return false;
  std::size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  if (shorter.size() == longer.size()) {
    if (i == shorter.size()) return false;
    if (isDigit(shorter[i]) && isDigit(longer[i])) return false;
    return shorter.compare(i + 1, std::string::npos, longer, i + 1, std::string::npos) == 0;
  }
  return shorter.compare(i, std::string::npos, longer, i + 1, std::string::npos) == 0;
}

}  // namespace

std::vector<std::string> nearGroups(const std::string& path,
                                    const std::vector<std::string>& existing) {
  if (std::find(existing.begin(), existing.end(), path) != existing.end()) return {};
  const std::string fold = folded(path);
  std::vector<std::string> near;
  for (const std::string& group : existing) {
    const std::string other = folded(group);
    if (other == fold || oneEditApart(other, fold)) near.push_back(group);
  }
  return near;
}

}  // namespace oxilsettings
