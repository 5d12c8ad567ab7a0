// The logging set-up of the process as command-line words, read and changed
// at run time on behalf of another process (the GetLogParameters and
// SetLogParameters requests every device answers).
//
// DescribeLogParameters gives the words of GetLoggingOptions (the settings
// that differ from a default logger), then "--logfile" and the path of every
// file handler, in the logger's handler order. Those words, given back to
// ApplyLogParameters, are accepted.
//
// ApplyLogParameters parses the words as a command line after the program
// name "dummy_executable_name" with getopt_long ("V:" and the long logging
// options). Logging options take effect one by one, in order. Any other
// option only writes "huh?  <code>" (no line end of its own) to standard
// error, and words that are not options are ignored. The options come from another process, so log files
// follow the run-time path policy (LoggingOptionSource::kRunTimeRequest).
// Each option word is checked on a scratch logger before it touches the real
// one: a word that would fail (a refused log file path, a malformed value)
// changes nothing, and the parse stops there; the options before it stay
// applied. On failure `errorText` holds the error lines of the parse, joined
// by '\n', or "failed to parse arguments" when there were none.
//
// Error lines are collected by a filter installed on the logger for the
// length of the parse. It keeps only records of the calling thread (records
// of other threads pass untouched) and lets every record through the filter
// it replaced, which it reinstalls afterwards.
//
// Threads: any. getopt's state and the logger's filter are process-wide, so
// every parse holds LoggingArgumentsMutex() throughout; any other code of the
// process that runs getopt while devices run must hold it too.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qv {

class Logger;

// Guards getopt's globals and the filter swap of ApplyLogParameters.
std::mutex& LoggingArgumentsMutex();

std::vector<std::string> DescribeLogParameters(const Logger& logger);

// See above. False with `errorText` set when an option was rejected.
bool ApplyLogParameters(const std::vector<std::string>& words, Logger& logger, std::string& errorText);

// The getopt loop of ApplyLogParameters over a ready argument vector
// (argv[argc] is null). Complaints of a rejected word are appended to
// `errors` (lines joined by '\n'). REQUIRES: LoggingArgumentsMutex() held.
bool ParseLoggingArguments(int argc, char* argv[], Logger& logger, std::string& errors);

}  // namespace qv
