#ifndef YOLCONFIG_TESTS_PG_HOSTPROCESS_H_
#define YOLCONFIG_TESTS_PG_HOSTPROCESS_H_

// A long-lived host process for tests: store_worker's host mode, with its
// own environment, driven one command line at a time (see store_worker.cpp).
// An answer that does not come within its wait fails the test instead of
// hanging it; the process is ended on destruction.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class HostProcess {
 public:
  // `env` is added to (or replaces in) this process's environment.
  HostProcess(const std::string& worker, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const char* equals = std::strchr(*e, '=');
      if (equals != nullptr)
        all[std::string(*e, static_cast<std::size_t>(equals - *e))] = equals + 1;
    }
    for (const auto& [key, value] : env) all[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : all) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string mode = "host";
    char* argv[] = {const_cast<char*>(worker.c_str()), mode.data(), nullptr};
    if (posix_spawn(&pid_, worker.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << worker;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }

  ~HostProcess() {
    if (toHost_ >= 0) ::close(toHost_);
    if (pid_ > 0) {
      // End of input ends it; one that hangs is killed.
      for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
      if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
    if (fromHost_ >= 0) ::close(fromHost_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command and gives its answer line ("<no answer>" when none
  // came within `wait`).
  std::string ask(const std::string& command,
                  std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const std::string line = command + "\n";
    if (::write(toHost_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return "<cannot send>";
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd entry{fromHost_, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return "<no answer>";
      char chunk[4096];
      const ssize_t got = ::read(fromHost_, chunk, sizeof chunk);
      if (got <= 0) return "<no answer>";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
  std::string buffer_;
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_PG_HOSTPROCESS_H_
