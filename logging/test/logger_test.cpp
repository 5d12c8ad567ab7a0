/*
 * Drives the logger from the call-site macros through formatting, filter and handlers, and checks
 * what arrives at the far end. A typical test builds its own Logger, attaches a CaptureHandler,
 * logs through LogMessage and compares the captured records or texts. The macro tests use the
 * process-wide logger instead, so their fixture swaps its handlers and puts the defaults back. The
 * clock hook is process-wide too: a test that sets it removes it again before checking results.
 * Fatal records end the process, so they are logged inside death tests, whose child process takes
 * the abort.
 */
#include "logger.h"

#include <cwchar>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capturehandler.h"
#include "steadyclock.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using testing::CaptureHandler;

// The process-wide logger with a capture handler in place of the consoles.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaves the logger without handlers, so the capture handler is the one receiver and nothing
    // reaches the consoles. The gate test also counts on the verbosity being info at this point.
    Logger::Instance().Reset(false);
    Logger::Instance().AddLogHandler(capture);
  }
  // Brings the two console handlers back for later tests in this process and drops the logger's
  // reference to the capture handler.
  void TearDown() override { Logger::Instance().Reset(true); }

  // GoogleTest builds a new fixture object for each test, so the records start empty. The logger
  // shares ownership; this reference lets the test read the records.
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

int g_evaluations = 0;
// The result goes into the logged text, so a message shows which evaluation produced it as well as
// that one took place.
int Evaluate() { return ++g_evaluations; }

TEST_F(ProcessLoggerTest, GateSkipsDisabledLevelsWithoutEvaluatingArguments) {
  g_evaluations = 0;
  // Verbose is 4 and trace is 5, both above info at 3. The macros must compare levels before
  // touching their arguments; a plain function call would already have run Evaluate().
  QV_LOG(LOG_LEVEL_VERBOSE, "value %d", Evaluate());
  QV_LOG_RAW(LOG_LEVEL_TRACE, "value %d", Evaluate());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(capture->Records().empty());

  // SetLogLevel returns the level it replaces. With 9 stored, the trace level passes the gate.
  EXPECT_EQ(Logger::Instance().SetLogLevel(9), LOG_LEVEL_INFO);
  EXPECT_EQ(Logger::Instance().GetLogLevel(), 9);  // stored, not clamped
  QV_LOG(LOG_LEVEL_TRACE, "value %d", Evaluate());
  QV_LOG_RAW(LOG_LEVEL_INFO, "raw %d", Evaluate());
  EXPECT_EQ(g_evaluations, 2);
  const std::vector<LogRecord> records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  // The two skipped calls left the counter at 0, so the texts carry 1 and 2. A gate that evaluated
  // its arguments would shift these numbers.
  EXPECT_EQ(records[0].message, "value 1");
  EXPECT_FALSE(records[0].raw);
  EXPECT_EQ(records[1].message, "raw 2");
  EXPECT_TRUE(records[1].raw);
  // A record without a tag holds null, not an empty string, so a handler can test the pointer
  // alone.
  EXPECT_EQ(records[0].tag, nullptr);
  EXPECT_STREQ(records[0].file, __FILE__);
}

// Asks for QV_FUNCTION_NAME in three surroundings whose compiler signatures differ: a plain
// member, a member template and a lambda. The pointer is returned to the caller, so the name must
// outlive the function that mentions it.
struct Widget {
  const char* Name() const {
    // The one method here that logs, which is why the test below expects a single record.
    QV_LOG(LOG_LEVEL_INFO, "named");
    return QV_FUNCTION_NAME;
  }
  template <class T>
  const char* Templated(T) const {
    return QV_FUNCTION_NAME;
  }
  const char* FromLambda() const {
    // Inside the lambda the compiler's signature describes the lambda itself; the reduction has to
    // cut that part off and keep the enclosing member.
    return [] { return QV_FUNCTION_NAME; }();
  }
};

TEST_F(ProcessLoggerTest, CallSitePassesTheQualifiedFunctionName) {
  const Widget widget;
  EXPECT_STREQ(widget.Name(), "Widget::Name");
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_STREQ(capture->Records()[0].function, "Widget::Name");
  EXPECT_STREQ(widget.Templated(1), "Widget::Templated");
  EXPECT_STREQ(widget.FromLambda(), "Widget::FromLambda");
}

