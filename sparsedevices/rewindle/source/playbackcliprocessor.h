// The playback program's command line.
//
// CLIProcessor::ProcessParams parses argv with getopt_long (GNU semantics:
// options may follow operands, unambiguous prefixes of long names are
// accepted, "--" ends the options, operands are ignored, a later option
// overwrites an earlier one) into `params`:
//
//   -h --help                  usage text on standard output; helpShown
//   -m --manifest PATH         manifestPath (made absolute)
//   -a --override-app-label L  appLabel
//   -o --no-auto-mapping       noAutoMapping
//   -y --app-name NAME         appName
//   -n --name NAME             deviceName
//   -V --verbosity ... and the long logging options
//                              handed to HandleLoggingOption
//   -l --load-at-startup       loadAtStartup
//   -p --play-at-startup       playAtStartup
//   -s --save-file PATH        recordingPath (made absolute)
//   -v --version               printVersion
//
// An option that is not in the table or lacks its argument prints the usage
// text, logs the raw error "invalid command", resets `params` and gives
// false. A logging option that is rejected gives false at once (no usage, no
// reset). -l or -p without -s log the raw warning "No '-s ...' option
// provided, playing default recording" and still give true.
//
// Threads: the main thread, before any other thread exists (getopt_long keeps
// its state in process-wide variables).
#pragma once

#include <string>

#include "sparsedeviceparams.h"

namespace qv {

class CLIProcessor {
 public:
  struct Params : SparseDeviceParams {
    bool printVersion = false;
    bool loadAtStartup = false;
    bool playAtStartup = false;
    std::string recordingPath;
  };

  CLIProcessor() = default;

  void Reset() { params = Params(); }
  bool ProcessParams(int argc, char** argv);

  // The usage text exactly as printed.
  static std::string UsageText();

  Params params;
};

}  // namespace qv
