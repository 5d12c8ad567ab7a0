// Shared set-up of the file log handler tests: a private logger whose only
// other handler captures the file handler's own reports, a log file in a
// fresh directory, a fixed wall clock and lock waits of one attempt each.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturehandler.h"
#include "fileloghandler.h"
#include "logger.h"
#include "osutils.h"
#include "steadyclock.h"
#include "stringutils.h"
#include "testenv.h"

namespace qv {
namespace testing {

// 2024-03-05 12:34:56.789 UTC in 100-ns ticks.
constexpr int64_t kFixedSeconds = 1709642096;
constexpr int64_t kFixedTicks = kFixedSeconds * kTicksPerSecond + 789 * kTicksPerMillisecond;

inline std::atomic<int64_t> g_fakeTicks{kFixedTicks};
inline int64_t FakeTicks() { return g_fakeTicks.load(); }

// Captures records and optionally reacts to each one (on the logging thread).
class ReportHandler : public CaptureHandler {
 public:
  ReportHandler() : CaptureHandler(nullptr, 9) {}
  void Write(const LogRecord& record) override {
    CaptureHandler::Write(record);
    std::function<void(const LogRecord&)> hook;
    {
      std::lock_guard<std::mutex> lock(hookMutex_);
      hook = hook_;
    }
    if (hook) hook(record);
  }
  void SetHook(std::function<void(const LogRecord&)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook_ = std::move(hook);
  }
  // Whether `message` arrived, among the records from index `from` on.
  bool Saw(const std::string& message, std::size_t from = 0) const {
    const std::vector<std::string> seen = Messages();
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i] == message) return true;
    }
    return false;
  }
  std::size_t Count() const { return Records().size(); }

 private:
  std::mutex hookMutex_;
  std::function<void(const LogRecord&)> hook_;
};

// The lines of a text file, without their '\n'.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = ReadTextFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline void SetModificationTime(const std::string& path, int64_t seconds) {
  const struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

inline int64_t ModificationTime(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : -1;
}

inline unsigned PermissionBits(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 0777) : 0u;
}

// dir + base + "-YYYYMMDD" (local date of `seconds`) + suffix + ext.
inline std::string DatedName(const std::string& dir, const std::string& base, int64_t seconds,
                             const std::string& ext, const std::string& suffix = "") {
  const time_t when = static_cast<time_t>(seconds);
  std::tm local{};
  char date[32] = "";
  ::localtime_r(&when, &local);
  std::strftime(date, sizeof date, "-%Y%m%d", &local);
  return dir + base + date + suffix + ext;
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSystemClockForTesting(&FakeTicks);
    g_fakeTicks = kFixedTicks;
    SetThreadName("main");
    dir = MakeTempDir("log") + "/";
    path = dir + "test.log";
    logger.AddLogHandler(reports);
    handler = MakeHandler(path);
  }
  void TearDown() override {
    handler.reset();
    SetSystemClockForTesting(nullptr);
  }

  std::shared_ptr<FileLogHandler> MakeHandler(const std::string& file) {
    auto made = std::make_shared<FileLogHandler>(&logger);
    made->SetWaitsForTesting(FileLogHandler::Waits{0, 0, 0, 0});
    made->SetLogFilePath(file);
    return made;
  }

  // A record from one fixed call site (file "src/widget.cpp").
  static LogRecord Record(const std::string& message, int level = LOG_LEVEL_INFO, int line = 42) {
    LogRecord record;
    record.time = g_fakeTicks.load();
    record.file = "src/widget.cpp";
    record.function = "Widget::Update";
    record.line = line;
    record.level = level;
    record.severe = IsSevereLevel(level);
    record.message = message;
    return record;
  }

  // "123456.789 <exe~main> I [widget.cpp:42] " + message, as written for
  // Record(message) at the fixed time.
  static std::string Line(const std::string& message, const char* letter = "I", int line = 42) {
    return "123456.789 <" + GetExecutableName() + "~main> " + letter + " [widget.cpp:" +
           std::to_string(line) + "] " + message;
  }

  // The lines after the header.
  std::vector<std::string> Body(const std::string& file) const {
    std::vector<std::string> lines = FileLines(file);
    if (!lines.empty() && StartsWith(lines[0], "*** ")) lines.erase(lines.begin());
    return lines;
  }
  std::vector<std::string> Body() const { return Body(path); }

  std::string dir;
  std::string path;
  Logger logger{false};
  std::shared_ptr<ReportHandler> reports = std::make_shared<ReportHandler>();
  std::shared_ptr<FileLogHandler> handler;
};

}  // namespace testing
}  // namespace qv