// Feeds signature texts straight to the reducer, so spellings of several compilers are covered
// whichever one builds the test. Return type, parameters, qualifiers and the leading qv namespace
// go; class and function stay.
TEST(FunctionNameTest, ReducesPrettySignatures) {
  struct Case {
    const char* pretty;
    const char* expected;
  };
  // Evaluated at compile time, as at a call site.
  static constexpr auto a = detail::MakeFunctionName("void qv::Foo::Bar(int) const");
  // The bracketed list of template arguments after the parameters goes as well.
  static constexpr auto b = detail::MakeFunctionName("T qv::Foo::Bar(T) const [with T = int]");
  // Template arguments that belong to the name stay, giving Foo::Bar<int>, while the lambda suffix
  // is cut.
  static constexpr auto c = detail::MakeFunctionName("qv::Foo::Bar<int>(int) const::<lambda(int)>");
  // The '<' is part of the operator's name here and must not be taken for the start of template
  // arguments.
  static constexpr auto d = detail::MakeFunctionName("bool qv::Foo::operator<(const qv::Foo&) const");
  // A space usually ends the return type, but the one after "operator" belongs to the name.
  static constexpr auto e = detail::MakeFunctionName("qv::Foo::operator bool() const");
  // An unnamed namespace disappears together with qv, leaving the bare function name.
  static constexpr auto f = detail::MakeFunctionName("void qv::{anonymous}::Helper()");
  static constexpr auto g = detail::MakeFunctionName("int main()");
  // The return type has its own spaces, comma and nested angle brackets, none of which may be
  // mistaken for a boundary of the name. Of the namespaces just qv is dropped, so sd stays.
  static constexpr auto h = detail::MakeFunctionName("std::vector<std::pair<int, int> > qv::sd::Make(int)");
  static constexpr auto i = detail::MakeFunctionName("const char* Name()");
  // The first pair of parentheses belongs to the name; the parameter list is the second pair.
  static constexpr auto j = detail::MakeFunctionName("void qv::Foo::operator()(int)");
  static constexpr auto k = detail::MakeFunctionName("qv::Foo::~Foo()");
  const Case cases[] = {
      {a.c_str(), "Foo::Bar"},        {b.c_str(), "Foo::Bar"},   {c.c_str(), "Foo::Bar<int>"},
      {d.c_str(), "Foo::operator<"},  {e.c_str(), "Foo::operator bool"},
      {f.c_str(), "Helper"},          {g.c_str(), "main"},       {h.c_str(), "sd::Make"},
      {i.c_str(), "Name"},            {j.c_str(), "Foo::operator()"},
      {k.c_str(), "Foo::~Foo"},
  };
  for (const Case& test : cases) EXPECT_STREQ(test.pretty, test.expected);
}

TEST(LoggerTest, RecordFieldsFollowTheCallSite) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  // An empty tag is stored as null, like a missing one.
  logger.LogMessage(false, "", "a.cpp", 1, "F", -1, "m");
  // Null file and function become empty strings, so handlers can print them without a check. Level
  // 2 is still severe, level 3 in the next call is not.
  logger.LogMessage(false, nullptr, nullptr, 2, nullptr, 0 + 2, "m");
  logger.LogMessage(true, "T", "b.cpp", 3, "G", 3, "m");
  // Level 6 lies beyond trace (5), yet the record arrives with its level unchanged: LogMessage
  // does not clamp it.
  logger.LogMessage(false, "", "c.cpp", 4, "H", 6, "m");
  const std::vector<LogRecord> records = capture->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].tag, nullptr);
  EXPECT_TRUE(records[0].severe);  // negative levels are severe
  EXPECT_EQ(records[1].tag, nullptr);
  EXPECT_STREQ(records[1].file, "");
  EXPECT_STREQ(records[1].function, "");
  EXPECT_TRUE(records[1].severe);
  EXPECT_STREQ(records[2].tag, "T");
  EXPECT_TRUE(records[2].raw);
  EXPECT_FALSE(records[2].severe);
  EXPECT_FALSE(records[3].severe);
  EXPECT_EQ(records[3].line, 4);
  EXPECT_EQ(records[3].level, 6);
}

int64_t FixedTicks() { return 1234567890123LL; }

