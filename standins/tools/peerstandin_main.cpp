// peer-standin: runs a recorded-device stand-in until SIGINT or SIGTERM,
// then prints one line per request it got and per FinishPlayback answer.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "toolsupport.h"

#include "peerdevicestandin.h"

namespace {

// Turns the command line into a script for one PeerDeviceStandIn, runs it until a stop signal
// arrives, then prints the requests and finish answers it collected. ParseAnswer translates the
// text of --start and --stop into the answers handed to the peer. The order in main matters: stop
// signals are blocked before the peer exists, the peer is scripted before it starts, and it is
// stopped before its results are read.
const char kHelp[] =
    "Usage: peer-standin --name <device> [options]\n"
    "\n"
    "A stand-in for a recorded device, not a real one: it answers\n"
    "qv.sd.StartPlayback and qv.sd.StopPlayback as told and can report its\n"
    "files finished with qv.sd.FinishPlayback. It binds 127.0.0.1 only.\n"
    "Stopped with Ctrl-C or SIGTERM, it prints every request it got (with the\n"
    "files of each StartPlayback) and the answer to each FinishPlayback.\n"
    "\n"
    "Options:\n"
    "  --name <device>          its device name (required)\n"
    "  --vek <address>          register with the Vek there (default: QV_VEK_ADDRESS)\n"
    "  --start <answer>         reply | error:<text> | vek-error:<text> | silence\n"
    "  --stop <answer>          the same, for StopPlayback\n"
    "  --finish-after-ms <n>    send FinishPlayback n ms after each StartPlayback\n"
    "  --help                   this text\n";

// Writes to answer only when the text is valid, so a refused text leaves the caller's default
// alone. "error:no room" gives an Error with the text "no room"; the text after the colon may be
// empty.
bool ParseAnswer(const std::string& text, qv::standins::PeerAnswer& answer) {
  using qv::standins::PeerAnswer;
  if (text == "reply") {
    answer = {PeerAnswer::Reply};
  } else if (text == "silence") {
    answer = {PeerAnswer::Silence};
  } else if (text.rfind("error:", 0) == 0) {
    // 6 is the length of "error:". Because rfind looks at position 0 only, "vek-error:x" does not
    // match here and reaches the next test.
    answer = {PeerAnswer::Error, text.substr(6)};
  } else if (text.rfind("vek-error:", 0) == 0) {
    answer = {PeerAnswer::VekError, text.substr(10)};
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  // getenv returns null for an unset variable, and a std::string must not be built from null. An
  // empty address means the peer registers nowhere.
  std::string vek = std::getenv("QV_VEK_ADDRESS") ? std::getenv("QV_VEK_ADDRESS") : "";
  qv::standins::PeerAnswer start, stop;
  // -1 stands for "option not given"; the parser lets no negative number through.
  long finishAfter = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails its test and falls through to the usage
    // error.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--name" && hasValue) {
      name = argv[++i];
    } else if (arg == "--vek" && hasValue) {
      vek = argv[++i];
    } else if (arg == "--start" && hasValue && ParseAnswer(argv[i + 1], start)) {
      // The condition has already parsed the value, so it only has to be stepped over. A value
      // ParseAnswer refuses ends in the usage error, which names the option and not the value.
      ++i;
    } else if (arg == "--stop" && hasValue && ParseAnswer(argv[i + 1], stop)) {
      ++i;
    } else if (arg == "--finish-after-ms" && hasValue && std::atol(argv[i + 1]) >= 0) {
      finishAfter = std::atol(argv[++i]);
    } else {
      return qv::standins::UsageError("peer-standin", "bad argument", arg.c_str());
    }
  }
  if (name.empty()) return qv::standins::UsageError("peer-standin", "--name is required");
  // New threads inherit the signal mask. Were a thread started first, it could take SIGINT or
  // SIGTERM with the default action and end the process before the report.
  sigset_t signals = qv::standins::BlockStopSignals();

  qv::standins::PeerDeviceStandIn peer(name);
  peer.ScriptStart(start);
  peer.ScriptStop(stop);
  peer.FinishAfter(finishAfter);
  if (!peer.Start()) {
    std::fprintf(stderr, "peer-standin: could not bind a port\n");
    return 1;
  }
  std::printf("peer stand-in %s (not a real device) at %s\n", name.c_str(), peer.RequestAddress().c_str());
  if (!vek.empty()) {
    const int32_t id = peer.RegisterWith(vek);
    // Both formats take the same two arguments, a string and an int. A failed registration is only
    // reported; the peer keeps running.
    std::printf(id > 0 ? "registered with %s as device %d\n" : "could not register with %s (%d)\n", vek.c_str(), id);
  }
  // Piped output is held in a buffer, and the program now waits for a signal, so without this a
  // parent process would not see the address.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  peer.Stop();
  for (const auto& request : peer.Requests()) {
    // With a summary the line reads "request 1 <type>: <summary> -> <reply type>"; without one the
    // colon is dropped.
    std::printf("request %zu %s%s%s -> %s\n", request.index, request.type.c_str(), request.summary.empty() ? "" : ": ",
                request.summary.c_str(), request.replyType.empty() ? "(no answer)" : request.replyType.c_str());
  }
  const std::vector<std::string> replies = peer.FinishReplies();
  for (size_t i = 0; i < replies.size(); ++i) {
    std::printf("finish %zu qv.sd.FinishPlayback -> %s\n", i, replies[i].c_str());
  }
  return 0;
}
