// record-standin: writes recording archives, valid or broken in one chosen
// way, for tests and for trying the player by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolsupport.h"

#include "recordingwriter.h"
#include "samplerecording.h"

namespace {

// Builds a RecordingSpec from the command line and has WriteRecording turn it into an archive,
// with at most one chosen breakage. The spec is either the generated sample or a small fixed
// recording, and the version is applied to it afterwards. Nothing is written until all arguments
// have been accepted, so a usage error (exit code 2) leaves an existing archive untouched; a
// failed write gives 1.
const char kHelp[] =
    "Usage: record-standin --out <archive> [options]\n"
    "\n"
    "A stand-in for a recorder: writes a recording archive (a zip with\n"
    "manifest.json and a data-event file). Without --sample the archive holds\n"
    "two Integer records on channel \"Rec_Int\".\n"
    "\n"
    "Options:\n"
    "  --out <path>        the archive to write (replaced)\n"
    "  --sample            head pose 1000 Hz, a controller 200 Hz, hands 60 Hz\n"
    "  --seconds <n>       length of the sample (default 3)\n"
    "  --version <1|2>     archive version (default 2)\n"
    "  --broken <name>     break the archive in one way (see --list-broken)\n"
    "  --list-broken       list the ways\n"
    "  --help              this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  bool sample = false;
  int seconds = 3;
  int version = 2;
  qv::standins::Breakage breakage = qv::standins::Breakage::None;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--list-broken") {
      // Returns at once, so listing the ways needs no --out.
      for (const auto& info : qv::standins::Breakages()) std::printf("%-40s %s\n", info.name, info.what);
      return 0;
    } else if (arg == "--sample") {
      sample = true;
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--seconds" && hasValue && std::atoi(argv[i + 1]) > 0 && std::atoi(argv[i + 1]) <= 600) {
      // The condition allows 1 to 600, so 0, 601 and text that is no number end in the usage
      // error.
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--version" && hasValue && (std::string(argv[i + 1]) == "1" || std::string(argv[i + 1]) == "2")) {
      // The condition compares whole strings, so "2x" is refused although atoi would read it as 2.
      version = std::atoi(argv[++i]);
    } else if (arg == "--broken" && hasValue && qv::standins::FindBreakage(argv[i + 1])) {
      // The condition has already found this name, so the second lookup has a value to
      // dereference. A repeated --broken replaces the earlier choice.
      breakage = *qv::standins::FindBreakage(argv[++i]);
    } else {
      return qv::standins::UsageError("record-standin", "bad argument", arg.c_str());
    }
  }
  if (out.empty()) return qv::standins::UsageError("record-standin", "--out is required");
  qv::standins::RecordingSpec spec;
  if (sample) {
    // The only place where seconds is used: without --sample, --seconds is accepted but changes
    // nothing.
    spec = qv::standins::SampleRecording(seconds);
  } else {
    spec.durationMs = 500;
    spec.channels = {{"Rec_Int", "Integer"}};
    // Neither payload contains a zero byte, so plain literals keep both of their bytes.
    spec.events = {{0, "Rec_Int", "\x08\x01"}, {100, "Rec_Int", "\x08\x02"}};
  }
  // Must come after the branches above, because SampleRecording replaces the whole spec.
  spec.version = version;
  // Clears the duration set by either branch, so a version 1 spec carries none, whatever --seconds
  // said.
  if (version == 1) spec.durationMs = 0;
  std::string error;
  if (!qv::standins::WriteRecording(spec, out, breakage, &error)) {
    std::fprintf(stderr, "record-standin: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