TEST(LoggerTest, RecordTimeComesFromTheSystemClock) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  SetSystemClockForTesting(&FixedTicks);
  logger.LogMessage(false, "", "a.cpp", 1, "F", 3, "m");
  // Null brings the real clock back. It must happen before the second message, whose time is
  // compared with a real reading.
  SetSystemClockForTesting(nullptr);
  // Taken before the record is made, so the record's time can equal it but not precede it.
  const int64_t before = SystemClockTicks();
  logger.LogMessage(false, "", "a.cpp", 1, "F", 3, "m");
  const std::vector<LogRecord> records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time, 1234567890123LL);
  EXPECT_GE(records[1].time, before);
}

// A handler that does not show the time.
class TimelessHandler : public CaptureHandler {
 public:
  // Tells the logger that this handler can do without the time, which allows the clock reading to
  // be skipped.
  bool UsesRecordTime() const override { return false; }
};

// The time is 0 while nobody needs it. A filter sees the whole record, so setting one is enough to
// make the logger read the clock, and so is one handler that uses the time.
TEST(LoggerTest, ClockIsSkippedWhenNoHandlerOrFilterShowsTheTime) {
  Logger logger(false);
  auto timeless = std::make_shared<TimelessHandler>();
  logger.AddLogHandler(timeless);
  SetSystemClockForTesting(&FixedTicks);
  logger.LogMessage(false, "", "a.cpp", 1, "F", 3, "untimed");
  logger.SetLogFilter([](const LogRecord&) { return true; });
  logger.LogMessage(false, "", "a.cpp", 1, "F", 3, "filtered");
  // An empty filter removes the current one, so the time in the third record can be due to the
  // second handler alone.
  logger.SetLogFilter(Logger::Filter());
  auto timed = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(timed);
  logger.LogMessage(false, "", "a.cpp", 1, "F", 3, "timed");
  // Done ahead of the ASSERT lines, which leave the test on failure and would otherwise let the
  // fixed clock leak into later tests.
  SetSystemClockForTesting(nullptr);
  const std::vector<LogRecord> records = timeless->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].time, 0);
  EXPECT_EQ(records[1].time, 1234567890123LL);
  // The timeless handler gets the time too once another handler wants it.
  EXPECT_EQ(records[2].time, 1234567890123LL);
  ASSERT_EQ(timed->Records().size(), 1u);
}

TEST(LoggerTest, FormatsMessagesOfEveryLength) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  // The lengths lie on both sides of 16 and 4096, where a text plus its terminating NUL just fits
  // or just does not, with an empty and a very long text added.
  for (std::size_t length : {0u, 15u, 16u, 4095u, 4096u, 100000u}) {
    const std::string text(length, 'x');
    // The empty first argument keeps the format from being exactly "%s", which is copied without
    // formatting, so the text really goes through the formatter.
    logger.LogMessage(false, "", "f", 1, "F", 3, "%s%s", "", text.c_str());
    logger.LogMessage(false, "", "f", 1, "F", 3, "%.*s", static_cast<int>(length), text.c_str());
  }
  const std::vector<std::string> messages = capture->Messages();
  // Six lengths with two calls each. Neighbours must agree, and the length at position n is found
  // at message 2n, so 4095 (position 3) is message 6.
  ASSERT_EQ(messages.size(), 12u);
  for (std::size_t i = 0; i < messages.size(); i += 2) {
    EXPECT_EQ(messages[i], messages[i + 1]);
  }
  EXPECT_EQ(messages[6].size(), 4095u);
  EXPECT_EQ(messages[8].size(), 4096u);
  EXPECT_EQ(messages[10].size(), 100000u);
}

