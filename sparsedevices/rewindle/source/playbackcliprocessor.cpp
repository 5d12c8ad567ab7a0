/*
 * Turns the command line into the fields of params and builds the usage text. ProcessParams runs
 * getopt_long over a short option string and a long option table, hands logging options to
 * HandleLoggingOption and stores the others itself. Help is printed in passing and recorded in
 * helpShown, while an invalid option prints the usage and fails the call. getopt_long keeps its
 * state in process-wide variables (optind, optarg), so two parses must not overlap.
 */
#include "playbackcliprocessor.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

#include "logalways.h"
#include "logger.h"
#include "logoptions.h"
#include "osutils.h"

namespace qv {
namespace {

// The usage text below (with its "ABOUT" line and the blanks at the ends of
// lines) is kept exactly as this program has always printed it: scripts and
// users compare it byte for byte.
//
// The base options every sparse device application describes.
const char kBaseUsageText[] =
    "  [-h | --help]           - this screen\n"
    "\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n"
    "\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n"
    "\n"
    "  [-o | --no-auto-mapping - overrides the VEK default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n"
    "\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch\n"
    "                            sparse device application, used by the VEK when\n"
    "                            launching applications via the\n"
    "                            vekctl --launch-sparse-device-application command\n"
    "\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n"
    "\n";

const char kVerbosityUsageText[] =
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n"
    "\n";

const char kUsageHead[] =
    "\n"
    "ABOUT  : Recorder Device is the channel recorder sparse device for the VEK \n"
    "\n"
    "ACTIONS: \n";

// getopt_long does not read this text: an option added here also needs its entry in kShortOptions,
// LongOptionTable and the switch in ProcessParams.
const char kUsageTail[] =
    "  [-l | --load-at-startup]\n"
    "                          - loads the default archive at startup if possible\n"
    "\n"
    "  [-p | --play-at-startup]\n"
    "                          - loads and plays the default file at startup if\n"
    "                            possible\n"
    "\n"
    "  [-s | --save-file] <file path>\n"
    "                          - overrides the file name to play from\n"
    "\n"
    "  [-v | --version]        - prints the supported recording archive version\n"
    "                            and exits\n"
    "\n";

// A colon marks a letter that takes an argument. "-pls file" therefore sets p and l and gives
// "file" to s, and "-Vh" arrives as V with the argument "h", not as V followed by the help option.
const char kShortOptions[] = "pls:vhm:a:y:on:V:";

// The 22 long options: the base ones, the logging ones, the playback ones.
std::vector<struct option> LongOptionTable() {
  // With a null flag pointer getopt_long returns the last member, the same letter as the short
  // form, so "--name x" and "-n x" reach the same case.
  std::vector<struct option> table = {
      {"help", no_argument, nullptr, 'h'},
      {"manifest", required_argument, nullptr, 'm'},
      {"override-app-label", required_argument, nullptr, 'a'},
      {"no-auto-mapping", no_argument, nullptr, 'o'},
      {"app-name", required_argument, nullptr, 'y'},
      {"name", required_argument, nullptr, 'n'},
  };
  // The values of these entries must differ from the letters used in this file, because
  // ProcessParams tests for logging options before its switch.
  for (const struct option& logging : LoggingLongOptions()) table.push_back(logging);
  // The entry of zeros ends the table for getopt_long, which is not told its length. New options
  // belong before it; any placed after it would not be found.
  table.insert(table.end(), {
                                {"load-at-startup", no_argument, nullptr, 'l'},
                                {"play-at-startup", no_argument, nullptr, 'p'},
                                {"save-file", required_argument, nullptr, 's'},
                                {"version", no_argument, nullptr, 'v'},
                                {nullptr, 0, nullptr, 0},
                            });
  return table;
}

bool IsLoggingOption(int value) {
  // Relies on the option constants from kOptionConsole to kOptionLogFileMaxSize forming one run:
  // whatever value lies between the two counts as a logging option.
  return value == kOptionVerbosity || (value >= kOptionConsole && value <= kOptionLogFileMaxSize);
}

void PrintUsage() {
  const std::string text = CLIProcessor::UsageText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Pushes the text out at once, also when stdout is a pipe or a file and would hold it in its
  // buffer.
  std::fflush(stdout);
}

}  // namespace

std::string CLIProcessor::UsageText() {
  return std::string(kUsageHead) + kBaseUsageText + kVerbosityUsageText + kUsageTail;
}

// True means only that the options parsed. Help does not end the loop, so after "-h -p" both
// helpShown and playAtStartup are set and the caller has to look at helpShown. When an option is
// repeated the last one counts, and words that are not options raise no error.
bool CLIProcessor::ProcessParams(int argc, char** argv) {
  const std::vector<struct option> longOptions = LongOptionTable();
  optind = 0;  // 0, not 1: glibc then also forgets a half-read cluster of short options
  Reset();
  for (;;) {
    const int value = getopt_long(argc, argv, kShortOptions, longOptions.data(), nullptr);
    if (value == -1) break;
    if (IsLoggingOption(value)) {
      // The handler receives the address of helpShown, so it can report help through the same
      // field as -h.
      if (!HandleLoggingOption(value, optarg, argc, argv, &params.helpShown, Logger::Instance(),
                               LoggingOptionSource::kCommandLine)) {
        return false;
      }
      continue;
    }
    switch (value) {
      case 'a': params.appLabel = optarg; break;
      case 'y': params.appName = optarg; break;
      case 'n': params.deviceName = optarg; break;
      // This path and the one for 's' are made absolute during the parse, so a later change of the
      // working directory does not alter which file is meant.
      case 'm': params.manifestPath = GetAbsolutePath(optarg); break;
      case 's': params.recordingPath = GetAbsolutePath(optarg); break;
      case 'o': params.noAutoMapping = true; break;
      case 'l': params.loadAtStartup = true; break;
      case 'p': params.playAtStartup = true; break;
      case 'v': params.printVersion = true; break;
      case 'h':
        PrintUsage();
        params.helpShown = true;
        break;
      // getopt_long returns '?' for an unknown option and for a missing argument, such as a final
      // "-s" without a path; both end up here.
      default:
        PrintUsage();
        QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "invalid command");
        Reset();
        return false;
    }
  }
  // Checked after the loop because the order of options is free: in "-p -s file" the path is not
  // yet known when p is handled. It is only a warning, and the call still succeeds.
  if ((params.loadAtStartup || params.playAtStartup) && params.recordingPath.empty()) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_WARNING, "No '-s ...' option provided, playing default recording");
  }
  return true;
}

}  // namespace qv
