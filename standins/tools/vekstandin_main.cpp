// vek-standin: runs the stand-in Vek until SIGINT or SIGTERM, printing one
// line per request and, at exit, a table of requests and data events.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "toolsupport.h"

#include "vekstandin.h"

namespace {

// Runs a VekStandIn with options from the command line and reports its traffic. The main thread
// sleeps in sigwait while an observer prints and counts each request; after the signal, main stops
// the server and prints totals from its own counts and from the server's log. The observer and
// main share outputMutex, which guards the counts and keeps their output from mixing. Signals are
// blocked before the server is created, and the observer is set before it starts.
const char kHelp[] =
    "Usage: vek-standin [options]\n"
    "\n"
    "A stand-in for the Vek server, for tests and for running devices on one\n"
    "machine. It is not the real server: it answers the requests a device\n"
    "application and its devices make from start-up to shutdown, serves shared\n"
    "memory, publishes heartbeats and forwards data events. Anything else is\n"
    "answered with an error naming the request. Everything binds 127.0.0.1.\n"
    "\n"
    "Options:\n"
    "  --port <n>          request port (default: a free port)\n"
    "  --registry          write the server registry entry \"VekStandIn\" (default)\n"
    "  --no-registry       do not; devices then need QV_VEK_ADDRESS\n"
    "  --heartbeat-ms <n>  heartbeat interval (default 1000)\n"
    "  --stats             tell devices that automatic statistics are on\n"
    "  --help              this text\n"
    "\n"
    "Point devices at it with QV_VEK_ADDRESS=<the request address it prints>.\n"
    "Stop it with Ctrl-C or SIGTERM; it removes its registry entry on the way out.\n";

// Accepts a whole decimal number within min and max. end == text catches text without digits, and
// the check for the final zero byte catches "12x". On overflow strtol returns the largest or
// smallest long, which the limits used here refuse. value is overwritten even when the result is
// false.
bool ParseInt(const char* text, long min, long max, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= min && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  qv::standins::VekStandInOptions options;
  // The program counts the data events it forwards; it keeps none of them.
  options.keepDataEvents = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--registry") {
      options.useRegistry = true;
    } else if (arg == "--no-registry") {
      options.useRegistry = false;
    } else if (arg == "--stats") {
      options.automaticStatsEnabled = true;
    } else if (arg == "--port" && i + 1 < argc && ParseInt(argv[i + 1], 1, 65535, value)) {
      // The range check makes the cast to int lossless. 0 is refused: a free port is chosen by
      // leaving the option out.
      options.requestPort = static_cast<int>(value);
      ++i;
    } else if (arg == "--heartbeat-ms" && i + 1 < argc && ParseInt(argv[i + 1], 1, 3600000, value)) {
      options.heartbeatIntervalMs = value;
      ++i;
    } else {
      return qv::standins::UsageError("vek-standin", "bad argument", arg.c_str());
    }
  }

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals = qv::standins::BlockStopSignals();

  qv::standins::VekStandIn vek(options);
  std::mutex outputMutex;
  std::map<std::string, uint64_t> requestCounts;
  // The lambda holds references to outputMutex and requestCounts, which are declared after vek and
  // so destroyed before it. No request may be observed once they are gone, so vek.Stop() has to
  // run before main returns.
  vek.SetRequestObserver([&](const qv::standins::RequestRecord& request) {
    std::lock_guard<std::mutex> lock(outputMutex);
    // A type seen for the first time starts at 0, so its first request counts as 1.
    ++requestCounts[request.type];
    std::printf("request %zu %s%s%s -> %s\n", request.index, request.type.c_str(), request.summary.empty() ? "" : ": ",
                request.summary.c_str(), request.replyType.empty() ? "(no answer)" : request.replyType.c_str());
    // Flushed per line, so a program reading through a pipe sees each request as it happens.
    std::fflush(stdout);
  });
  if (!vek.Start()) {
    std::fprintf(stderr, "vek-standin: could not start (see the log)\n");
    return 1;
  }
  {
    // The server is already running, so a request may be observed while this block is printing.
    std::lock_guard<std::mutex> lock(outputMutex);
    std::printf("vek stand-in running (not the real Vek)\n  requests   %s\n  events     %s\n  heartbeat  %s\n"
                "  broadcast  %s\n  memory     %s\n  registry   %s\nQV_VEK_ADDRESS=%s\n",
                vek.RequestAddress().c_str(), vek.ServerEventAddress().c_str(), vek.HeartbeatAddress().c_str(),
                vek.BroadcastAddress().c_str(), vek.MemoryEventAddress().c_str(),
                options.useRegistry ? "entry \"VekStandIn\" written" : "not used", vek.RequestAddress().c_str());
    std::fflush(stdout);
  }

  int received = 0;
  // Works only because both signals are blocked: it takes the pending one and stores its number
  // for the closing report.
  sigwait(&signals, &received);
  vek.Stop();

  // Taken after Stop(), not before: if Stop() waits for an observer call that is itself waiting
  // for this mutex, neither could go on.
  std::lock_guard<std::mutex> lock(outputMutex);
  // The set holds only two signals, so one that is not SIGINT is SIGTERM.
  std::printf("vek stand-in stopping (%s)\n\n%-56s %10s\n", received == SIGINT ? "SIGINT" : "SIGTERM", "request",
              "count");
  // The map is ordered by key, so the table is sorted by request type. The cast matches %llu,
  // since uint64_t is unsigned long on some platforms.
  for (const auto& entry : requestCounts) std::printf("%-56s %10llu\n", entry.first.c_str(),
                                                      static_cast<unsigned long long>(entry.second));
  std::printf("\n%-56s %10s\n", "data events on channel", "count");
  // The counts are available although keepDataEvents is off, as that option drops the events and
  // not their totals.
  for (const auto& entry : vek.Log().DataEventCounts()) {
    // Events counted under an empty channel name get a label, so their row is not blank.
    std::printf("%-56s %10llu\n", entry.first.empty() ? "(device hello)" : entry.first.c_str(),
                static_cast<unsigned long long>(entry.second));
  }
  std::printf("\nheartbeats sent: %llu, malformed messages: %zu, broadcast overflows: %llu\n",
              static_cast<unsigned long long>(vek.HeartbeatsSent()), vek.Log().Malformed().size(),
              static_cast<unsigned long long>(vek.BroadcastOverflows()));
  return 0;
}