TEST(LoggerTest, FormattingCornerCases) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  // "%s" alone copies its argument verbatim.
  logger.LogMessage(false, "", "f", 1, "F", 3, "%s", "100%d done");
  const char* volatile nothing = nullptr;  // hidden from the format checker
  // The C standard leaves "%s" with a null pointer undefined; here the text "(null)" is expected.
  logger.LogMessage(false, "", "f", 1, "F", 3, "%s", nothing);
  // The message ends at the first NUL.
  logger.LogMessage(false, "", "f", 1, "F", 3, "a%cb", '\0');
  // A formatting error (a wide character the C locale cannot encode) is not
  // retried: the unformatted text stands in.
  const wchar_t wide[] = {0x00e9, 0};
  // Relies on the process still running in the "C" locale every program starts in. Under a UTF-8
  // locale the character could be encoded and the message would differ.
  logger.LogMessage(false, "", "f", 1, "F", 3, "wide %ls", wide);
  // A null format logs nothing.
  const char* noFormat = nullptr;
  logger.LogMessage(false, "", "f", 1, "F", 3, noFormat);
  // Five calls, four messages: the null format left no record, not even an empty one.
  EXPECT_THAT(capture->Messages(), ElementsAre("100%d done", "(null)", "a", "wide %ls"));
}

// Logs from its destructor, which runs after the thread's record storage
// is gone when the object was created before the thread's first record.
struct LogsAtThreadExit {
  Logger* logger = nullptr;
  ~LogsAtThreadExit() {
    // Null unless a test has set it, so a thread that merely touches the object logs nothing.
    if (logger == nullptr) return;
    // Together the three messages cover a short text, one of 5001 characters and a failing format,
    // which must all work without the thread's storage.
    const std::string text(5000, 'z');
    logger->LogMessage(false, "", "f", 1, "F", 3, "late %d", 1);
    logger->LogMessage(false, "", "f", 1, "F", 3, "%s!", text.c_str());
    const wchar_t wide[] = {0x00e9, 0};
    logger->LogMessage(false, "", "f", 1, "F", 3, "late %ls", wide);
  }
};
thread_local LogsAtThreadExit t_logsAtExit;

TEST(LoggerTest, LoggingDuringThreadExitStillWorks) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  std::thread([&logger] {
    // This first use creates the thread-local object and has to come before the first record.
    // Thread-local objects are destroyed in reverse order of creation, so the record storage then
    // goes first.
    t_logsAtExit.logger = &logger;
    logger.LogMessage(false, "", "f", 1, "F", 3, "early");
  }).join();
  // join() returns after the thread's thread-local destructors have run, so the late records are
  // already in.
  const std::vector<std::string> messages = capture->Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "early");
  EXPECT_EQ(messages[1], "late 1");
  EXPECT_EQ(messages[2], std::string(5000, 'z') + "!");
  EXPECT_EQ(messages[3], "late %ls");
}

TEST(LoggerTest, ConcurrentLongMessagesStayWhole) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      // Letter and length both follow from the thread number: thread 2 logs 4000 times 'c'. The
      // expected text can thus be rebuilt from one character, and a mix of two threads' texts
      // would not match.
      const std::string text(3000 + 500 * t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) logger.LogMessage(false, "", "f", 1, "F", 3, "<%s>", text.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> messages = capture->Messages();
  ASSERT_EQ(messages.size(), 400u);
  for (const std::string& message : messages) {
    // The shortest text has 3000 letters plus two brackets. The check also guards the access to
    // message[1].
    ASSERT_GE(message.size(), 3002u);
    const char c = message[1];
    EXPECT_EQ(message, "<" + std::string(3000 + 500 * (c - 'a'), c) + ">");
  }
}

TEST(LoggerTest, FilterDecidesForEveryHandler) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  logger.SetLogFilter([](const LogRecord& record) { return record.message != "drop"; });
  logger.LogMessage(false, "", "f", 1, "F", 3, "keep");
  logger.LogMessage(false, "", "f", 1, "F", 3, "drop");
  // Unlike muting, the filter applies to raw records as well.
  logger.LogMessage(true, "", "f", 1, "F", 3, "drop");
  EXPECT_THAT(capture->Messages(), ElementsAre("keep"));

  // A filter may replace itself while it runs; the previous one is handed back.
  Logger::Filter previous = logger.SetLogFilter([&logger](const LogRecord&) {
    // Works only if the logger holds no lock that SetLogFilter needs while a filter runs, and
    // keeps the running filter alive until it returns. Its false still decides the current record,
    // so "swallowed" is lost and "after" passes.
    logger.SetLogFilter(Logger::Filter());
    return false;
  });
  ASSERT_TRUE(previous);
  EXPECT_FALSE(previous(LogRecord{0, nullptr, "", 0, "", 3, false, false, "drop"}));
  logger.LogMessage(false, "", "f", 1, "F", 3, "swallowed");
  logger.LogMessage(false, "", "f", 1, "F", 3, "after");
  EXPECT_THAT(capture->Messages(), ElementsAre("keep", "after"));
}

