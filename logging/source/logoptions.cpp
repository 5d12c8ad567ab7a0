// HandleLoggingOption: the -V language and the long logging options.
#include "logoptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "fileloghandler.h"
#include "logger.h"
#include "osutils.h"

namespace qv {
namespace {

const char* const kLevelNames[] = {"fatal", "error", "warning", "info", "verbose", "trace"};
constexpr int kHighestLevel = LOG_LEVEL_TRACE;

// The command-line word `back` places before optind, or "" outside argv.
std::string WordBefore(int argc, char* const argv[], int back) {
  // optind is getopt's index of the next word to read, so 1 back is the word before it. The bounds
  // test also covers callers without an argv, whose messages then name an empty word.
  const int index = optind - back;
  if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) return std::string();
  return argv[index];
}

// Applies the effects of the letters and long options to one logger.
class OptionApplier {
 public:
  OptionApplier(int argc, char* const argv[], Logger& logger, LoggingOptionSource source)
      : argc_(argc), argv_(argv), logger_(logger), source_(source) {}

  void Complain(int level, const std::string& text) {
    // Raw and without a level gate, so a complaint reaches muted consoles at any verbosity. It
    // goes to the logger being configured, and the record is sent when the temporary dies at the
    // end of this statement.
    LogStream(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME, level, &logger_) << text;
  }

  void Console(bool on) {
    // Passing `on` as the create flag means that switching the console off never creates a handler
    // just to mute it.
    ForEachConsole(on, [on](LogHandler& handler) { handler.SetMuted(!on); });
  }

  void ConsoleColor(bool on) {
    ForEachConsole(on, [on](LogHandler& handler) { handler.SetColorEnabled(on); });
  }

  // Switches the file on (with the path from `attached` or from the next
  // word) or off. False when the path is refused.
  bool File(bool on, const char* attached) {
    if (!on) {
      if (auto handler = logger_.GetFileLogHandler()) {
        // Removal only drops the logger's reference, and another thread may keep the handler alive
        // for a while, so buffered text is written out now. The local pointer keeps the handler
        // valid through both calls.
        handler->Flush();
        logger_.RemoveLogHandler(handler.get());
      }
      return true;
    }
    std::string path;
    bool havePath = false;
    bool fromNextWord = false;
    // An attached path wins and leaves the next word alone. Without one, the next word is taken as
    // the path unless it starts with '-', so in "--logfile --console" the file is opened without a
    // given path.
    if (attached != nullptr) {
      path = attached;
      havePath = true;
    } else if (argv_ != nullptr && optind < argc_ && argv_[optind] != nullptr && argv_[optind][0] != '-') {
      path = argv_[optind];
      havePath = true;
      fromNextWord = true;
    }
    const std::string word = CurrentWord();
    if (havePath && path.empty()) {
      Complain(LOG_LEVEL_ERROR, "Expected a log file name, got an empty one for " + word);
      return false;
    }
    // The path is judged before the handler is fetched, so a refused one neither creates a file
    // handler nor uses up the next word.
    const std::string resolved = havePath ? ResolveLogFilePath(path, source_) : std::string();
    if (havePath && resolved.empty()) {
      Complain(LOG_LEVEL_ERROR, "Refusing log file " + path + " for " + word +
                                    ": only the default log file, a file name or a path inside the user's "
                                    "log or test directory may be given here");
      return false;
    }
    std::shared_ptr<FileLogHandler> file = FileHandler();
    if (file == nullptr) return true;
    if (havePath) {
      // The path came from a word getopt has not read yet; stepping over it keeps it from being
      // parsed again as an operand.
      if (fromNextWord) ++optind;
      file->SetLogFilePath(resolved, source_ == LoggingOptionSource::kRunTimeRequest);
    }
    return true;
  }

  void FileColor(bool on) {
    if (auto file = FileHandler()) file->SetColorEnabled(on);
  }

  void FileBuffer(bool on) {
    if (auto file = FileHandler()) file->SetBuffering(on);
  }

