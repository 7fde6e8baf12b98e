// yolbus-listen: the reference bus peer. A CORBA server on omniORB that
// serves the object "YolBus" and prints each op83031 message it receives.
#include <arpa/inet.h>
#include <netdb.h>
#include <omniORB4/CORBA.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusServant.h"
#include "MessageLine.h"
#include "cli/TerminalText.h"
#include "cli/UsageError.h"

namespace {

// A host name, an IPv4 address or an IPv6 address, bare or in brackets:
// nothing that could change what the ORB's endpoint option says. An IPv6
// address comes back in brackets, as the endpoint option and corbaloc write
// it; nothing when `host` is none of these.
std::optional<std::string> endpointHost(const std::string& host) {
  if (host.empty()) return std::nullopt;
  in6_addr v6;
  if (host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return "[" + host + "]";
  }
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  if (bracketed) {
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
    return host;
  }
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return std::nullopt;
  }
  return host;
}

// omniORB's own log lines (timestamped, several per failure) are kept back;
// the last one explains a failure that no check of ours foresaw.
std::mutex g_logMutex;
std::string g_lastOrbLog;

void keepOrbLog(const char* text) {
  std::string line = text != nullptr ? toolcli::oneLine(text) : "";
  // "omniORB: (0) 2026-12-22 19:43:27.178241: Failed to bind ...": the
  // message without its source, level and time.
  const std::size_t level = line.rfind("omniORB: (", 0) == 0 ? line.find(") ") : std::string::npos;
  const std::size_t time = level != std::string::npos ? line.find(": ", level) : std::string::npos;
  if (time != std::string::npos) line.erase(0, time + 2);
  const std::lock_guard<std::mutex> lock(g_logMutex);
  g_lastOrbLog = std::move(line);
}

std::string lastOrbLog() {
  const std::lock_guard<std::mutex> lock(g_logMutex);
  return g_lastOrbLog;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Why the ORB could not listen on host:port, found by binding it once
// ourselves (the ORB binds with SO_REUSEADDR too); empty when it can be bound.
std::string bindProblem(const std::string& host, int port) {
  const std::string bare =
      host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) return "cannot resolve host " + host + ": " + gai_strerror(resolved);
  const std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return std::string();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  const int error = errno;
  ::close(fd);
  if (bound == 0) return std::string();
  const std::string where = "port " + std::to_string(port) + " on " + host;
  if (error == EADDRINUSE) return where + " is in use";
  if (error == EACCES) return where + " needs privileges (ports below 1024 do)";
  if (error == EADDRNOTAVAIL) return host + " is no address of this machine";
  return "cannot listen on " + where + ": " + std::strerror(error);
}

// Blocks SIGINT and SIGTERM in every thread (the ORB's inherit the mask) and
// shuts the ORB down from a thread of ours when one arrives.
class ShutdownOnSignal {
 public:
  ShutdownOnSignal() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void watch(CORBA::ORB_ptr orb) {
    waiter_ = std::thread([this, orb] {
      int received = 0;
      sigwait(&signals_, &received);
      if (!leaving_) orb->shutdown(false);
    });
  }
  // Normally the waiter has shut the ORB down and ended; when the server
  // leaves on an error instead, wake it without letting it touch the ORB.
  ~ShutdownOnSignal() {
    if (!waiter_.joinable()) return;
    leaving_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> leaving_{false};
  std::thread waiter_;
};

int serve(const std::string& host, int port, bool json) {
  const std::string endpoint = "giop:tcp:" + host + ":" + std::to_string(port);
  // ISO-8859-1 as the native char code set passes every octet of a string
  // through unchanged.
  std::vector<std::string> options = {"yolbus-listen", "-ORBendPoint", endpoint,
                                      "-ORBnativeCharCodeSet", "ISO-8859-1"};
  std::vector<char*> argv;
  for (std::string& o : options) argv.push_back(o.data());
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  const std::string problem = bindProblem(host, port);
  if (!problem.empty()) {
    std::fprintf(stderr, "yolbus-listen: %s\n", problem.c_str());
    return 1;
  }
  omniORB::setLogFunction(keepOrbLog);
  ShutdownOnSignal shutdown;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data());
  yolbuslisten::watchInvokeContexts();
  try {
    CORBA::Object_var poaObject = orb->resolve_initial_references("omniINSPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject);
    PortableServer::Servant_var<yolbuslisten::BusServant> servant =
        new yolbuslisten::BusServant(json);
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId("YolBus");
    poa->activate_object_with_id(id, servant);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    shutdown.watch(orb);
    yolbuslisten::printLine(yolbuslisten::readyLine(
        "corbaloc::" + host + ":" + std::to_string(port) + "/YolBus", json));
    orb->run();
  } catch (const CORBA::Exception& e) {
    const std::string log = lastOrbLog();
    std::fprintf(stderr, "yolbus-listen: cannot serve on %s: %s%s%s\n", endpoint.c_str(), e._name(),
                 log.empty() ? "" : ": ", log.c_str());
    orb->destroy();
    return 1;
  }
  orb->destroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reference bus peer: serves corbaloc::HOST:PORT/YolBus and prints each message"};
  app.name("yolbus-listen");
  app.footer(R"(
Each message is one line on standard output, flushed at once:
  message code=7 text="hello" record=1,0,66,1,0,5,0
text shows printable ASCII as it is and every other octet as \xHH; with
--json the octets are read as UTF-8 (U+FFFD for what is not UTF-8).
record= lists the invocation record the request carried in its service
context, when it carried one.

Exit status: 0 stopped by SIGINT or SIGTERM, 1 cannot listen (one line on
standard error says why), 2 usage error.)");
  toolcli::addVersionFlag(app);
  std::string host = "127.0.0.1";
  int port = 2809;
  bool json = false;
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  // The whole text a number in range: "abc" or "80x" is no port (CLI11's
  // range check would call "abc" a value out of range).
  const CLI::Validator portNumber(
      [](std::string& text) -> std::string {
        int value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error == std::errc() && stop == end && value >= 1 && value <= 65535) return "";
        return "a port is a whole number from 1 to 65535, not '" +
               toolcli::escapedText(text, toolcli::Escape::kUtf8) + "'";
      },
      "1..65535");
  app.add_option("--port", port, "TCP port to listen on")->check(portNumber)->capture_default_str();
  app.add_flag("--json", json, "print JSON lines instead of plain ones");
  bool exitWithParent = false;
  app.add_flag("--exit-with-parent", exitWithParent,
               "end when the process that started this one ends (for test harnesses)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return toolcli::usageError(app, e, argc, argv, 2);
  }
  if (exitWithParent) {
    // A harness that dies without stopping us must not leave us behind; the
    // check after the call covers a parent that ended before it.
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  }
  const std::optional<std::string> listenHost = endpointHost(host);
  if (!listenHost) {
    std::fprintf(stderr,
                 "yolbus-listen: not a host name or address: %s (give a name, an IPv4 address "
                 "or an IPv6 address such as ::1 or [::1])\n",
                 toolcli::escapedText(host, toolcli::Escape::kUtf8).c_str());
    return 2;
  }
  try {
    return serve(*listenHost, port, json);
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "yolbus-listen: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 e._name());
    return 1;
  }
}