TEST(LoggerTest, MutedHandlerReceivesRawRecordsOnly) {
  Logger logger(false);
  auto muted = std::make_shared<CaptureHandler>();
  auto open = std::make_shared<CaptureHandler>();
  // Muting holds back plain records but lets raw ones through. Option complaints are raw, so they
  // would still show on a muted console.
  muted->SetMuted(true);
  logger.AddLogHandler(muted);
  logger.AddLogHandler(open);
  logger.LogMessage(false, "", "f", 1, "F", 3, "plain");
  logger.LogMessage(true, "", "f", 1, "F", 3, "raw");
  EXPECT_THAT(muted->Messages(), ElementsAre("raw"));
  EXPECT_THAT(open->Messages(), ElementsAre("plain", "raw"));
}

TEST(LoggerTest, HandlerRegistry) {
  Logger logger(false);
  auto first = std::make_shared<CaptureHandler>(&logger, LOG_TARGET_STDERR);
  // Two handlers may share a target: the registry refuses the same object twice, not the same
  // target twice. Lookups by target give the one added first.
  auto second = std::make_shared<CaptureHandler>(&logger, LOG_TARGET_STDERR);
  EXPECT_FALSE(logger.AddLogHandler(nullptr));
  EXPECT_TRUE(logger.AddLogHandler(first));
  EXPECT_FALSE(logger.AddLogHandler(first));
  EXPECT_TRUE(logger.AddLogHandler(second));
  EXPECT_EQ(logger.GetLogHandlers().size(), 2u);
  EXPECT_EQ(logger.FindLogHandler(LOG_TARGET_STDERR), first);
  EXPECT_EQ(logger.FindLogHandler(LOG_TARGET_STDOUT), nullptr);
  EXPECT_EQ(logger.GetOrCreateLogHandler(LOG_TARGET_STDERR), first);
  EXPECT_TRUE(logger.RemoveLogHandler(first.get()));
  EXPECT_FALSE(logger.RemoveLogHandler(first.get()));
  EXPECT_FALSE(logger.RemoveLogHandler(nullptr));
  EXPECT_EQ(logger.FindLogHandler(LOG_TARGET_STDERR), second);

  ::testing::internal::CaptureStderr();
  // No handler can be made for target 3. The complaint goes straight to stderr and the registry
  // stays as it was.
  EXPECT_EQ(logger.GetOrCreateLogHandler(3), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown log target 3\n");
  EXPECT_EQ(logger.GetLogHandlers().size(), 1u);

  // Reset with defaults replaces everything by one handler per console.
  std::weak_ptr<CaptureHandler> gone = second;
  // Gives up the test's own reference, so the logger holds the last one and the weak pointer shows
  // whether Reset released it.
  second.reset();
  logger.Reset(true);
  EXPECT_TRUE(gone.expired());
  const std::vector<Logger::HandlerPtr> handlers = logger.GetLogHandlers();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0]->Target(), LOG_TARGET_STDOUT);
  EXPECT_EQ(handlers[1]->Target(), LOG_TARGET_STDERR);
  EXPECT_EQ(handlers[0]->Owner(), &logger);
}

// Removes itself from its logger while writing, then keeps using itself.
class SelfRemovingHandler : public LogHandler {
 public:
  // The flag belongs to the test and must outlive the handler, whose destructor writes to it.
  SelfRemovingHandler(Logger* owner, bool* destroyed) : LogHandler(owner, 0), destroyed_(destroyed) {}
  ~SelfRemovingHandler() override { *destroyed_ = true; }
  void Write(const LogRecord& record) override {
    // Drops the registry's reference in the middle of the write. The logger must hold a reference
    // of its own for the call, and no lock that RemoveLogHandler needs.
    Owner()->RemoveLogHandler(this);
    seen_ = record.message;  // must still be alive here
    EXPECT_FALSE(*destroyed_);
  }

 private:
  bool* destroyed_;
  std::string seen_;
};

