// scale_host: one host process of the scale run, on the public header alone.
// It looks services up at a set rate, posts a message every so often and
// writes what it saw to standard output, one record per line:
//   r PHASE RSS_KB ANON_KB HWM_KB     resident memory (start, warm, trimmed, end)
//   s T_NS VALUE                      the probe's moduleid changed to VALUE
//   b BUCKET_MS OK FAILED MAX_US      lookups that returned in one 100 ms bucket (wall
//                                     clock), and the longest of them
//   m T_NS SEQ DURATION_US            message SEQ handed to ts_yolMsg
//   l T_NS                            a listing run at the start of a failure streak,
//   L RC                              its result; the library's diagnostic line may
//                                     come between the two
//   e LOOKUPS FAILED MESSAGES LATE    the end, with totals and iterations run late
// Times are CLOCK_REALTIME, so that they compare with the other processes'.
// The loop ends at --until (wall clock), on SIGTERM, or when the process
// that started it ends; it runs at most --max-iterations times.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "yolconfig/YolConfig.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onTerm(int) { stopRequested = 1; }

struct Options {
  int id = 0;
  std::int64_t untilNs = 0;
  long periodMs = 20;
  long burst = 4;                // lookups per iteration, the probe's included
  long services = 0;             // svc0 .. svc<services-1>
  long messageEveryMs = 500;     // 0: no messages
  long maxIterations = 1000000;  // a bound whatever the clock does
  std::string probe = "scaleprobe";
  std::string prefix = "svc";
};

std::int64_t nowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Value of a "Name:   123 kB" line of /proc/self/status, 0 when missing.
long statusKb(const std::string& status, const char* name) {
  const std::size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

std::string readFile(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

// RSS and its peak from the status file; the anonymous part from
// smaps_rollup, which walks the page tables (the status file's split
// counters may lag by many pages).
void printMemory(const char* phase) {
  const std::string status = readFile("/proc/self/status");
  const std::string rollup = readFile("/proc/self/smaps_rollup");
  const long anon = rollup.empty() ? statusKb(status, "RssAnon:") : statusKb(rollup, "Anonymous:");
  std::printf("r %s %ld %ld %ld\n", phase, statusKb(status, "VmRSS:"), anon,
              statusKb(status, "VmHWM:"));
}

bool parseLong(const char* text, long min, long max, long& out) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  out = static_cast<long>(value);
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "scale_host: %s\nusage: scale_host --id N --until-ns T --services COUNT "
               "[--period-ms MS] [--burst K] [--message-every-ms MS] [--max-iterations N] "
               "[--probe NAME] [--prefix TEXT]\n",
               why);
  return 2;
}

int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
    const char* value = argv[i + 1];
    long n = 0;
    bool ok = true;
    if (flag == "--id") {
      ok = parseLong(value, 0, 1000000, n), o.id = static_cast<int>(n);
    } else if (flag == "--until-ns") {
      errno = 0;
      char* end = nullptr;
      o.untilNs = std::strtoll(value, &end, 10);
      ok = errno == 0 && end != value && *end == '\0' && o.untilNs > 0;
    } else if (flag == "--period-ms") {
      ok = parseLong(value, 1, 60000, o.periodMs);
    } else if (flag == "--burst") {
      ok = parseLong(value, 1, 1000, o.burst);
    } else if (flag == "--services") {
      ok = parseLong(value, 1, 10000000, o.services);
    } else if (flag == "--message-every-ms") {
      ok = parseLong(value, 0, 3600000, o.messageEveryMs);
    } else if (flag == "--max-iterations") {
      ok = parseLong(value, 1, 100000000, o.maxIterations);
    } else if (flag == "--probe") {
      o.probe = value;
    } else if (flag == "--prefix") {
      o.prefix = value;
    } else {
      return usage(("unknown option " + flag).c_str());
    }
    if (!ok) return usage(("bad value for " + flag + ": " + value).c_str());
  }
  if (o.untilNs == 0 || o.services == 0) return usage("--until-ns and --services are required");
  return 0;
}

// Lookups of one 100 ms bucket of wall-clock time.
struct Bucket {
  std::int64_t startMs = -1;
  long ok = 0;
  long failed = 0;
  long maxUs = 0;
};

