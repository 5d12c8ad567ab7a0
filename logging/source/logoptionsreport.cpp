// GetLoggingOptions: a logger's set-up as logging options.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fileloghandler.h"
#include "logger.h"
#include "logoptions.h"
#include "osutils.h"

namespace qv {
namespace {

// Collects -V letters into words. A letter switched on right after one
// switched off gets a '+', since the '-' would otherwise carry over.
class VerbosityWords {
 public:
  // Keeps a reference to the caller's vector, which must outlive this object. Pending letters
  // reach it only through Flush; destruction does not write them.
  explicit VerbosityWords(std::vector<std::string>& words) : words_(words) {}

  void Text(const std::string& text) {
    letters_ += text;
    disabled_ = false;
  }
  // Writes a sign only when the state changes: C off, c off, then F on gives "-Cc+F".
  void Letter(char letter, bool on) {
    if (!on) {
      letters_ += disabled_ ? "" : "-";
      disabled_ = true;
    } else if (disabled_) {
      letters_ += '+';
      disabled_ = false;
    }
    letters_ += letter;
  }
  // An empty group adds nothing, so no bare "-V" appears. The sign state restarts because a '-'
  // holds only within its own -V word.
  void Flush() {
    if (!letters_.empty()) words_.push_back("-V" + letters_);
    letters_.clear();
    disabled_ = false;
  }
  // Pending letters go out first, so that a path follows directly after the word whose 'f' it
  // belongs to.
  void Word(const std::string& word) {
    Flush();
    words_.push_back(word);
  }

 private:
  std::vector<std::string>& words_;
  std::string letters_;
  bool disabled_ = false;
};

// Colour of a pair of console handlers: on when either has it.
bool ConsoleColor(const Logger::HandlerPtr& out, const Logger::HandlerPtr& err) {
  return (out != nullptr && out->ColorEnabled()) || (err != nullptr && err->ColorEnabled());
}

// A console counts as switched off when no console handler prints
// ordinary records.
bool ConsoleOff(const Logger& logger) {
  // Also true when the logger has no console handler at all.
  for (const auto& handler : logger.GetLogHandlers()) {
    const bool console = handler->Target() == LOG_TARGET_STDOUT || handler->Target() == LOG_TARGET_STDERR;
    if (console && !handler->Muted()) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> GetLoggingOptions(const Logger& logger) {
  std::vector<std::string> words;
  VerbosityWords text(words);
  // Settings are compared with this fresh logger, so that only differences become words.
  Logger reference(true);

  const int level = logger.GetLogLevel();
  if (level != reference.GetLogLevel()) {
    // The option language knows levels 0 to 5 only: 9 is reported as "5" and -2 as "0".
    text.Text(std::to_string(std::min(std::max(level, 0), static_cast<int>(LOG_LEVEL_TRACE))));
  }

  const auto out = logger.FindLogHandler(LOG_TARGET_STDOUT);
  const auto err = logger.FindLogHandler(LOG_TARGET_STDERR);
  if (out != nullptr && err != nullptr) {
    const bool colour = ConsoleColor(out, err);
    const bool referenceColour = ConsoleColor(reference.FindLogHandler(LOG_TARGET_STDOUT),
                                              reference.FindLogHandler(LOG_TARGET_STDERR));
    if (colour != referenceColour) text.Letter('C', colour);
  }
  if (ConsoleOff(logger)) text.Letter('c', false);

  const auto handler = logger.GetFileLogHandler();
  if (handler != nullptr) {
    // File letters get a word of their own: a coloured log at another path gives "-Vf", the path,
    // "-VF"; at the default path it is just "-VfF".
    text.Flush();
    text.Letter('f', true);
    if (const auto file = std::dynamic_pointer_cast<FileLogHandler>(handler)) {
      const FileLogHandler defaults(&reference);
      const std::string path = file->GetLogFilePath();
      if (!path.empty() && path != FileLogHandler::GetDefaultLogFilePath()) {
        // An absolute path still names the same file when the words are applied in another working
        // directory, and its leading '/' cannot be taken for an option.
        text.Word(GetAbsolutePath(path));
      }
      if (file->ColorEnabled() != defaults.ColorEnabled()) text.Letter('F', file->ColorEnabled());
      if (file->GetBuffering() != defaults.GetBuffering()) text.Letter('b', file->GetBuffering());
      if (file->GetMaxLogFileSize() != defaults.GetMaxLogFileSize()) {
        // The size limit has no -V letter, so it takes a long option and its value as two words.
        text.Word("--logfile-maxsize");
        text.Word(std::to_string(file->GetMaxLogFileSize()));
      }
    }
  }
  text.Flush();
  return words;
}

}  // namespace qv