  bool MaxSize(const char* argument) {
    const std::string text = argument != nullptr ? argument : "";
    const std::string word = WordBefore(argc_, argv_, 2);
    std::istringstream in(text);
    long long value = 0;
    // Extraction fails both for text with no leading number and for a number too large for long
    // long, so either is reported as not integral.
    if (!(in >> value)) {
      Complain(LOG_LEVEL_ERROR, "Expected integral size, got " + text + " for " + word);
      return false;
    }
    // Must come before the cast below, where -1 would turn into the largest uint64_t.
    if (value <= 0) {
      Complain(LOG_LEVEL_ERROR, "Expected positive size, got " + text + " for " + word);
      return false;
    }
    if (auto file = FileHandler()) file->SetMaxLogFileSize(static_cast<uint64_t>(value));
    return true;
  }

  std::string CurrentWord() const { return WordBefore(argc_, argv_, 1); }
  Logger& logger() { return logger_; }

 private:
  // Runs fn on every console handler, after creating the missing ones when
  // `create` is set.
  template <typename Fn>
  void ForEachConsole(bool create, Fn fn) {
    if (create) {
      for (int target : {LOG_TARGET_STDOUT, LOG_TARGET_STDERR}) logger_.GetOrCreateLogHandler(target);
    }
    // Iterates over a copy of the list, which keeps each handler alive while fn runs even if
    // another thread removes it.
    for (const auto& handler : logger_.GetLogHandlers()) {
      if (handler->Target() == LOG_TARGET_STDOUT || handler->Target() == LOG_TARGET_STDERR) fn(*handler);
    }
  }

  // The file handler, created when missing; null (and a note on standard
  // error) when the file target is not a FileLogHandler.
  std::shared_ptr<FileLogHandler> FileHandler() {
    std::shared_ptr<FileLogHandler> file = logger_.GetOrCreateFileLogHandler();
    if (file == nullptr) {
      std::fputs("cannot log to file on this platform", stderr);
      std::fflush(stderr);
    }
    return file;
  }

