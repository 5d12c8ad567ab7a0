#include "logparameters.h"

#include <getopt.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "fileloghandler.h"
#include "logger.h"
#include "logoptions.h"

namespace qv {
namespace {

constexpr const char* kProgramName = "dummy_executable_name";
constexpr const char* kFailedText = "failed to parse arguments";

void AppendLine(std::string& text, const std::string& line) {
  if (!text.empty()) text += '\n';
  text += line;
}

bool IsLoggingOption(int code) {
  return code == kOptionVerbosity || (code >= kOptionConsole && code <= kOptionLogFileMaxSize);
}

// Applies one option to a scratch logger to learn whether it would be
// accepted, without touching the process's logger. The help letter is left
// out of a -V value so that the help is printed once, by the real run; no
// level name contains it, so the outcome is the same. Complaints are
// appended to `errors`. optind is left as it was.
bool WouldAccept(int code, const char* argument, int argc, char* argv[], std::string& errors) {
  Logger scratch(false);
  std::string complaints;
  scratch.SetLogFilter([&complaints](const LogRecord& record) {
    if (record.level <= LOG_LEVEL_ERROR) AppendLine(complaints, record.message);
    return false;
  });
  std::string value;
  if (argument != nullptr) {
    for (const char* p = argument; *p != '\0'; ++p) {
      if (code != kOptionVerbosity || *p != 'h') value += *p;
    }
  }
  const int savedOptind = optind;
  const bool accepted = HandleLoggingOption(code, argument != nullptr ? value.c_str() : nullptr, argc, argv,
                                            nullptr, scratch, LoggingOptionSource::kRunTimeRequest);
  optind = savedOptind;
  scratch.SetLogFilter(nullptr);
  if (!accepted && !complaints.empty()) AppendLine(errors, complaints);
  return accepted;
}

// The parse's error lines: records of level fatal or error that the calling
// thread logs while the capture is installed.
class ErrorCapture {
 public:
  explicit ErrorCapture(Logger& logger) : logger_(logger), state_(std::make_shared<State>()) {
    state_->thread = std::this_thread::get_id();
    std::shared_ptr<State> state = state_;
    Logger::Filter previous = logger_.SetLogFilter([state](const LogRecord& record) {
      if (record.level <= LOG_LEVEL_ERROR && std::this_thread::get_id() == state->thread) {
        AppendLine(state->text, record.message);
      }
      Logger::Filter next;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        next = state->previous;
      }
      return next ? next(record) : true;
    });
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->previous = std::move(previous);
  }
  ~ErrorCapture() {
    Logger::Filter previous;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      previous = state_->previous;
    }
    logger_.SetLogFilter(std::move(previous));
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // Only the calling thread writes the text.
  const std::string& Text() const { return state_->text; }

 private:
  struct State {
    std::thread::id thread;
    std::string text;          // written by `thread` only
    std::mutex mutex;          // guards previous
    Logger::Filter previous;
  };
  Logger& logger_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::mutex& LoggingArgumentsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string> DescribeLogParameters(const Logger& logger) {
  std::vector<std::string> words = GetLoggingOptions(logger);
  for (const auto& handler : logger.GetLogHandlers()) {
    if (handler->Target() != LOG_TARGET_FILE) continue;
    const auto file = std::dynamic_pointer_cast<FileLogHandler>(handler);
    if (file == nullptr) continue;
    words.push_back("--logfile");
    words.push_back(file->GetLogFilePath());
  }
  return words;
}

bool ParseLoggingArguments(int argc, char* argv[], Logger& logger, std::string& errors) {
  std::vector<struct option> options = LoggingLongOptions();
  options.push_back({nullptr, 0, nullptr, 0});
  bool helpShown = false;
  optind = 0;
  for (;;) {
    int index = 0;
    const int code = getopt_long(argc, argv, "V:", options.data(), &index);
    if (code == -1) return true;
    if (!IsLoggingOption(code)) {
      std::fprintf(stderr, "huh?  %d", code);
      std::fflush(stderr);
      continue;
    }
    if (!WouldAccept(code, optarg, argc, argv, errors)) return false;
    if (!HandleLoggingOption(code, optarg, argc, argv, &helpShown, logger, LoggingOptionSource::kRunTimeRequest)) {
      return false;
    }
  }
}

bool ApplyLogParameters(const std::vector<std::string>& words, Logger& logger, std::string& errorText) {
  std::vector<std::string> storage;
  storage.reserve(words.size() + 1);
  storage.emplace_back(kProgramName);
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& word : storage) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  std::lock_guard<std::mutex> lock(LoggingArgumentsMutex());
  std::string refused;
  bool parsed = false;
  std::string captured;
  {
    ErrorCapture capture(logger);
    parsed = ParseLoggingArguments(static_cast<int>(storage.size()), argv.data(), logger, refused);
    captured = capture.Text();
  }
  if (parsed) return true;
  errorText = refused;
  if (!captured.empty()) AppendLine(errorText, captured);
  if (errorText.empty()) errorText = kFailedText;
  return false;
}

}  // namespace qv
