/*
 * Starts the listener program as a child process and turns its standard output into a queue of
 * lines that tests can wait on. The constructor connects the child's output to a pipe, starts a
 * reader thread on the other end and takes the first line to decide readiness. The reader and the
 * callers share the queue, the counter and the flags under one mutex, with a condition variable
 * announcing new lines and the end of output. Stopping reaps the child before it joins the reader,
 * since the reader ends only when the pipe does.
 */
#include "ListenerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace bustest {

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // The port in the address is still 0, so bind lets the kernel pick a free one and getsockname
  // reads back which. A result of 0 means that a step failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

ListenerProcess::ListenerProcess(std::uint16_t port, bool json) : port_(port) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output does not carry the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> args = {YOLBUS_LISTEN_FILE,   "--host",
                                   "127.0.0.1",          "--port",
                                   std::to_string(port), "--exit-with-parent"};
  if (json) args.push_back("--json");
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must be complete by now and stay
  // unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, YOLBUS_LISTEN_FILE, &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  // The parent gives up its write end, otherwise the reader would never see end of file after the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  const int output = pipeFds[0];
  if (pid_ < 0) {
    ::close(output);
    return;
  }
  reader_ = std::thread([this, output] { readOutput(output); });
  const std::optional<std::string> first = nextLine(std::chrono::seconds(10));
  // nextLine has already taken the ready line off the queue, so a test's first nextLine call
  // returns what follows it.
  ready_ = first && (json ? first->find("\"event\":\"ready\"") != std::string::npos
                          : first->rfind("ready ", 0) == 0);
}

ListenerProcess::~ListenerProcess() { stop(); }

void ListenerProcess::discardLines() {
  const std::lock_guard<std::mutex> lock(mutex_);
  discarding_ = true;
  lines_.clear();
}

std::size_t ListenerProcess::linesSeen() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return linesSeen_;
}

std::string ListenerProcess::endpoint() const {
  return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/YolBus";
}

void ListenerProcess::readOutput(int fd) {
  std::string partial;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(chunk, static_cast<std::size_t>(n));
    // Whole lines are taken from the front in one step per read, so that a
    // listener printing fast is never held up by this reader.
    std::size_t start = 0;
    std::size_t end;
    const std::lock_guard<std::mutex> lock(mutex_);
    // With "ab\ncd" in partial, "ab" is queued, start becomes 3 and "cd" stays for the next read
    // to complete.
    while ((end = partial.find('\n', start)) != std::string::npos) {
      ++linesSeen_;
      if (!discarding_) lines_.push_back(partial.substr(start, end - start));
      start = end + 1;
    }
    partial.erase(0, start);
    changed_.notify_all();
  }
  ::close(fd);
  const std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> ListenerProcess::nextLine(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Lines queued before the output ended are still handed out; once the queue is empty, ended_
  // makes the call return at once instead of waiting.
  if (!changed_.wait_for(lock, wait, [this] { return !lines_.empty() || ended_; })) {
    return std::nullopt;
  }
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void ListenerProcess::stop() {
  // Covers a failed start and a second call, such as the destructor's after an explicit stop.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // A listener that does not end within 5 s is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  pid_ = -1;
  // The listener's end closed its output, so the reader has ended too.
  if (reader_.joinable()) reader_.join();
}

int runListener(const std::vector<std::string>& args) {
  std::vector<std::string> all = {YOLBUS_LISTEN_FILE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, YOLBUS_LISTEN_FILE, nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status, so it gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bustest
