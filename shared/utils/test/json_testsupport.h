// Helpers for the JSON tests: parsing and a folder of JSON files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "jsonutils.h"
#include "logcapture.h"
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
