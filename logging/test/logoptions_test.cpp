// Logging options: the -V language, the long options, the help text, the
// run-time path policy and the round trip through GetLoggingOptions.
#include "logoptions.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capturehandler.h"
#include "fileloghandler.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CaptureHandler;

// Everything a file descriptor receives while the object lives.
class CapturedOutput {
 public:
  // Redirects the descriptor itself, not a stdio stream, so output written by any route through
  // that descriptor is caught. The text goes to a file in a new temporary directory.
  explicit CapturedOutput(int fd) : fd_(fd), path_(testing::MakeTempDir("out") + "/captured") {
    // Text still buffered by stdio belongs to the time before the capture and would otherwise end
    // up in the file.
    std::fflush(nullptr);
    // Keeps the original target open under a second number so that Text() can put it back.
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CapturedOutput() { Text(); }
  // The first call ends the capture and restores the descriptor; later calls just read the file
  // again. The destructor calls it too, so the descriptor comes back even when a test leaves
  // early.
  std::string Text() {
    if (saved_ >= 0) {
      // Must come before the descriptor is switched back, or buffered output would go to the real
      // target and be missing from the file.
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return testing::ReadTextFile(path_);
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
};

struct ParseResult {
  // Turns false when HandleLoggingOption rejects an option; the words after it are then not
  // parsed.
  bool ok = true;
  bool help = false;
  // Index of the first word the parser left to the program, with "prog" counted as 0.
  int optindAfter = 0;
  // Messages of the severe records logged during this one parse.
  std::vector<std::string> complaints;
};

// Runs a getopt_long loop over "prog" + words, as a program would, handing
// every logging option to HandleLoggingOption until one is rejected.
class LogOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QVLOG_COLOR");
    // Has the two console handlers that the mute and colour checks look up. It is built after
    // QVLOG_COLOR is gone, so a value from the outside environment cannot reach it.
    logger = std::make_unique<Logger>(true);
    logger->AddLogHandler(complaints);
  }

  ParseResult Parse(const std::vector<std::string>& words,
                    LoggingOptionSource source = LoggingOptionSource::kCommandLine) {
    return ParseInto(*logger, words, source, complaints.get());
  }

  // Static and with a target of its own, so tests can also configure loggers other than the
  // fixture's. Without a capture handler the complaints stay empty.
  static ParseResult ParseInto(Logger& target, const std::vector<std::string>& words,
                               LoggingOptionSource source, CaptureHandler* capture = nullptr) {
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv = MakeCStringArray(storage);
    const int argc = static_cast<int>(storage.size());
    std::vector<struct option> options = LoggingLongOptions();
    // getopt_long finds the end of its table by an all-zero entry, which LoggingLongOptions()
    // leaves to its caller.
    options.push_back({nullptr, 0, nullptr, 0});

    // The capture handler lives for the whole test and may be used by several parses; records up
    // to this count belong to earlier ones.
    const std::size_t before = capture != nullptr ? capture->Records().size() : 0;
    ParseResult result;
    // In glibc 0, unlike 1, also resets the scanner's hidden state, which an earlier parse may
    // have left in the middle because of the break below.
    optind = 0;
    // Keeps getopt_long from printing its own messages.
    opterr = 0;
    int option = 0;
    // The colon makes -V take an argument, either attached or as the next word, so "-V" followed
    // by "" passes an empty string.
    while ((option = getopt_long(argc, argv.data(), "V:", options.data(), nullptr)) != -1) {
      // An unknown option or a missing argument is getopt_long's finding; it is passed over and
      // does not make the result fail.
      if (option == '?') continue;
      // The handler gets argc and argv too because it may take the following word as a path and
      // move optind past it, as "--logfile PATH" does.
      if (!HandleLoggingOption(option, optarg, argc, argv.data(), &result.help, target, source)) {
        result.ok = false;
        break;
      }
    }
    // Read after the loop, when both getopt_long and the handler have finished moving it.
    result.optindAfter = optind;
    if (capture != nullptr) {
      const std::vector<LogRecord> records = capture->Records();
      for (std::size_t i = before; i < records.size(); ++i) {
        if (!records[i].severe) continue;  // a file opened by the complaint says where it logs
        // Complaints must be raw so that a muted console handler still receives them.
        EXPECT_TRUE(records[i].raw) << records[i].message;
        result.complaints.push_back(records[i].message);
      }
    }
    return result;
  }

  std::shared_ptr<FileLogHandler> File() const {
    // Null when there is no file handler, and also when the handler at the file target is of
    // another class.
    return std::dynamic_pointer_cast<FileLogHandler>(logger->GetFileLogHandler());
  }
  bool ConsoleMuted() const {
    // Needs both console handlers to exist. That holds because the options mute them and do not
    // remove them.
    return logger->FindLogHandler(LOG_TARGET_STDOUT)->Muted() && logger->FindLogHandler(LOG_TARGET_STDERR)->Muted();
  }

  std::unique_ptr<Logger> logger;
  // Target 9: no option touches it, so it hears every complaint.
  std::shared_ptr<CaptureHandler> complaints = std::make_shared<CaptureHandler>(nullptr, 9);
};

TEST_F(LogOptionsTest, VerbosityLanguage) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    int level;
    std::vector<std::string> complaints;
  };
  // Level names may be shortened to two letters: "ve" is verbose, a lone "v" is an error. What
  // comes before an error stays in force, so "-V2xyz" fails and still leaves level 2. A minus
  // right before a number is refused, while "-V+-+4" passes with a plus last. Too large a number
  // is clamped with a warning and accepted.
  const std::vector<Case> cases = {
      {{"-V4"}, true, 4, {}},
      {{"-Vverbose"}, true, 4, {}},
      {{"-Vverb"}, true, 4, {}},
      {{"-Vve"}, true, 4, {}},
      {{"-V0"}, true, 0, {}},
      {{"-Vtr"}, true, 5, {}},
      {{"--verbosity", "2"}, true, 2, {}},
      {{"--verbosity=error"}, true, 1, {}},
      {{"-V", ""}, true, 3, {}},
      {{"-V1", "-V5"}, true, 5, {}},
      {{"-Vv"}, false, 3, {"Unexpected option at v in -Vv"}},
      {{"-V9"}, true, 5, {"Log level clamped to 5 (trace) in -V9"}},
      {{"-V3.5"}, false, 3, {"Unexpected option at .5 in -V3.5"}},
      {{"-V2xyz"}, false, 2, {"Unexpected option at xyz in -V2xyz"}},
      {{"-V-3"}, false, 3, {"Using '-' with log level makes no sense in -V-3"}},
      {{"-V+-+4"}, true, 4, {}},
      {{"-Vfa"}, true, 0, {}},
      {{"--verbosity", "zap"}, false, 3, {"Unexpected option at zap in zap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Every row starts from 3, so a 3 after a rejected word such as "-Vv" shows that the level was
    // not touched.
    logger->SetLogLevel(3);
    const ParseResult result = Parse(c.words);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(logger->GetLogLevel(), c.level);
    EXPECT_EQ(result.complaints, c.complaints);
  }
  const std::vector<LogRecord> records = complaints->Records();
  for (const LogRecord& record : records) {
    // Clamping is the one complaint in the table that does not reject the option, and the one
    // logged as a warning.
    const bool clamp = record.message.rfind("Log level clamped", 0) == 0;
    EXPECT_EQ(record.level, clamp ? LOG_LEVEL_WARNING : LOG_LEVEL_ERROR) << record.message;
  }
  EXPECT_EQ(File(), nullptr);  // "fa" is a level, not the file
}

TEST_F(LogOptionsTest, LettersSwitchHandlersAndKeepEarlierEffectsOnFailure) {
  // The first minus mutes the consoles through c; the second one, before f, is refused because a
  // minus is already in force.
  ParseResult result = Parse({"-V-c-f"});
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.complaints, ElementsAre("Multiple '-' in -V at -f"));
  EXPECT_TRUE(ConsoleMuted());  // the letters before the failure stay applied

  const std::string path = testing::MakeTempDir("opt") + "/chosen.log";
  // Read from left to right: "info" sets level 3, "-c" mutes the consoles, "+" switches back to
  // turning things on, F colours the file and f takes the next word as its path.
  result = Parse({"-Vinfo-c+Ff", path, "rest"});
  EXPECT_TRUE(result.ok);
  EXPECT_THAT(result.complaints, IsEmpty());
  EXPECT_EQ(logger->GetLogLevel(), 3);
  EXPECT_TRUE(ConsoleMuted());
  ASSERT_NE(File(), nullptr);
  EXPECT_TRUE(File()->ColorEnabled());
  EXPECT_EQ(File()->GetLogFilePath(), path);
  // "prog" is 0, the option word 1 and the path 2, so parsing stops at 3.
  EXPECT_EQ(result.optindAfter, 3);  // "rest" is the program's

  // A sign holds for all letters that follow it: in "-V-Fb" the single minus switches off both
  // colour and buffering. In "-Vinfoc" the c after the level name unmutes the consoles.
  result = Parse({"-Vinfoc", "-V-Fb"});
  EXPECT_FALSE(ConsoleMuted());
  EXPECT_FALSE(File()->ColorEnabled());
  EXPECT_FALSE(File()->GetBuffering());

  result = Parse({"-Vfb"});  // "fb" is no level: the file, then buffering
  EXPECT_TRUE(File()->GetBuffering());

  // The capital letters are colour switches, C for both consoles and F for the file.
  result = Parse({"-VC"});
  EXPECT_TRUE(logger->FindLogHandler(LOG_TARGET_STDOUT)->ColorEnabled());
  EXPECT_TRUE(logger->FindLogHandler(LOG_TARGET_STDERR)->ColorEnabled());
  // A minus before f removes the file handler altogether, whereas a minus before c just mutes.
  result = Parse({"-V-f"});
  EXPECT_EQ(File(), nullptr);
  result = Parse({"-V-C"});
  EXPECT_FALSE(logger->FindLogHandler(LOG_TARGET_STDOUT)->ColorEnabled());
}

