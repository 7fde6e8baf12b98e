/*
 * Builds two settings trees with the same four group paths but different agents, ids, handles and
 * modules, and spells out the answers expected from each, so that an answer mixing the two matches
 * neither.
 */
#include "StoreWorker.h"

namespace storeworker {

testsupport::FixtureTree tree(bool second) {
  const std::string s = "/oxil/sac/services/";
  if (!second) {
    return {{s + "alarm/", {{"svctype", "alarmsvc"}, {"svcagent", "ag1"}, {"moduleid", "3"}}},
            {s + "billing/", {{"svctype", "billsvc"}, {"svcagent", "ag2"}, {"moduleid", "5"}}},
            {"/oxil/agents/ag1/", {{"agentid", "11"}, {"agenthandle", "1"}}},
            {"/oxil/agents/ag2/", {{"agentid", "12"}, {"agenthandle", "2"}}}};
  }
  // The services swap agents here: alarm goes through ag2 to agentid 22 and has moduleid 4, hence
  // "22 4" in lookup().
  return {{s + "alarm/", {{"svctype", "alarmsvc"}, {"svcagent", "ag2"}, {"moduleid", "4"}}},
          {s + "billing/", {{"svctype", "billsvc"}, {"svcagent", "ag1"}, {"moduleid", "6"}}},
          {"/oxil/agents/ag1/", {{"agentid", "21"}, {"agenthandle", "3"}}},
          {"/oxil/agents/ag2/", {{"agentid", "22"}, {"agenthandle", "4"}}}};
}

std::string listing(bool second) {
  return second ? "alarmsvc alarm ag2 22 4 4\nbillsvc billing ag1 21 3 6\n"
                : "alarmsvc alarm ag1 11 1 3\nbillsvc billing ag2 12 2 5\n";
}

std::string lookup(const std::string& service, bool second) {
  if (service == "alarm") return second ? "22 4" : "11 3";
  // Every name other than "alarm" gets billing's answer.
  return second ? "21 6" : "12 5";
}

}  // namespace storeworker
