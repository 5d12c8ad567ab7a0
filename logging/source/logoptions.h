// Logging options of a command line, and the reverse mapping.
//
// The short option -V takes a small language: a log level (a number 0-5 or
// a name of at least two letters: fatal error warning info verbose trace)
// and letters, each switching something on, or off after a '-' (a '+'
// switches back): c console, C console colour, f log file (the next word,
// when it does not start with '-', is its path), F file colour, b file
// buffering, h help. The long options below have the same effects;
// --logfile takes its path attached ("--logfile=PATH") or as the next word.
//
// HandleLoggingOption applies one option that a getopt_long loop returned.
// It reads, and for a log file path advances, the global `optind`, so only
// one parse may run at a time. Complaints are raw records of the logger
// being changed (level 1; the level clamp notice level 2); the result is
// false only for a malformed value, after which the caller stops parsing.
// Changes made by earlier letters of the same word stay applied.
//
// Options from the program's own command line may name any log file, as
// given. Options that arrive at run time (a request from another process)
// may name only the default log file, a file directly inside
// <config dir>logs/ (created with mode 0700 when missing; a bare file name
// means a file there) or a file anywhere under $VEK_TEST_DIR. The path is
// judged after the links of its directory are resolved (that directory must
// exist), and the file is then used at the resolved place and opened without
// following a link, so a request cannot reach another file of the user
// (the registry's or shared memory's backing files, the lock files) through
// "..", a link or a bare name. The path that GetLoggingOptions reports for
// such a file is accepted back. Any other path is refused.
//
// GetLoggingOptions describes a logger as the words that, applied to a fresh
// default logger with HandleLoggingOption, reproduce its verbosity, console
// and file settings.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

namespace qv {

class Logger;

// Values that getopt_long returns for the logging options.
enum LoggingOptionValue : int {
  kOptionVerbosity = 'V',
  kOptionConsole = 10000,
  kOptionNoConsole = 10001,
  kOptionConsoleColor = 10002,
  kOptionNoConsoleColor = 10003,
  kOptionLogFile = 10004,
  kOptionNoLogFile = 10005,
  kOptionLogFileColor = 10006,
  kOptionNoLogFileColor = 10007,
  kOptionLogFileBuffer = 10008,
  kOptionNoLogFileBuffer = 10009,
  kOptionLogFileMaxSize = 10010,
};

// The long logging options ("verbosity" ... "logfile-maxsize"), to be
// merged into a caller's table (no terminating entry). The short option
// is "V:".
std::vector<struct option> LoggingLongOptions();

// Where the options come from, which decides the log files they may name.
enum class LoggingOptionSource {
  kCommandLine,     // the program's own command line: any path
  kRunTimeRequest,  // another process: the default file, <config dir>logs/ or $VEK_TEST_DIR
};

// Whether `path` may become the log file for options from `source`.
bool IsLogFilePathAllowed(const std::string& path, LoggingOptionSource source);
// The file that `path` names for options from `source`: the path itself
// from the command line; for a run-time request the file in its resolved
// directory, or "" when refused (see above).
std::string ResolveLogFilePath(const std::string& path, LoggingOptionSource source);
// <config dir>logs/, where run-time requests put their log files; created
// (mode 0700) when missing. "" when it cannot be made or is no directory of
// its own (a link, for one).
std::string GetRunTimeLogDirectory();

// Applies one parsed option to `logger`; see above. `optarg` is the
// option's argument (null when none); `helpShown` (may be null) is set when
// the help was printed.
bool HandleLoggingOption(int option, const char* optarg, int argc, char* const argv[],
                         bool* helpShown, Logger& logger, LoggingOptionSource source);

// The -Vh text.
const char* LoggingHelpText();

// The words that reproduce `logger`'s set-up relative to a default logger.
std::vector<std::string> GetLoggingOptions(const Logger& logger);

}  // namespace qv
