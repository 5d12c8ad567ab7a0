/*
 * Composes the pieces of a log line by appending them to a string the caller owns, so a handler
 * can chain time, level and prefix into one buffer. FormatLogPrefix picks the file form or the
 * class form by level, and the class form takes its name from ShortFunctionName. Level names,
 * letters and colours come from parallel tables indexed by level, with KnownLevel keeping other
 * values out.
 */
#include "loghandler.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "osutils.h"

namespace qv {
namespace {

constexpr int kLevelCount = 6;
const char* const kLevelNames[kLevelCount] = {"FATAL", "error", "warning", "info", "verbose", "trace"};
const char* const kLevelLetters[kLevelCount] = {"F", "E", "W", "I", "V", "T"};
constexpr int kLevelColors[kLevelCount] = {7, 7, 6, 0, 4, 5};

const char* const kAnsiSequences[] = {"\x1b[m",    "\x1b[1;37m", "\x1b[2m",    "\x1b[35m",
                                      "\x1b[1;34m", "\x1b[1;30m", "\x1b[1;33m", "\x1b[1;31m"};

bool KnownLevel(int level) { return level >= 0 && level < kLevelCount; }

// Division that rounds down rather than toward zero, for times before 1970: -1 tick over 10000000
// gives -1, not 0. The divisor must be positive.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  int64_t q = value / divisor;
  if (value % divisor != 0 && value < 0) --q;
  return q;
}

}  // namespace

LogHandler::LogHandler(Logger* owner, int target) : owner_(owner), target_(target) {}

LogHandler::~LogHandler() = default;

bool LogHandler::ReadColorSetting() {
  const char* value = std::getenv("QVLOG_COLOR");
  if (value == nullptr) return false;
  const bool off = std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0 ||
                   std::strcmp(value, "no") == 0 || std::strcmp(value, "false") == 0;
  SetColorEnabled(!off);
  return true;
}

void LogHandler::FormatLogPrefix(std::string& out, const LogRecord& record) {
  if (record.level < LOG_LEVEL_WARNING) {
    FormatFileLinePrefix(out, record);
  } else {
    FormatClassPrefix(out, record);
  }
}

void LogHandler::FormatFileLinePrefix(std::string& out, const LogRecord& record) {
  out += '[';
  if (record.file == nullptr) {
    out += record.function != nullptr ? record.function : "???";
  } else {
    out += GetFileName(record.file);
    out += ':';
    out += std::to_string(record.line);
  }
  out += "] ";
}

void LogHandler::FormatClassPrefix(std::string& out, const LogRecord& record) {
  out += '[';
  out += ShortFunctionName(record, 16);
  out += "] ";
}

std::string LogHandler::ShortFunctionName(const LogRecord& record, std::size_t maxLength) {
  const std::string function = record.function != nullptr ? record.function : "";
  if (function.size() >= 2) {
    // The search starts at the last place where "::" can begin; the size test above keeps that
    // subtraction from wrapping. For "qv::Logger::Log" p is 10 and q is 2, so the part is 6
    // characters from index 4, "Logger".
    const std::size_t p = function.rfind("::", function.size() - 2);
    if (p != std::string::npos) {
      // With p at 0, p - 1 would wrap and find the same "::" again, so q is set to none and the
      // part comes out empty.
      const std::size_t q = p == 0 ? std::string::npos : function.rfind("::", p - 1);
      const std::string part =
          q == std::string::npos ? function.substr(0, p) : function.substr(q + 2, p - q - 2);
      return part.substr(0, maxLength);
    }
  }
  if (function == "TestBody" || function.find("lambda") != std::string::npos ||
      function.find("operator") != std::string::npos) {
    std::string place;
    if (record.file != nullptr) {
      // Only the file name is cut; the line number is added whole, so the result may exceed
      // maxLength.
      place = GetFileName(record.file).substr(0, maxLength);
      place += ':';
    }
    return place + std::to_string(record.line);
  }
  return function.substr(0, maxLength);
}

void LogHandler::FormatLogTime(std::string& out, int64_t time, bool longForm) {
  const time_t seconds = static_cast<time_t>(FloorDiv(time, 10000000));
  // Both quotients round down, which keeps the result in 0..999: for time -1 it is -1 + 1000 =
  // 999, within second -1.
  const int64_t millis = FloorDiv(time, 10000) - FloorDiv(time, 10000000) * 1000;
  std::tm local{};
  char text[128];
  if (::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof text, longForm ? "%c" : "%H%M%S", &local) == 0) {
    // A failed conversion leaves the buffer unspecified, so it is emptied; the short form still
    // gets its fraction.
    text[0] = '\0';
  }
  out += text;
  if (!longForm) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    out += fraction;
  }
}

int LogHandler::LevelColor(int level) { return KnownLevel(level) ? kLevelColors[level] : 7; }

const char* LogHandler::LogLevelName(int level) {
  return KnownLevel(level) ? kLevelNames[level] : "???";
}

const char* LogHandler::LevelLetter(int level) {
  return KnownLevel(level) ? kLevelLetters[level] : "?";
}

BaseStdioLogHandler::BaseStdioLogHandler(Logger* owner, int target) : LogHandler(owner, target) {}

void BaseStdioLogHandler::SetColor(std::string& out, int index) const {
  if (ColorEnabled()) out += AnsiSequence(index);
}

const char* BaseStdioLogHandler::AnsiSequence(int index) {
  return index >= 0 && index < 8 ? kAnsiSequences[index] : kAnsiSequences[0];
}

}  // namespace qv
