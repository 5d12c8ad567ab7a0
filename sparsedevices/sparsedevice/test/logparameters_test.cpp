// The logging requests: the process logger read and changed as logging
// options, under the run-time log file policy.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fileloghandler.h"
#include "logcapture.h"
#include "logger.h"
#include "sparsedevicerequests.pb.h"
#include "standardrequestsfixture.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;

// Puts the process logger's verbosity and handler list back as they were.
class LoggerRestorer {
 public:
  // Runs before the test body, so what it saves is the state before any LogCapture or request of
  // the test touched the logger.
  LoggerRestorer() : level_(Logger::Instance().GetLogLevel()), handlers_(Logger::Instance().GetLogHandlers()) {}
  // Empties the list first and then adds the saved handlers in their saved order, so handlers a
  // test added are dropped and none is listed twice.
  ~LoggerRestorer() {
    Logger& logger = Logger::Instance();
    // Removing while walking needs GetLogHandlers to hand out a copy; a reference to the live list
    // would be invalidated by the first removal.
    for (const auto& handler : logger.GetLogHandlers()) logger.RemoveLogHandler(handler.get());
    for (const auto& handler : handlers_) logger.AddLogHandler(handler);
    logger.SetLogLevel(level_);
  }

 private:
  int level_;
  std::vector<Logger::HandlerPtr> handlers_;
};

class LogParameterRequests : public testing::StandardRequestsTest {
 protected:
  static sd::SetLogParameters SetWords(const std::vector<std::string>& words) {
    sd::SetLogParameters request;
    for (const std::string& word : words) request.add_arguments(word);
    return request;
  }
  std::vector<std::string> GetWords() {
    const auto reply = Ask<sd::GetLogParameters::Reply>(sd::GetLogParameters());
    // Both iterators must come from the same named reply, which is why it is not asked for inline.
    return {reply.arguments().begin(), reply.arguments().end()};
  }
  // The answer to SetLogParameters: "" for its reply, else the error text.
  std::string Set(const std::vector<std::string>& words) {
    const std::optional<testing::Frames> answer = Exchange(SetWords(words));
    if (!answer || answer->size() != 3) return "<no answer>";
    // Frame 1 carries the message type. An answer that is neither the reply nor an error comes
    // back as its type in angle brackets, so it can't pass for the "" of success.
    if (answer->at(1) == "qv.sd.SetLogParameters.Reply") return "";
    const std::string error = ErrorText(*answer);
    return error.empty() ? "<" + answer->at(1) + ">" : error;
  }

  static std::string TestLogDirectory() {
    const char* dir = std::getenv("VEK_TEST_DIR");
    return dir != nullptr ? dir : "";
  }

  // Destroyed after the locals of the test body, so a test's LogCapture is already gone when the
  // logger is put back.
  LoggerRestorer restorer;
};

TEST_F(LogParameterRequests, OptionsSetAreReadBackAndAcceptedAgain) {
  LogCapture logs(LOG_LEVEL_INFO);
  EXPECT_EQ(Set({"-V4"}), "");
  EXPECT_EQ(Logger::Instance().GetLogLevel(), 4);
  const std::vector<std::string> words = GetWords();
  // Exactly one word: with no file handler installed, no --logfile pair is listed.
  EXPECT_THAT(words, ElementsAre("-V4"));
  // Without this reset the last check would pass on the 4 left by the first Set, even if the words
  // read back did nothing.
  Logger::Instance().SetLogLevel(LOG_LEVEL_INFO);
  EXPECT_EQ(Set(words), "");
  EXPECT_EQ(Logger::Instance().GetLogLevel(), 4);
}

TEST_F(LogParameterRequests, NoWordsAndForeignWordsChangeNothingAndSucceed) {
  LogCapture logs(LOG_LEVEL_INFO);
  // Taken after the LogCapture exists, so whatever the capture does to the handler list is part of
  // the baseline.
  const auto handlersBefore = Logger::Instance().GetLogHandlers();
  EXPECT_EQ(Set({}), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Set({"--bogus", "plain-word", "-x"}), "");
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  // Each unknown option answers "huh?  63" and nothing after it.
  EXPECT_THAT(stderrText, EndsWith("huh?  63"));
  // EndsWith sees only the last message; this covers the earlier ones too, as none may be followed
  // by a newline.
  EXPECT_THAT(stderrText, Not(HasSubstr("huh?  63\n")));
  EXPECT_EQ(Logger::Instance().GetLogLevel(), LOG_LEVEL_INFO);
  EXPECT_EQ(Logger::Instance().GetLogHandlers(), handlersBefore);
}

TEST_F(LogParameterRequests, ARejectedValueAnswersTheErrorAndKeepsTheEarlierOptions) {
  LogCapture logs(LOG_LEVEL_INFO);
  // Words apply from left to right: -V2 sets level 2, "lots" is rejected as a size, and parsing
  // ends before -V5.
  const std::string text = Set({"-V2", "--logfile-maxsize", "lots", "-V5"});
  EXPECT_EQ(text, "Expected integral size, got lots for --logfile-maxsize");
  EXPECT_TRUE(logs.Has(text));
  EXPECT_EQ(Logger::Instance().GetLogLevel(), 2);  // the option before it stays, the one after never ran
  EXPECT_EQ(Logger::Instance().GetFileLogHandler(), nullptr);
  Logger::Instance().SetLogLevel(LOG_LEVEL_INFO);
  EXPECT_THAT(Set({"-Vnonsense"}), HasSubstr("Unexpected option at nonsense"));
}

