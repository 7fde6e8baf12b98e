// Differential: random settings trees go through the real listing code (on a
// link-time fake of the settings database) and through a small reference
// model written straight from the listing's rules; the results must match.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeSettingDb.h"
#include "config/ServiceTypeScan.h"
#include "yolconfig/YolConfig.h"

namespace {

// ---- the reference model ----

// atoi's 16-bit result: only the last 16 digits matter, as 10^16 is a
// multiple of 2^16.
std::uint16_t modelNumber(const std::string& text) {
  // Reads as atoi would: leading blanks, at most one sign, then digits up to the first other
  // character. "12abc" gives 12, and text without digits gives 0.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  // Sixteen digits always fit an unsigned long long, so strtoull cannot saturate.
  // "99999999999999999999" keeps sixteen nines, which is 65535 modulo 65536.
  if (digits.size() > 16) digits = digits.substr(digits.size() - 16);
  unsigned long long v = digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
  v %= 65536;
  // Two's complement in 16 bits: "-5" gives 65531. The outer modulo keeps a remainder of 0 at 0
  // instead of 65536.
  if (negative) v = (65536 - v) % 65536;
  return static_cast<std::uint16_t>(v);
}

// The name a path ends in, and whether a '/' stands before it.
bool modelSegment(std::string path, std::string& segment) {
  if (path.empty()) {
    segment.clear();
    return false;
  }
  // Handled before the trailing slash is dropped, since "/" would otherwise become empty and be
  // reported as having no slash before its name.
  if (path == "/") {
    segment.clear();
    return true;
  }
  // Only one trailing slash goes, so "a//" still ends in an empty component, while "a/" becomes
  // "a" and reports no slash.
  if (path.back() == '/') path.pop_back();
  const auto k = path.find_last_of('/');
  segment = k == std::string::npos ? path : path.substr(k + 1);
  return k != std::string::npos;
}

std::string modelName(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  const auto k = path.find_last_of('/');
  return k == std::string::npos ? path : path.substr(k + 1);
}

// Appends the service records first, then joins the agents into the whole vector, so records that
// were there before the call also take ids and handles.
void modelList(const std::list<SimGroup>& services, const std::list<SimGroup>& agents,
               std::vector<ServiceTypeInfo>& records) {
  for (const SimGroup& g : services) {
    std::string segment;
    modelSegment(g.groupPath, segment);
    if (segment == "svcmgr" || segment == "sac" || segment == "services" || segment == "locale")
      continue;
    if (g.groupPath.empty()) continue;
    // The default module holds only while no "moduleid" entry exists; an entry with an empty value
    // replaces it and yields 0. Of repeated names the last one wins.
    std::string module = "1", type, agent;
    for (const SimPara& p : g.params) {
      if (p.name == "moduleid") module = p.value;
      if (p.name == "svctype") type = p.value;
      if (p.name == "svcagent") agent = p.value;
    }
    const std::string name = modelName(g.groupPath);
    if (type.empty() || agent.empty() || name.empty()) continue;
    records.push_back(ServiceTypeInfo{0, 0, modelNumber(module), type, name, agent});
  }
  for (const SimGroup& g : agents) {
    std::string segment;
    // An agent path needs a slash before its last component: "/ag1" takes part, "ag1/" does not.
    if (!modelSegment(g.groupPath, segment)) continue;
    // Starts at zero for each group, so a later group with the same name overwrites both numbers,
    // even with zeros when it lacks the entries.
    std::uint16_t id = 0, handle = 0;
    for (const SimPara& p : g.params) {
      if (p.name == "agentid") id = modelNumber(p.value);
      if (p.name == "agenthandle") handle = modelNumber(p.value);
    }
    for (ServiceTypeInfo& r : records) {
      if (r.svcAgent == segment) {
        r.agentId = id;
        r.agentHandle = handle;
      }
    }
  }
}

// ---- input decoding ----

const char* const kComponents[] = {"oxil",  "sac", "services", "svcmgr", "locale", "local",
                                   "node1", "ag1", "ag",       "a",      "",       "Sac"};
const char* const kNames[] = {"moduleid",    "svctype", "svcagent",  "agentid",
                              "agenthandle", "SvcType", "moduleid ", "x"};
// The words that are also path components let a "svcagent" value meet an agent group; the numbers
// cover blanks, signs, trailing letters and values beyond 16 and 64 bits.
const char* const kValues[] = {
    "",    "12", "12abc", "  7", "-5", "65536", "99999999999999999999", "-2147483649",
    "ag1", "ag", "a",     "+3",  "x"};

std::string pick(FuzzedDataProvider& in, const char* const* table, std::size_t n) {
  // About one draw in eight is free text instead of a table entry. Once the input is used up the
  // range yields 0, so the result is an empty string.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(12);
  return table[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
}

std::string path(FuzzedDataProvider& in) {
  // Empty components and the two optional slashes also produce paths such as "", "/" and "//",
  // which reach the edge cases of modelSegment.
  std::string p = in.ConsumeBool() ? "/" : "";
  const int parts = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < parts; ++i) {
    if (i > 0) p += '/';
    p += pick(in, kComponents, std::size(kComponents));
  }
  if (in.ConsumeBool()) p += '/';
  return p;
}

std::list<SimGroup> groups(FuzzedDataProvider& in) {
  std::list<SimGroup> out;
  const int count = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < count; ++i) {
    SimGroup g{std::to_string(i), path(in), {}};
    const int entries = in.ConsumeIntegralInRange<int>(0, 6);
    for (int e = 0; e < entries; ++e) {
      std::string name = pick(in, kNames, std::size(kNames));
      g.params.push_back(SimPara{std::move(name), pick(in, kValues, std::size(kValues))});
    }
    out.push_back(std::move(g));
  }
  return out;
}

bool same(const ServiceTypeInfo& a, const ServiceTypeInfo& b) {
  return a.agentId == b.agentId && a.agentHandle == b.agentHandle && a.moduleId == b.moduleId &&
         a.svcType == b.svcType && a.svcName == b.svcName && a.svcAgent == b.svcAgent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<ServiceTypeInfo> callerRecords;
  const int callers = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < callers; ++i) {
    // The nonzero 7 and 8 show whether the join overwrote a caller's record or left it alone; only
    // the agent name varies.
    callerRecords.push_back(
        ServiceTypeInfo{7, 8, 9, "t", "n", pick(in, kValues, std::size(kValues))});
  }
  const std::list<SimGroup> services = groups(in);
  const std::list<SimGroup> agents = groups(in);

  // The fake's state outlives one run, so it is cleared before this input's answers are set,
  // services ahead of agents.
  fakes::resetSettingDb();
  fakes::settingDb().answers = {{0, services}, {0, agents}};
  std::list<ServiceTypeInfo> got(callerRecords.begin(), callerRecords.end());
  if (yolconfig::scanServiceTypes(got) != 0) std::abort();

  std::vector<ServiceTypeInfo> want = callerRecords;
  modelList(services, agents, want);

  bool equal = got.size() == want.size();
  auto it = got.begin();
  // The size check comes first, so `it` cannot run past the end. Order counts as well as content.
  for (std::size_t i = 0; equal && i < want.size(); ++i, ++it) equal = same(*it, want[i]);
  if (!equal) {
    std::fprintf(stderr, "listing differs from the model: %zu records, model %zu\n", got.size(),
                 want.size());
    std::abort();
  }
  return 0;
}
