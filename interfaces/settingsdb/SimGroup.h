#ifndef OXIL_SETTINGSDB_SIMGROUP_H_
#define OXIL_SETTINGSDB_SIMGROUP_H_

#include <list>
#include <string>

// One parameter entry of a settings group. Numbers are decimal text.
// Frozen: the name, relied on by the platform's callers.
struct SimPara {
  std::string name;
  std::string value;
};

// One group of the settings tree with its entries, as a query delivers it.
// Plain values: whoever declares the list owns them.
// Frozen: the name, relied on by the platform's callers.
struct SimGroup {
  std::string groupId;    // the database library's own id of the group; callers need not read it
  std::string groupPath;  // '/'-separated path, normally with a final '/'
  std::list<SimPara> params;  // in the order the library delivers them
};

#endif  // OXIL_SETTINGSDB_SIMGROUP_H_
