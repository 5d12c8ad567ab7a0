// Helpers for the JSON tests: a log capture and a folder of JSON files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "jsonutils.h"
#include "logger.h"
#include "testenv.h"

namespace qv {
namespace testing {

// A parsed document (a test failure when text is no JSON).
inline Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::ostringstream errors;
  EXPECT_TRUE(ParseJsonString(text, value, errors)) << text << errors.str();
  return value;
}

// Takes every record of the process-wide logger while it lives (nothing
// reaches the console) and raises the verbosity to `level`.
class LogCapture {
 public:
  explicit LogCapture(int level = LOG_LEVEL_INFO)
      : state_(std::make_shared<State>()), previousLevel_(Logger::Instance().SetLogLevel(level)) {
    std::shared_ptr<State> state = state_;
    previousFilter_ = Logger::Instance().SetLogFilter([state](const LogRecord& record) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->records.push_back(record);
      return false;
    });
  }
  ~LogCapture() {
    Logger::Instance().SetLogFilter(previousFilter_);
    Logger::Instance().SetLogLevel(previousLevel_);
  }

  std::vector<LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
  }
  // The messages of records at `level`.
  std::vector<std::string> Messages(int level) const {
    std::vector<std::string> out;
    for (const LogRecord& record : Records()) {
      if (record.level == level) out.push_back(record.message);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<State> state_;
  int previousLevel_;
  Logger::Filter previousFilter_;
};

// A fresh folder for documents and a fresh data directory (QV_VEK_DATA).
class JsonFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("json") + "/";
    dataDir_ = MakeTempDir("data") + "/";
    ::setenv("QV_VEK_DATA", dataDir_.c_str(), 1);
  }

  // Writes content to dir_ + name and returns the path.
  std::string Write(const std::string& name, const std::string& content) {
    return WriteIn(dir_, name, content);
  }
  static std::string WriteIn(const std::string& dir, const std::string& name,
                             const std::string& content) {
    const std::string path = dir + name;
    EXPECT_TRUE(WriteTextFile(path, content)) << path;
    return path;
  }

  std::string dir_;
  std::string dataDir_;
};

}  // namespace testing
}  // namespace qv
