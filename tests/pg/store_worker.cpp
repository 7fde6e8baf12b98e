// One process of the concurrent processes test.
//   store_worker read MIN_ROUNDS STOP_FILE   lists and looks up (OXIL_SETTINGS_DB)
//     until STOP_FILE exists, at least MIN_ROUNDS times and at most 20000;
//     prints "answers N first M second K torn T" and, for a torn one, what it was
//   store_worker write COUNT STOP_FILE WRITER_LOCATION   switches the store
//     between the trees COUNT times, one transaction each, then makes STOP_FILE
// Exit status 0 when every answer was one whole tree, 1 otherwise.
//   store_worker host   a long-lived host: reads commands from standard input,
//     one line each, and answers each with one line (see host() below)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  int status = 0;
  if (oxilsettingsdb::openSettingsWriter(location, false, writer, error) != 0) {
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

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "RESULT AGENTID MODULEID" of one lookup.
std::string answerOf(const std::string& service) {
  std::uint16_t agentId = 0, moduleId = 0;
  const int result = get_svcinfo_new(service.c_str(), &agentId, &moduleId);
  return std::to_string(result) + " " + std::to_string(agentId) + " " + std::to_string(moduleId);
}

// In a child of fork(): a few lookups; 0 when each answers `expected`.
[[noreturn]] void childLookups(const std::string& service, const std::string& expected) {
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (answerOf(service) != expected) status = 1;
  }
  std::_Exit(status);
}

// Commands, each answered with one line:
//   lookup NAME               "RESULT AGENTID MODULEID"
//   list                      "RESULT COUNT" and " | type name agent id handle module" each
//   until NAME WANT... SECS   looks up until the answer is WANT ("R A M"): "ok MS" or
//                             "timeout LAST"
//   repeat N NAME             N lookups: "same ANSWER" when all agree, else "differ ..."
//   watch MS NAME             lookups for MS milliseconds, one a millisecond:
//                             "longest MS lookups N same ANSWER" or "... differ ..."
//   pair NAME DELAY_MS        one thread looks up, another DELAY_MS later:
//                             "FIRST_MS FIRST_ANSWER / SECOND_MS SECOND_ANSWER"
//   fork NAME RUNS            RUNS times: fork; the child and the parent look up
//                             three times each: "ok ANSWER" or "failed RUN ..."
int host() {
  // Answers go to the original standard output; what the library itself
  // prints there (the listing's diagnostic line) goes to standard error.
  const int out = dup(1);
  if (out < 0 || dup2(2, 1) != 1) return 1;
  std::ostringstream reply;
  auto send = [&] {
    const std::string text = reply.str();
    reply.str("");
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(out, text.data() + sent, text.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  };
  for (std::string line; std::getline(std::cin, line); send()) {
    std::istringstream in(line);
    std::string command, name;
    in >> command >> name;
    if (command == "lookup") {
      reply << answerOf(name) << "\n";
    } else if (command == "list") {
      std::list<ServiceTypeInfo> records;
      const int result = get_svcinfo(&records);
      reply << result << " " << records.size();
      for (const ServiceTypeInfo& r : records) {
        reply << " | " << r.svcType << " " << r.svcName << " " << r.svcAgent << " " << r.agentId
              << " " << r.agentHandle << " " << r.moduleId;
      }
      reply << "\n";
    } else if (command == "until") {
      std::string result, agent, module;
      double seconds = 0;
      in >> result >> agent >> module >> seconds;
      const std::string want = result + " " + agent + " " + module;
      const Clock::time_point start = Clock::now();
      std::string got = answerOf(name);
      while (got != want && millisecondsSince(start) < seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        got = answerOf(name);
      }
      reply << (got == want ? "ok " + std::to_string(millisecondsSince(start)) : "timeout " + got)
            << "\n";
    } else if (command == "repeat") {
      const long count = std::atol(name.c_str());
      in >> name;
      const std::string first = answerOf(name);
      std::string verdict = "same " + first;
      for (long i = 1; i < count; ++i) {
        const std::string got = answerOf(name);
        if (got != first) {
          verdict = "differ at " + std::to_string(i) + ": " + got + " after " + first;
          break;
        }
      }
      reply << verdict << "\n";
    } else if (command == "watch") {
      const long window = std::atol(name.c_str());
      in >> name;
      const Clock::time_point start = Clock::now();
      long longest = 0, lookups = 0;
      std::string first, verdict;
      while (millisecondsSince(start) < window) {
        const Clock::time_point begin = Clock::now();
        const std::string got = answerOf(name);
        longest = std::max(longest, millisecondsSince(begin));
        if (lookups++ == 0) first = got;
        if (got != first && verdict.empty()) verdict = "differ: " + got + " after " + first;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      reply << "longest " << longest << " lookups " << lookups << " "
            << (verdict.empty() ? "same " + first : verdict) << "\n";
    } else if (command == "pair") {
      long delay = 0;
      in >> delay;
      std::string answers[2];
      long took[2] = {0, 0};
      auto one = [&](int i) {
        const Clock::time_point start = Clock::now();
        answers[i] = answerOf(name);
        took[i] = millisecondsSince(start);
      };
      std::thread first(one, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::thread second(one, 1);
      first.join();
      second.join();
      reply << took[0] << " " << answers[0] << " / " << took[1] << " " << answers[1] << "\n";
    } else if (command == "fork") {
      int runs = 0;
      in >> runs;
      const std::string expected = answerOf(name);
      std::string verdict = "ok " + expected;
      for (int run = 0; run < runs && verdict[0] == 'o'; ++run) {
        const pid_t child = fork();
        if (child == 0) childLookups(name, expected);
        std::string parent;
        for (int i = 0; i < 3; ++i) {
          const std::string got = answerOf(name);
          if (got != expected) parent = got;
        }
        int status = 0;
        const bool waited = child > 0 && waitpid(child, &status, 0) == child;
        if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parent.empty()) {
          verdict = "failed run " + std::to_string(run) + ": child status " +
                    std::to_string(status) + " parent " + (parent.empty() ? "ok" : parent);
        }
      }
      reply << verdict << "\n";
    } else {
      reply << "unknown command " << command << "\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read" && argc == 4) return read(std::atoi(argv[2]), argv[3]);
  if (mode == "write" && argc == 5) return write(std::atoi(argv[2]), argv[3], argv[4]);
  if (mode == "host" && argc == 2) return host();
  std::cerr << "usage: store_worker read MIN_ROUNDS STOP_FILE | "
               "write COUNT STOP_FILE WRITER_LOCATION | host\n";
  return 2;
}