  int argc_;
  char* const* argv_;
  Logger& logger_;
  LoggingOptionSource source_;
};

// kNone: no level here, nothing reported and the position unchanged, so the caller may try another
// meaning. kRead: the level is set and the position moved past it. kFailed: already reported, and
// the caller should stop.
enum class LevelRead { kNone, kRead, kFailed };

// Reads a level at `p` (advanced past it on success); see the header.
LevelRead ReadLevel(const char*& p, bool complain, bool disabled, OptionApplier& apply) {
  int level = -1;
  const char* next = p;
  char* end = nullptr;
  // Digits are tried first and consumed as a whole: "12c" gives 12, clamped to 5, and leaves "c"
  // for the caller. A number too large saturates and is clamped the same way.
  const long long number = std::strtoll(p, &end, 10);
  if (end != p) {
    next = end;
    if (number >= 0 && number <= kHighestLevel) {
      level = static_cast<int>(number);
    } else {
      apply.Complain(LOG_LEVEL_WARNING, "Log level clamped to 5 (trace) in " + apply.CurrentWord());
      level = kHighestLevel;
    }
  } else {
    // A name, or its first two letters or more.
    for (int candidate = 0; candidate <= kHighestLevel; ++candidate) {
      const char* name = kLevelNames[candidate];
      std::size_t agree = 0;
      while (name[agree] != '\0' && p[agree] == name[agree]) ++agree;
      // No two level names share their first two letters, so at most one candidate can match. The
      // match is greedy: "warnc" takes "warn" and leaves "c", while "inc" takes "in" and leaves
      // "c".
      if (agree >= 2) {
        level = candidate;
        next = p + agree;
        break;
      }
    }
  }
  if (level < 0) {
    if (!complain) return LevelRead::kNone;
    apply.Complain(LOG_LEVEL_ERROR, std::string("Unexpected option at ") + p + " in " + apply.CurrentWord());
    return LevelRead::kFailed;
  }
  // The '-' may come from earlier in the argument: "-c3" fails here, whereas "-c+3" mutes the
  // console and sets level 3.
  if (disabled) {
    apply.Complain(LOG_LEVEL_ERROR, "Using '-' with log level makes no sense in " + apply.CurrentWord());
    return LevelRead::kFailed;
  }
  apply.logger().SetLogLevel(level);
  p = next;
  return LevelRead::kRead;
}

// Reads the argument left to right, applying each letter at once; a failure further on does not
// undo what came before. A sign holds for all letters after it until the other sign. "-c+f2" mutes
// the console, switches the log file on and sets level 2. A null or empty argument changes nothing
// and succeeds.
bool HandleVerbosity(const char* argument, bool* helpShown, OptionApplier& apply) {
  bool disabled = false;
  const char* p = argument != nullptr ? argument : "";
  while (*p != '\0') {
    switch (*p) {
      case '+':
        disabled = false;
        ++p;
        break;
      case '-':
        if (disabled) {
          apply.Complain(LOG_LEVEL_ERROR, std::string("Multiple '-' in -V at ") + p);
          return false;
        }
        disabled = true;
        ++p;
        break;
      case 'c':
        apply.Console(!disabled);
        ++p;
        break;
      case 'C':
        apply.ConsoleColor(!disabled);
        ++p;
        break;
      case 'F':
        apply.FileColor(!disabled);
        ++p;
        break;
      case 'b':
        apply.FileBuffer(!disabled);
        ++p;
        break;
      case 'h':
        std::fputs(LoggingHelpText(), stdout);
        std::fflush(stdout);
        // Only ever set to true, so the caller must clear it beforehand. Parsing goes on after the
        // help text.
        if (helpShown != nullptr) *helpShown = true;
        ++p;
        break;
      case 'f':
        // 'f' is both the file switch and the start of "fatal", so the level is tried first
        // without complaint: "fa" sets level 0, "fc" falls through to the file switch and then
        // 'c'. A final 'f' is too short for a level name.
        if (p[1] != '\0') {
          const LevelRead read = ReadLevel(p, false, disabled, apply);
          if (read == LevelRead::kFailed) return false;
          // ReadLevel has already moved p, so this skips the step below.
          if (read == LevelRead::kRead) break;
        }
        if (!apply.File(!disabled, nullptr)) return false;
        ++p;
        break;
      default:
        // With complain set, ReadLevel returns either kRead, with p advanced, or kFailed, so the
        // loop cannot stall on an unknown character.
        if (ReadLevel(p, true, disabled, apply) == LevelRead::kFailed) return false;
        break;
    }
  }
  return true;
}

// Whether the canonical directory `dir` is `root` or lies below it.
bool IsAtOrBelow(const std::string& dir, const std::string& root) {
  // An empty root stands for a directory that does not exist. Without this test it would be a
  // prefix of every absolute path and match them all.
  if (root.empty()) return false;
  if (dir == root || root == "/") return true;
  // The separator check keeps "/tmp/test2" from counting as below "/tmp/test". The root "/" is
  // handled above because it already ends in the separator.
  return dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/';
}

// The canonical form of `directory` (no trailing separator), "" when it
// is no existing directory.
std::string CanonicalDirectory(const std::string& directory) {
  const std::string canonical = GetCanonicalPath(directory);
  return !canonical.empty() && IsDirectory(canonical) ? canonical : std::string();
}

}  // namespace

// The null flag fields make getopt_long return the kOption value that HandleLoggingOption switches
// on. An optional argument is only recognised as "--logfile=path"; for "--logfile path" getopt
// reports none and OptionApplier::File looks at the next word itself.
std::vector<struct option> LoggingLongOptions() {
  return {
      {"verbosity", required_argument, nullptr, kOptionVerbosity},
      {"console", no_argument, nullptr, kOptionConsole},
      {"no-console", no_argument, nullptr, kOptionNoConsole},
      {"console-color", no_argument, nullptr, kOptionConsoleColor},
      {"no-console-color", no_argument, nullptr, kOptionNoConsoleColor},
      {"logfile", optional_argument, nullptr, kOptionLogFile},
      {"no-logfile", no_argument, nullptr, kOptionNoLogFile},
      {"logfile-color", no_argument, nullptr, kOptionLogFileColor},
      {"no-logfile-color", no_argument, nullptr, kOptionNoLogFileColor},
      {"logfile-buffer", no_argument, nullptr, kOptionLogFileBuffer},
      {"no-logfile-buffer", no_argument, nullptr, kOptionNoLogFileBuffer},
      {"logfile-maxsize", required_argument, nullptr, kOptionLogFileMaxSize},
  };
}