void flushBucket(Bucket& b) {
  if (b.startMs >= 0) {
    std::printf("b %" PRId64 " %ld %ld %ld\n", b.startMs, b.ok, b.failed, b.maxUs);
  }
  b = Bucket{};
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with its starter: a run that dies leaves no host behind.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 1;
  struct sigaction term {};
  term.sa_handler = onTerm;
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGINT, &term, nullptr);

  Options o;
  if (const int rc = parse(argc, argv, o); rc != 0) return rc;

  // Whole lines go out together at each flush; the run reads them afterwards.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  printMemory("start");

  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(o.services));
  for (long i = 0; i < o.services; ++i) names.push_back(o.prefix + std::to_string(i));

  std::uint64_t random = 0x9e3779b97f4a7c15ULL ^ (static_cast<std::uint64_t>(o.id) << 17);
  auto nextRandom = [&random] {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  };

  const std::int64_t periodNs = o.periodMs * 1000000;
  std::int64_t next = nowNs(CLOCK_MONOTONIC);
  std::int64_t nextMessage = nowNs(CLOCK_REALTIME) + o.messageEveryMs * 1000000;
  long lookups = 0, failed = 0, messages = 0, late = 0;
  int lastProbe = -1;
  bool warm = false, failing = false;
  Bucket bucket;

  for (long iteration = 0; iteration < o.maxIterations && !stopRequested; ++iteration) {
    const timespec at{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      if (stopRequested) break;
    }
    if (getppid() != parent) break;
    const std::int64_t wall = nowNs(CLOCK_REALTIME);
    if (wall >= o.untilNs) break;

    bool anyFailed = false;
    for (long k = 0; k < o.burst; ++k) {
      const std::string& name = k == 0 ? o.probe : names[nextRandom() % names.size()];
      std::uint16_t agentId = 0, moduleId = 0;
      const std::int64_t t0 = nowNs(CLOCK_MONOTONIC);
      const int rc = get_svcinfo_new(name.c_str(), &agentId, &moduleId);
      const long us = static_cast<long>((nowNs(CLOCK_MONOTONIC) - t0) / 1000);
      // Counted when the call returned: a lookup that fails because an
      // outage began while it waited belongs to the outage.
      const std::int64_t bucketMs = nowNs(CLOCK_REALTIME) / 100000000 * 100;
      if (bucketMs != bucket.startMs) {
        flushBucket(bucket);
        bucket.startMs = bucketMs;
        std::fflush(stdout);
      }
      if (us > bucket.maxUs) bucket.maxUs = us;
      ++lookups;
      if (rc != 0) {
        ++failed, ++bucket.failed;
        anyFailed = true;
        continue;
      }
      ++bucket.ok;
      if (k == 0 && moduleId != lastProbe) {
        lastProbe = moduleId;
        std::printf("s %" PRId64 " %d\n", nowNs(CLOCK_REALTIME), lastProbe);
      }
    }
    if (!warm && !anyFailed) {
      warm = true;
      printMemory("warm");
      // What the heap holds apart from freed memory that malloc keeps.
      malloc_trim(0);
      printMemory("trimmed");
    }
    // The listing says why the store cannot be read (its diagnostic line);
    // once per failure streak, so that an outage adds no load of its own.
    if (anyFailed && !failing) {
      std::list<ServiceTypeInfo> services;
      std::printf("l %" PRId64 "\n", nowNs(CLOCK_REALTIME));
      std::fflush(stdout);
      const int rc = get_svcinfo(&services);
      std::fflush(stdout);
      std::printf("L %d\n", rc);
    }
    failing = anyFailed;

    if (o.messageEveryMs > 0 && wall >= nextMessage) {
      // After a stall the host goes on at its rate rather than catching up.
      nextMessage += o.messageEveryMs * 1000000;
      if (nextMessage <= wall) nextMessage = wall + o.messageEveryMs * 1000000;
      const std::string text = "scale h=" + std::to_string(o.id) + " n=" + std::to_string(messages);
      const std::int64_t t0 = nowNs(CLOCK_MONOTONIC);
      ts_yolMsg(o.id, text.c_str());
      const std::int64_t t1 = nowNs(CLOCK_MONOTONIC);
      std::printf("m %" PRId64 " %ld %" PRId64 "\n", nowNs(CLOCK_REALTIME), messages,
                  (t1 - t0) / 1000);
      ++messages;
    }

    next += periodNs;
    const std::int64_t now = nowNs(CLOCK_MONOTONIC);
    if (next < now) {
      // Behind by more than a period: skip ahead rather than burst.
      ++late;
      next = now;
    }
  }
  flushBucket(bucket);
  printMemory("end");
  std::printf("e %ld %ld %ld %ld\n", lookups, failed, messages, late);
  std::fflush(stdout);
  return 0;
}
