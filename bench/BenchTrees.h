/*
 * Builds the same tree for the same size on each call, so expected values can be computed from a
 * service's index alone. The small helpers are the single source of those values: makeTree writes
 * them into the groups, and callers can use them to predict a listing.
 */
#ifndef YOLCONFIG_BENCH_BENCHTREES_H_
#define YOLCONFIG_BENCH_BENCHTREES_H_

// Settings trees of a given size for the benchmarks: N services under
// /oxil/sac/services/, served round-robin by N/10 agents.

#include <list>
#include <string>
#include <vector>

#include "settingsdb/SimGroup.h"

namespace bench {

struct Tree {
  std::list<SimGroup> services;
  std::list<SimGroup> agents;
};

inline std::string serviceName(int i) { return "svc" + std::to_string(i); }
inline std::string agentName(int i) { return "ag" + std::to_string(i); }
inline std::string serviceType(int i) { return "type" + std::to_string(i % 13); }
inline int moduleOf(int i) { return i % 97; }
// At least one, so that i % agents never divides by zero: 5 services give 1 agent, 10,000 give
// 1,000.
inline int agentCount(int services) { return services / 10 > 0 ? services / 10 : 1; }

inline Tree makeTree(int services) {
  Tree tree;
  const int agents = agentCount(services);
  // Ids run on from services to agents: 20 services take 1 to 20, their 2 agents 21 and 22.
  int id = 0;
  for (int i = 0; i < services; ++i) {
    tree.services.push_back(SimGroup{std::to_string(++id),
                                     "/oxil/sac/services/" + serviceName(i) + "/",
                                     {{"moduleid", std::to_string(moduleOf(i))},
                                      {"svctype", serviceType(i)},
                                      {"svcagent", agentName(i % agents)}}});
  }
  for (int i = 0; i < agents; ++i) {
    tree.agents.push_back(
        SimGroup{std::to_string(++id),
                 "/oxil/agents/" + agentName(i) + "/",
                 {{"agentid", std::to_string(i)}, {"agenthandle", std::to_string(1000 + i)}}});
  }
  return tree;
}

}  // namespace bench

#endif  // YOLCONFIG_BENCH_BENCHTREES_H_
