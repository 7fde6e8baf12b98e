// One process of the concurrent processes test.
//   store_worker read MIN_ROUNDS STOP_FILE   lists and looks up (OXIL_SETTINGS_DB)
//     until STOP_FILE exists, at least MIN_ROUNDS times and at most 20000;
//     prints "answers N first M second K torn T" and, for a torn one, what it was
//   store_worker write COUNT STOP_FILE WRITER_LOCATION   switches the store
//     between the trees COUNT times, one transaction each, then makes STOP_FILE
// Exit status 0 when every answer was one whole tree, 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "StoreWorker.h"
#include "settingsdb/SettingsWriter.h"
#include "yolconfig/YolConfig.h"

namespace {

std::string listNow(int& result) {
  std::list<ServiceTypeInfo> records;
  result = get_svcinfo(&records);
  std::ostringstream out;
  for (const ServiceTypeInfo& r : records) {
    out << r.svcType << " " << r.svcName << " " << r.svcAgent << " " << r.agentId << " "
        << r.agentHandle << " " << r.moduleId << "\n";
  }
  return out.str();
}

std::string lookUpNow(const std::string& service) {
  std::uint16_t agentId = 0, moduleId = 0;
  const int result = get_svcinfo_new(service.c_str(), &agentId, &moduleId);
  if (result != 0) return "failed " + std::to_string(result);
  return std::to_string(agentId) + " " + std::to_string(moduleId);
}

bool exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

int read(int minRounds, const std::string& stop) {
  long answers = 0, first = 0, second = 0, torn = 0;
  std::string example;
  auto judge = [&](const std::string& got, const std::string& a, const std::string& b) {
    ++answers;
    if (got == a) {
      ++first;
    } else if (got == b) {
      ++second;
    } else if (torn++ == 0) {
      example = got;
    }
  };
  for (int round = 0; round < 20000 && (round < minRounds || !exists(stop)); ++round) {
    int result = 0;
    const std::string listed = listNow(result);
    judge(result == 0 ? listed : "failed " + std::to_string(result), storeworker::listing(false),
          storeworker::listing(true));
    for (const char* service : {"alarm", "billing"}) {
      judge(lookUpNow(service), storeworker::lookup(service, false),
            storeworker::lookup(service, true));
    }
  }
  std::cout << "answers " << answers << " first " << first << " second " << second << " torn "
            << torn << "\n";
  if (torn != 0) std::cout << "torn answer:\n" << example << "\n";
  return torn == 0 ? 0 : 1;
}

std::list<SimGroup> groupsOf(const testsupport::FixtureTree& tree) {
  std::list<SimGroup> groups;
  for (const testsupport::FixtureGroup& g : tree) {
    SimGroup group{"", g.path, {}};
    for (const auto& [name, value] : g.entries) group.params.push_back({name, value});
    groups.push_back(group);
  }
  return groups;
}

int write(int count, const std::string& stop, const std::string& location) {
  std::unique_ptr<OxilSetting::SettingsWriter> writer;
  std::string error;
  int status = 0;
  if (OxilSetting::openSettingsWriter(location, false, writer, error) != 0) {
    std::cout << "cannot open the writer: " << error << "\n";
    status = 1;
  }
  for (int i = 0; status == 0 && i < count; ++i) {
    if (writer->replaceGroups(groupsOf(storeworker::tree(i % 2 == 0))) != 0) {
      std::cout << "write " << i << " failed: " << writer->lastError() << "\n";
      status = 1;
    }
  }
  std::ofstream(stop) << "done\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read" && argc == 4) return read(std::atoi(argv[2]), argv[3]);
  if (mode == "write" && argc == 5) return write(std::atoi(argv[2]), argv[3], argv[4]);
  std::cerr << "usage: store_worker read MIN_ROUNDS STOP_FILE | "
               "write COUNT STOP_FILE WRITER_LOCATION\n";
  return 2;
}