TEST_F(LogParameterRequests, ARefusedLogFileAppliesNothingOfItsWord) {
  const std::string refused = "/etc/qv-refused-log.txt";
  // The last two forms pack a level and the file option into one word. For "-V5f" the level must
  // not become 5 when the path is refused, and in the last case the trailing -V2 must not run
  // either, so the level stays at LOG_LEVEL_INFO.
  const std::vector<std::vector<std::string>> requests = {
      {"--logfile", refused},
      {"--logfile=" + refused},
      {"-V5f", refused},
      {"-V4cf", refused, "-V2"},
  };
  for (const auto& words : requests) {
    SCOPED_TRACE(words[0]);
    LogCapture logs(LOG_LEVEL_INFO);
    const auto handlersBefore = Logger::Instance().GetLogHandlers();
    const std::string text = Set(words);
    EXPECT_THAT(text, HasSubstr("Refusing log file " + refused));
    EXPECT_EQ(Logger::Instance().GetLogLevel(), LOG_LEVEL_INFO);
    // Compares the handler pointers in order, so a handler swapped for an equal one would also
    // fail.
    EXPECT_EQ(Logger::Instance().GetLogHandlers(), handlersBefore);
    EXPECT_EQ(Logger::Instance().GetFileLogHandler(), nullptr);
  }
}

TEST_F(LogParameterRequests, EveryFileHandlerIsListedWithItsPath) {
  LogCapture logs(LOG_LEVEL_INFO);
  // An unset VEK_TEST_DIR gives "", which would turn the paths below into files at the root of the
  // file system.
  ASSERT_FALSE(TestLogDirectory().empty());
  const std::string first = TestLogDirectory() + "/device-one.log";
  EXPECT_EQ(Set({"--logfile", first}), "");
  // Installed directly on the logger, not through a request, so the listing has to come from the
  // handler list and not from remembered request words.
  auto second = std::make_shared<FileLogHandler>(&Logger::Instance());
  const std::string secondPath = TestLogDirectory() + "/device-two.log";
  second->SetLogFilePath(secondPath);
  Logger::Instance().AddLogHandler(second);

  const std::vector<std::string> words = GetWords();
  // Must stop the test when it fails: words.end() - 4 below is undefined on a shorter vector.
  ASSERT_GE(words.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(words.end() - 4, words.end()),
              ElementsAre("--logfile", first, "--logfile", secondPath));
  // The description is accepted back.
  EXPECT_EQ(Set(words), "");
}

TEST_F(LogParameterRequests, OtherThreadsErrorsStayOutOfTheAnswer) {
  LogCapture logs(LOG_LEVEL_INFO);
  std::atomic<bool> stop{false};
  std::thread noise([&stop] {
    while (!stop.load()) QV_LOG(LOG_LEVEL_ERROR, "noise from another thread");
  });
  for (int i = 0; i < 20; ++i) {
    // Compares the whole text, so a single noise line mixed into the answer fails the test.
    ASSERT_EQ(Set({"--logfile-maxsize", "0"}), "Expected positive size, got 0 for --logfile-maxsize");
  }
  // Has to precede the join, since the thread loops until it sees the flag.
  stop = true;
  noise.join();
}

TEST_F(LogParameterRequests, TwoDevicesChangingTheLoggerAtOnceLeaveItsFilterInPlace) {
  // A second device on its own thread: both parse at the same time.
  testing::RequestBench otherBench;
  auto other = std::make_unique<testing::TestDevice>();
  other->Attach(otherBench.Server(), "other");
  LogCapture logs(LOG_LEVEL_INFO);
  std::thread second([&] {
    for (int i = 0; i < 20; ++i) {
      // Sends -1 where the main thread sends 0, so an error text that crossed over between the two
      // parses would show in the main thread's comparison.
      otherBench.Send(SetWords({"--logfile-maxsize", "-1"}));
      // The device answers only when its messages are processed, so this thread alternates
      // processing and polling. The bound of 400 tries ends the wait if no answer comes.
      for (int tries = 0; tries < 400; ++tries) {
        other->ProcessMessages();
        if (otherBench.Answer(5)) break;
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Set({"--logfile-maxsize", "0"}), "Expected positive size, got 0 for --logfile-maxsize");
  }
  // The thread uses `other` by reference, so it must have finished before the device is destroyed.
  second.join();
  other.reset();
  // The capture of the LogCapture is still the logger's filter.
  QV_LOG(LOG_LEVEL_ERROR, "after both");
  // If overlapping parses put the filter back in the wrong order, one of them could leave a filter
  // other than the capture's, and this line would be missing.
  EXPECT_TRUE(logs.Has("after both"));
}

}  // namespace
}  // namespace qv