TEST_F(LogOptionsTest, LongOptions) {
  const std::string dir = testing::MakeTempDir("opt") + "/";
  EXPECT_TRUE(Parse({"--no-console"}).ok);
  EXPECT_TRUE(ConsoleMuted());
  EXPECT_NE(logger->FindLogHandler(LOG_TARGET_STDOUT), nullptr);  // muted, not removed
  EXPECT_TRUE(Parse({"--console"}).ok);
  EXPECT_FALSE(ConsoleMuted());

  EXPECT_TRUE(Parse({"--console-color"}).ok);
  EXPECT_TRUE(logger->FindLogHandler(LOG_TARGET_STDERR)->ColorEnabled());
  EXPECT_TRUE(Parse({"--no-console-color"}).ok);
  EXPECT_FALSE(logger->FindLogHandler(LOG_TARGET_STDERR)->ColorEnabled());

  // --logfile: no path (the next word is an option), a separate path, an
  // attached one.
  ParseResult result = Parse({"--logfile", "-V4"});
  // The next word starts with '-', so it is not taken as a path. It remains an option of its own,
  // and level 4 shows that it was still parsed.
  EXPECT_EQ(File()->GetLogFilePath(), FileLogHandler::GetDefaultLogFilePath());
  EXPECT_EQ(logger->GetLogLevel(), 4);
  result = Parse({"--logfile", dir + "separate.log", "positional"});
  EXPECT_EQ(File()->GetLogFilePath(), dir + "separate.log");
  EXPECT_EQ(result.optindAfter, 3);
  result = Parse({"--logfile=" + dir + "attached.log", dir + "positional"});
  EXPECT_EQ(File()->GetLogFilePath(), dir + "attached.log");
  // With an attached path the next word is left alone, even though it looks like a path too.
  EXPECT_EQ(result.optindAfter, 2);
  // An equals sign with nothing after it counts as a mistake, unlike a plain --logfile, which
  // means the default path.
  result = Parse({"--logfile="});
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.complaints, ElementsAre("Expected a log file name, got an empty one for --logfile="));

  // The logger is shared by all parses of this test, so the file handler made by the earlier
  // --logfile words is still there. The rejected one did not remove it.
  EXPECT_TRUE(Parse({"--logfile-color"}).ok);
  EXPECT_TRUE(File()->ColorEnabled());
  EXPECT_TRUE(Parse({"--no-logfile-color"}).ok);
  EXPECT_FALSE(File()->ColorEnabled());
  EXPECT_TRUE(Parse({"--no-logfile-buffer"}).ok);
  EXPECT_FALSE(File()->GetBuffering());
  EXPECT_TRUE(Parse({"--logfile-buffer"}).ok);
  EXPECT_TRUE(File()->GetBuffering());
  EXPECT_TRUE(Parse({"--logfile-maxsize", "4096"}).ok);
  EXPECT_EQ(File()->GetMaxLogFileSize(), 4096u);
  EXPECT_TRUE(Parse({"--no-logfile"}).ok);
  EXPECT_EQ(File(), nullptr);
}