std::string GetRunTimeLogDirectory() {
  const std::string config = CanonicalDirectory(GetUserConfigDirectory());
  if (config.empty()) return std::string();
  const std::string logs = EnsureTrailingSeparator(config) + "logs";
  // The result is not tested here: the check below demands an existing directory whose canonical
  // path is exactly this one, which also catches a failed creation.
  if (!IsSymbolicLink(logs)) CreateDirectoryIfMissing(logs, 0700);
  // Its own directory, not a link to somewhere else.
  if (IsSymbolicLink(logs) || CanonicalDirectory(logs) != logs) return std::string();
  return logs + "/";
}

// Returns the path to open, or "" for a refusal; a command-line path comes back unchanged. A
// run-time bare name goes into the log directory. One with a directory must be the default log
// file, lie directly in the log directory, or lie at any depth in the test directory.
std::string ResolveLogFilePath(const std::string& path, LoggingOptionSource source) {
  if (source == LoggingOptionSource::kCommandLine) return path;
  // The kernel reads '\' as part of a name while path normalisation here
  // reads it as a separator: refuse it rather than judge it two ways.
  if (path.empty() || path.find('\\') != std::string::npos) return std::string();
  const std::string name = GetFileName(path);
  // "." and ".." name directories, and a final ".." would lead back out of the directory that the
  // checks below approve.
  if (name.empty() || name == "." || name == "..") return std::string();
  const std::string logs = GetRunTimeLogDirectory();
  if (path.find('/') == std::string::npos) return logs.empty() ? std::string() : logs + name;
  // The directory must exist and is compared in canonical form; the last component is joined as
  // given, so the file itself need not exist yet.
  const std::string dir = CanonicalDirectory(GetDirectoryName(path));
  if (dir.empty()) return std::string();
  const std::string resolved = EnsureTrailingSeparator(dir) + name;
  const std::string defaultPath = FileLogHandler::GetDefaultLogFilePath();
  const std::string config = CanonicalDirectory(GetDirectoryName(defaultPath));
  // Compares the whole path, so other file names beside the default log file are not accepted by
  // this rule.
  if (!config.empty() && resolved == EnsureTrailingSeparator(config) + GetFileName(defaultPath)) return resolved;
  if (!logs.empty() && EnsureTrailingSeparator(dir) == logs) return resolved;
  const char* testDirectory = std::getenv("VEK_TEST_DIR");
  if (testDirectory != nullptr && *testDirectory != '\0' && IsAtOrBelow(dir, CanonicalDirectory(testDirectory))) {
    return resolved;
  }
  return std::string();
}

// Not a pure query: for a run-time request the resolution may create the log directory.
bool IsLogFilePathAllowed(const std::string& path, LoggingOptionSource source) {
  return !ResolveLogFilePath(path, source).empty();
}

// False means a refused path, a bad size or a malformed -V argument. An unknown option is reported
// but still returns true. The `optarg` parameter hides getopt's global of that name, while the
// global optind is read and, for a log file path in the next word, advanced.
bool HandleLoggingOption(int option, const char* optarg, int argc, char* const argv[],
                         bool* helpShown, Logger& logger, LoggingOptionSource source) {
  OptionApplier apply(argc, argv, logger, source);
  switch (option) {
    case kOptionVerbosity:
      return HandleVerbosity(optarg, helpShown, apply);
    case kOptionConsole:
    case kOptionNoConsole:
      apply.Console(option == kOptionConsole);
      return true;
    case kOptionConsoleColor:
    case kOptionNoConsoleColor:
      apply.ConsoleColor(option == kOptionConsoleColor);
      return true;
    case kOptionLogFile:
      return apply.File(true, optarg);
    case kOptionNoLogFile:
      return apply.File(false, nullptr);
    case kOptionLogFileColor:
    case kOptionNoLogFileColor:
      apply.FileColor(option == kOptionLogFileColor);
      return true;
    case kOptionLogFileBuffer:
    case kOptionNoLogFileBuffer:
      apply.FileBuffer(option == kOptionLogFileBuffer);
      return true;
    case kOptionLogFileMaxSize:
      return apply.MaxSize(optarg);
    default:
      apply.Complain(LOG_LEVEL_ERROR,
                     "Unhandled argument value " + std::to_string(option) + " for " + apply.CurrentWord());
      return true;
  }
}

}  // namespace qv