TEST(LoggerTest, RemovedHandlerLivesUntilItsWriteReturns) {
  Logger logger(false);
  bool destroyed = false;
  // The test keeps no reference, so the handler dies as soon as the logger lets go of it, which
  // must be by the time LogMessage returns.
  logger.AddLogHandler(std::make_shared<SelfRemovingHandler>(&logger, &destroyed));
  logger.LogMessage(false, "", "f", 1, "F", 3, "bye");
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(logger.GetLogHandlers().empty());
}

TEST(LoggerTest, HandlersChangeWhileOtherThreadsLog) {
  Logger logger(false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&logger, &stop, t] {
      while (!stop.load()) logger.LogMessage(false, "", "f", 1, "F", 3, "record %d", t);
    });
  }
  // A writer may still be inside a handler when it is removed and this loop drops its reference.
  // How many records a handler gets depends on timing, so the test checks that the run completes
  // and the registry ends empty.
  for (int i = 0; i < 2000; ++i) {
    auto handler = std::make_shared<CaptureHandler>();
    logger.AddLogHandler(handler);
    logger.RemoveLogHandler(handler.get());
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(logger.GetLogHandlers().empty());
}

TEST(LoggerTest, LogStreamGivesExactlyOneRecord) {
  Logger logger(false);
  auto capture = std::make_shared<CaptureHandler>();
  logger.AddLogHandler(capture);
  { LogStream(true, "tag", "s.cpp", 7, "S::F", 1, &logger) << "size " << 42 << '!'; }
  { LogStream stream(false, "", "s.cpp", 8, "S::G", 3, &logger); }
  // A stream hands over its record when it is destroyed, at the end of its block. The second one
  // received no text and still gives a record, with an empty message.
  const std::vector<LogRecord> records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "size 42!");
  EXPECT_TRUE(records[0].raw);
  EXPECT_STREQ(records[0].tag, "tag");
  EXPECT_EQ(records[0].line, 7);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[1].message, "");
  EXPECT_EQ(records[1].line, 8);
}

TEST_F(ProcessLoggerTest, StreamMacroAndFlushAll) {
  // The stream macro does not check the verbosity, so a trace record arrives although the level
  // was never raised. Its temporary stream ends with the statement, so the record is there on the
  // next line.
  QV_LOG_STREAM(LOG_LEVEL_TRACE) << "ungated " << 5;
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(capture->Records()[0].message, "ungated 5");
  Logger::FlushAll();
  EXPECT_EQ(capture->flushes.load(), 1);
}

// Writes to stderr, and says so when flushed.
class StderrHandler : public LogHandler {
 public:
  // Uses stderr because a death test compares its pattern with what the dying child process wrote
  // there.
  StderrHandler() : LogHandler(nullptr, LOG_TARGET_STDERR) {}
  void Write(const LogRecord& record) override { std::fprintf(stderr, "wrote %s\n", record.message.c_str()); }
  void Flush() override { std::fputs("flushed\n", stderr); }
};

TEST(LoggerDeathTest, FatalRecordIsWrittenAndFlushedBeforeTheAbort) {
  // The pattern demands the record first and the flush after it. Resetting the process-wide logger
  // here changes the child process, not this one.
  EXPECT_DEATH(
      {
        Logger::Instance().Reset(false);
        Logger::Instance().AddLogHandler(std::make_shared<StderrHandler>());
        QV_LOG(LOG_LEVEL_FATAL, "boom %d", 7);
      },
      "wrote boom 7\nflushed");
}

TEST(LoggerDeathTest, FilteredFatalRecordStillAborts) {
  // The filter rejects the record, yet the handlers are flushed and the process ends: a filter can
  // hide a fatal record but not prevent the abort.
  EXPECT_DEATH(
      {
        Logger logger(false);
        logger.AddLogHandler(std::make_shared<StderrHandler>());
        logger.SetLogFilter([](const LogRecord&) { return false; });
        logger.LogMessage(false, "", "f", 1, "F", LOG_LEVEL_FATAL, "hidden");
      },
      "flushed");
}

TEST(LoggerTest, NullFormatAtFatalLevelDoesNotAbort) {
  const char* noFormat = nullptr;
  // With no format there is no message and the fatal handling is not reached. Getting to the next
  // line is the whole check, as an abort would end the test program.
  Log(false, "", "f", 1, "F", LOG_LEVEL_FATAL, noFormat);
  SUCCEED();
}

}  // namespace
}  // namespace qv