TEST_F(LogOptionsTest, MaximumSizeValues) {
  struct Case {
    const char* value;
    bool ok;
    const char* complaint;
  };
  // Zero and negative numbers are read and then refused as sizes. Text without digits, and a value
  // above the 64-bit limit of about 1.8e19, do not count as integers at all. A leading blank and
  // trailing letters are ignored, so " 42xyz" means 42.
  const Case cases[] = {
      {"0", false, "Expected positive size, got 0 for --logfile-maxsize"},
      {"-5", false, "Expected positive size, got -5 for --logfile-maxsize"},
      {"abc", false, "Expected integral size, got abc for --logfile-maxsize"},
      {"99999999999999999999", false, "Expected integral size, got 99999999999999999999 for --logfile-maxsize"},
      {" 42xyz", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ParseResult result = Parse({"--logfile-maxsize", c.value});
    EXPECT_EQ(result.ok, c.ok);
    if (c.complaint != nullptr) {
      EXPECT_THAT(result.complaints, ElementsAre(c.complaint));
    } else {
      EXPECT_THAT(result.complaints, IsEmpty());
    }
  }
  // The last row is the one accepted, so 42 remains. No row switches the file on, so the size
  // option must have created the handler itself.
  EXPECT_EQ(File()->GetMaxLogFileSize(), 42u);
}

TEST_F(LogOptionsTest, UnknownValueIsReportedButAccepted) {
  char prog[] = "prog";
  char word[] = "--mystery";
  char* argv[] = {prog, word, nullptr};
  // Sets the position getopt_long would have left after reading argv[1], since it is not run here.
  // The complaint takes the option's name from that word.
  optind = 2;
  EXPECT_TRUE(HandleLoggingOption(12345, nullptr, 2, argv, nullptr, *logger, LoggingOptionSource::kCommandLine));
  EXPECT_THAT(complaints->Messages(), ElementsAre("Unhandled argument value 12345 for --mystery"));
}

TEST_F(LogOptionsTest, FileLettersNeedAFileHandler) {
  Logger plain(false);
  // Occupies the file target with a handler that is not a FileLogHandler, so the file options find
  // something they cannot configure.
  plain.AddLogHandler(std::make_shared<CaptureHandler>(&plain, LOG_TARGET_FILE));
  CapturedOutput err(STDERR_FILENO);
  const ParseResult result = ParseInto(plain, {"-VF", "--logfile", "some.log"}, LoggingOptionSource::kCommandLine);
  EXPECT_TRUE(result.ok);
  // One message for F and one for --logfile. They go straight to stderr without a line break,
  // hence the text twice in a row, and neither option counts as rejected.
  EXPECT_EQ(err.Text(), "cannot log to file on this platformcannot log to file on this platform");
  EXPECT_EQ(result.optindAfter, 3);  // the path word is left alone
}

TEST_F(LogOptionsTest, HelpTextIsPrintedAsIs) {
  // The expected text is kept in a data file, so a change of the help text has to be made there as
  // well.
  const std::string golden = testing::ReadTextFile(std::string(QV_LOGGING_TEST_DATA) + "/logoptions_help.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(LoggingHelpText(), golden);

  CapturedOutput out(STDOUT_FILENO);
  // The h prints the help and parsing goes on, so the 4 behind it still sets the level. The help
  // flag leaves it to the program what to do next.
  const ParseResult result = Parse({"-Vh4"});
  EXPECT_EQ(out.Text(), golden);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.help);
  EXPECT_EQ(logger->GetLogLevel(), 4);
}

TEST_F(LogOptionsTest, RunTimeRequestsMayNameOnlyPrivateLogFiles) {
  const std::string config = GetUserConfigDirectory();
  const std::string logs = config + "logs/";
  const std::string test = std::getenv("VEK_TEST_DIR");
  // The folders must exist, because a path through a missing folder is refused whatever it leads
  // to. With them in place a refusal is due to the location alone.
  ASSERT_EQ(::mkdir((test + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((config + "sub").c_str(), 0700), 0);
  // A link inside the test directory that leads back into the configuration directory.
  ASSERT_EQ(::symlink(config.c_str(), (test + "/config-link").c_str()), 0);
  struct Case {
    std::string path;
    std::string resolved;  // "" when refused
  };
  // Directly in the configuration directory just logfile.txt is accepted. Files in logs/ and
  // anywhere below the test directory are accepted too. Folder links and ".." are resolved before
  // judging: config-link/device.log ends up beside the backing files and is refused,
  // config-link/logs/device.log ends up in logs/ and is accepted.
  const std::vector<Case> cases = {
      {"device.log", logs + "device.log"},  // a bare name goes into logs/
      {config + "logfile.txt", config + "logfile.txt"},
      {logs + "device.log", logs + "device.log"},
      {config + "sub/../logs/device.log", logs + "device.log"},
      {test + "/device.log", test + "/device.log"},
      {test + "/sub/device.log", test + "/sub/device.log"},
      {test + "/sub/../device.log", test + "/device.log"},
      {config + "device.log", ""},  // beside the registry's and the blocks' backing files
      {config + "VURORuraduve.memory_4096", ""},
      {config + "locks/VURORuraduve.mutex.lock", ""},
      {config + "sub/device.log", ""},
      {logs + "../device.log", ""},
      {test + "/config-link/device.log", ""},
      {test + "/config-link/logs/device.log", logs + "device.log"},
      {test + "/missing/device.log", ""},  // a folder that does not exist cannot be judged
      {"", ""},
      {".", ""},
      {"..", ""},
      {"a\\b.log", ""},
      {config, ""},
      {logs, ""},
      {config + "../escape.log", ""},
      {test + "/../escape.log", ""},
      {"./device.log", ""},
      {"/etc/device.log", ""},
      {test + "x/device.log", ""},  // a sibling that merely shares the prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolveLogFilePath(c.path, LoggingOptionSource::kRunTimeRequest), c.resolved);
    // The yes-or-no question must always agree with the resolver, where an empty result means
    // refused.
    EXPECT_EQ(IsLogFilePathAllowed(c.path, LoggingOptionSource::kRunTimeRequest), !c.resolved.empty());
    // On the command line the same paths come back unchanged, including those refused above.
    EXPECT_EQ(ResolveLogFilePath(c.path, LoggingOptionSource::kCommandLine), c.path);
  }
  struct stat info {};
  // The test does not create logs/ itself, but it must exist by now and be open to its owner
  // alone.
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Starts in a temporary directory and leaves it through "..", so the file would lie next to that
  // directory. The complaint quotes the path as it was given.
  const std::string outside = testing::MakeTempDir("outside") + "/../victim.log";
  ParseResult result = Parse({"--logfile", outside}, LoggingOptionSource::kRunTimeRequest);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.complaints,
              ElementsAre("Refusing log file " + outside +
                          " for --logfile: only the default log file, a file name or a path inside the user's log "
                          "or test directory may be given here"));
  EXPECT_EQ(File(), nullptr);  // nothing was switched on
  // The -V letter form has to obey the same rule as --logfile, and the check must come before a
  // handler is created.
  result = Parse({"-Vf", config + "VURORuraduve.memory_4096"}, LoggingOptionSource::kRunTimeRequest);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(File(), nullptr);

  result = Parse({"--logfile=" + test + "/granted.log"}, LoggingOptionSource::kRunTimeRequest);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(File()->GetLogFilePath(), test + "/granted.log");
  // A bare name is placed in logs/, and the handler then holds the full path.
  result = Parse({"--logfile=device.log"}, LoggingOptionSource::kRunTimeRequest);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(File()->GetLogFilePath(), logs + "device.log");
  // What the logger reports is accepted back.
  const std::vector<std::string> reported = GetLoggingOptions(*logger);
  ASSERT_THAT(reported, ElementsAre("-Vf", logs + "device.log"));
  // Starts without any handler, so the file handler found below can come from the reported words
  // alone.
  Logger fresh(false);
  EXPECT_TRUE(ParseInto(fresh, reported, LoggingOptionSource::kRunTimeRequest).ok);
  EXPECT_EQ(std::dynamic_pointer_cast<FileLogHandler>(fresh.GetFileLogHandler())->GetLogFilePath(),
            logs + "device.log");
  // The command line keeps its forms: a bare name is a file of the current directory.
  result = Parse({"--logfile=device.log"});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(File()->GetLogFilePath(), "device.log");
}

TEST_F(LogOptionsTest, RunTimeLogFilesAndTheirRotationLockAreNotReachedThroughLinks) {
  const std::string config = GetUserConfigDirectory();
  const std::string test = std::getenv("VEK_TEST_DIR");
  const std::string victim = config + "victim.data";
  ASSERT_TRUE(testing::WriteTextFile(victim, "precious"));
  // The link itself lies in the permitted directory, so its name is acceptable while its target is
  // not.
  ASSERT_EQ(::symlink(victim.c_str(), (test + "/linked.log").c_str()), 0);
  // The option is accepted; the link matters when the file is opened for writing. "-V-b" turns
  // buffering off, so a record cannot sit in a buffer and make the check below pass too early.
  ASSERT_TRUE(Parse({"--logfile=" + test + "/linked.log", "-V-b"}, LoggingOptionSource::kRunTimeRequest).ok);
  logger->LogMessage(false, "", __FILE__, __LINE__, "Test", LOG_LEVEL_ERROR, "%s", "through the link?");
  EXPECT_EQ(testing::ReadTextFile(victim), "precious");

  // The rotation lock is neither emptied nor followed.
  ASSERT_TRUE(testing::WriteTextFile(test + "/.kept.lock", "lock content"));
  ASSERT_TRUE(Parse({"--logfile=" + test + "/kept.log", "-V-b"}, LoggingOptionSource::kRunTimeRequest).ok);
  logger->LogMessage(false, "", __FILE__, __LINE__, "Test", LOG_LEVEL_ERROR, "%s", "kept");
  EXPECT_EQ(testing::ReadTextFile(test + "/.kept.lock"), "lock content");
  // Shows that logging really took place, so the untouched lock is not merely the result of
  // nothing having been written.
  EXPECT_NE(testing::ReadTextFile(test + "/kept.log").find("kept"), std::string::npos);
  // This time the log name is ordinary and the lock is the link; opening the lock must not reach
  // the file behind it either.
  ASSERT_EQ(::symlink(victim.c_str(), (test + "/.linkedlock.lock").c_str()), 0);
  ASSERT_TRUE(Parse({"--logfile=" + test + "/linkedlock.log", "-V-b"}, LoggingOptionSource::kRunTimeRequest).ok);
  logger->LogMessage(false, "", __FILE__, __LINE__, "Test", LOG_LEVEL_ERROR, "%s", "locked?");
  EXPECT_EQ(testing::ReadTextFile(victim), "precious");
}

TEST_F(LogOptionsTest, DescribesALoggerByItsDifferencesFromTheDefaults) {
  // The fixture's extra capture handler does not show up: it sits at a target the options do not
  // describe.
  EXPECT_THAT(GetLoggingOptions(*logger), IsEmpty());
  logger->GetOrCreateFileLogHandler();
  // The path is left out while it is the default one.
  EXPECT_THAT(GetLoggingOptions(*logger), ElementsAre("-Vf"));

  const std::string path = testing::MakeTempDir("opt") + "/other.log";
  logger->SetLogLevel(5);
  File()->SetLogFilePath(path);
  File()->SetBuffering(false);
  // The path is a separate word right after "-Vf", where the parser looks for it. Buffering is
  // mentioned because it is off, which differs from the default.
  EXPECT_THAT(GetLoggingOptions(*logger), ElementsAre("-V5", "-Vf", path, "-V-b"));
}

TEST_F(LogOptionsTest, DescriptionRoundTripsThroughAFreshLogger) {
  const std::string dir = testing::MakeTempDir("trip") + "/";
  // Covers an untouched logger, consoles muted and coloured, the default file, and files with
  // their own path, size, colour and buffering, given in both letter and long form.
  const std::vector<std::vector<std::string>> setups = {
      {},
      {"-V5"},
      {"-V0", "-VC"},
      {"-V-c"},
      {"-VC-c"},
      {"--logfile"},
      {"-V4", "-Vf", dir + "a.log", "-V-b"},
      {"-VfF", "--logfile-maxsize", "1000"},
      {"--logfile=" + dir + "b.log", "--no-logfile-buffer", "--logfile-color", "--no-console"},
  };
  for (const std::vector<std::string>& setup : setups) {
    SCOPED_TRACE(::testing::PrintToString(setup));
    Logger configured(true);
    ASSERT_TRUE(ParseInto(configured, setup, LoggingOptionSource::kCommandLine).ok);
    const std::vector<std::string> words = GetLoggingOptions(configured);

    // The words describe differences from the defaults, so they must be applied to a logger that
    // starts from the same defaults as the first one.
    Logger fresh(true);
    ASSERT_TRUE(ParseInto(fresh, words, LoggingOptionSource::kCommandLine).ok);
    // Equal words alone would not reveal a setting that the description forgets, so the settings
    // are also compared one by one below.
    EXPECT_EQ(GetLoggingOptions(fresh), words);
    EXPECT_EQ(fresh.GetLogLevel(), configured.GetLogLevel());
    EXPECT_EQ(fresh.GetFileLogHandler() != nullptr, configured.GetFileLogHandler() != nullptr);
    auto before = std::dynamic_pointer_cast<FileLogHandler>(configured.GetFileLogHandler());
    auto after = std::dynamic_pointer_cast<FileLogHandler>(fresh.GetFileLogHandler());
    // When neither logger has a file handler there is nothing to compare; the check above already
    // catches one having it without the other.
    if (before != nullptr && after != nullptr) {
      EXPECT_EQ(after->GetLogFilePath(), before->GetLogFilePath());
      EXPECT_EQ(after->GetBuffering(), before->GetBuffering());
      EXPECT_EQ(after->ColorEnabled(), before->ColorEnabled());
      EXPECT_EQ(after->GetMaxLogFileSize(), before->GetMaxLogFileSize());
    }
  }
}

TEST_F(LogOptionsTest, VerbosityOutsideTheOptionRangeIsDescribedClamped) {
  // The logger stores 9 as given, but the options know just 0 to 5. The description is clamped, so
  // reading it back raises no complaint, though it gives 5 and not 9.
  logger->SetLogLevel(9);
  EXPECT_THAT(GetLoggingOptions(*logger), ElementsAre("-V5"));
  logger->SetLogLevel(-2);
  EXPECT_THAT(GetLoggingOptions(*logger), ElementsAre("-V0"));
}

}  // namespace
}  // namespace qv
