/*
 * Runs command lines through CLIProcessor and checks the parameters it fills, the text it prints
 * and the warnings and errors it logs. Parse turns a list of strings into an argv, calls
 * ProcessParams while stdout, stderr and the log are captured, and gathers the outcome in a Parsed
 * that the tests compare as plain values. One overload makes a new processor for each call, the
 * other reuses the caller's, so that a test can run several parses on one object. Reuse matters
 * because getopt_long keeps its scan position in process-wide state that outlives a single parse.
 */
#include "playbackcliprocessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "osutils.h"
#include "testenv.h"

namespace qv {
namespace testing {
namespace {

// The usage text as the program must print it (41 lines; lines 2 and 4 end
// in a blank).
const char kGoldenUsage[] = R"USAGE(
ABOUT  : Recorder Device is the channel recorder sparse device for the VEK 

ACTIONS: 
  [-h | --help]           - this screen

  [-m | --manifest] <device manifest path>
                          - override the manifest, controlling how many
                            channels are constructed

  [-a | --override-app-label] <device application label>
                          - override the sparse device application label

  [-o | --no-auto-mapping - overrides the VEK default of auto mapping
                            unmapped producer channels registered for
                            this application's sparse devices.

  [-y | --app-name] <device application name>
                          - name of the application used to launch
                            sparse device application, used by the VEK when
                            launching applications via the
                            vekctl --launch-sparse-device-application command

  [-n | --name] <name>    - sets the name of the sparse device

  [-V... | --verbosity ...]
                          - control logging verbosity; use -Vh for help

  [-l | --load-at-startup]
                          - loads the default archive at startup if possible

  [-p | --play-at-startup]
                          - loads and plays the default file at startup if
                            possible

  [-s | --save-file] <file path>
                          - overrides the file name to play from

  [-v | --version]        - prints the supported recording archive version
                            and exits

)USAGE";

struct Parsed {
  bool result = false;
  CLIProcessor::Params params;
  std::string out;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The program name goes in front because getopt_long takes argv[0] as the command and starts
// scanning at index 1.
Parsed Parse(CLIProcessor& cli, std::vector<std::string> args) {
  args.insert(args.begin(), "rewindle");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change from here until
  // ProcessParams has returned.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  // The closing null is not counted in argc: {"-h"} gives an argc of 2 and three argv entries.
  argv.push_back(nullptr);
  Parsed parsed;
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();  // getopt_long's own diagnostics
  parsed.result = cli.ProcessParams(static_cast<int>(args.size()), argv.data());
  ::testing::internal::GetCapturedStderr();
  parsed.out = ::testing::internal::GetCapturedStdout();
  // The parameters are copied whether or not the parse succeeded, which lets the tests look at
  // what a rejected command line leaves behind.
  parsed.params = cli.params;
  parsed.errors = capture.Errors();
  parsed.warnings = capture.Warnings();
  return parsed;
}

Parsed Parse(std::vector<std::string> args) {
  CLIProcessor cli;
  return Parse(cli, std::move(args));
}

// Expected when -l or -p is given without -s; adding -s, or giving neither startup option, leaves
// the warning list empty.
const char kDefaultWarning[] = "No '-s ...' option provided, playing default recording";

TEST(CLIProcessorTest, TheUsageTextIsPrintedByteForByte) {
  const std::string golden = kGoldenUsage;
  EXPECT_EQ(CLIProcessor::UsageText(), golden);
  const Parsed help = Parse({"-h"});
  EXPECT_TRUE(help.result);
  EXPECT_TRUE(help.params.helpShown);
  EXPECT_EQ(help.out, golden);
}

TEST(CLIProcessorTest, OptionsFillTheParameterRecord) {
  // Expected paths are built as cwd + "rel/take" with no slash between them, so the returned
  // directory has to end in one.
  const std::string cwd = GetCurrentWorkingDirectory();
  struct Case {
    std::vector<std::string> args;
    std::function<void(const CLIProcessor::Params&)> check;
    std::vector<std::string> warnings;
  };
  // Besides the plain spellings, the rows cover a repeated option where the last value wins, a
  // long name cut short (--manif), an absolute path with its ".." resolved, operands mixed in
  // between options, and "--", after which -l is an operand and no longer an option.
  const std::vector<Case> cases = {
      {{}, [](const CLIProcessor::Params& p) {
         EXPECT_TRUE(p.manifestPath.empty() && p.appLabel.empty() && p.appName.empty() &&
                     p.deviceName.empty() && p.recordingPath.empty());
         EXPECT_FALSE(p.noAutoMapping || p.helpShown || p.printVersion || p.loadAtStartup || p.playAtStartup);
       }, {}},
      {{"-s", "rel/take"}, [&](const CLIProcessor::Params& p) { EXPECT_EQ(p.recordingPath, cwd + "rel/take"); }, {}},
      {{"-s", "a", "--save-file", "b"}, [&](const CLIProcessor::Params& p) { EXPECT_EQ(p.recordingPath, cwd + "b"); }, {}},
      {{"-l"}, [](const CLIProcessor::Params& p) { EXPECT_TRUE(p.loadAtStartup); }, {kDefaultWarning}},
      {{"--play-at-startup"}, [](const CLIProcessor::Params& p) { EXPECT_TRUE(p.playAtStartup); }, {kDefaultWarning}},
      {{"-l", "-s", "/x/take"}, [](const CLIProcessor::Params& p) {
         EXPECT_TRUE(p.loadAtStartup);
         EXPECT_EQ(p.recordingPath, "/x/take");
       }, {}},
      {{"--manif", "m.json"}, [&](const CLIProcessor::Params& p) { EXPECT_EQ(p.manifestPath, cwd + "m.json"); }, {}},
      {{"-m", "/a/../b/m.json"}, [](const CLIProcessor::Params& p) { EXPECT_EQ(p.manifestPath, "/b/m.json"); }, {}},
      {{"operand", "-o", "-a", "Label", "-y", "Name", "-n", "Dev", "-v", "other"},
       [](const CLIProcessor::Params& p) {
         EXPECT_TRUE(p.noAutoMapping);
         EXPECT_EQ(p.appLabel, "Label");
         EXPECT_EQ(p.appName, "Name");
         EXPECT_EQ(p.deviceName, "Dev");
         EXPECT_TRUE(p.printVersion);
       }, {}},
      {{"--override-app-label=L", "--app-name", "N", "--name=D", "--no-auto-mapping", "--version"},
       [](const CLIProcessor::Params& p) {
         EXPECT_EQ(p.appLabel, "L");
         EXPECT_EQ(p.appName, "N");
         EXPECT_EQ(p.deviceName, "D");
         EXPECT_TRUE(p.noAutoMapping && p.printVersion);
       }, {}},
      {{"--", "-l"}, [](const CLIProcessor::Params& p) { EXPECT_FALSE(p.loadAtStartup); }, {}},
      {{"-V", "trace"}, [](const CLIProcessor::Params& p) { EXPECT_FALSE(p.helpShown); }, {}},
      {{"-Vh"}, [](const CLIProcessor::Params& p) { EXPECT_TRUE(p.helpShown); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = Parse(c.args);
    EXPECT_TRUE(parsed.result);
    EXPECT_TRUE(parsed.errors.empty());
    // The whole list is compared, so an unexpected extra warning fails a row just as a lacking one
    // does.
    EXPECT_EQ(parsed.warnings, c.warnings);
    c.check(parsed.params);
  }
}

TEST(CLIProcessorTest, AnInvalidOptionPrintsUsageAndResetsEverything) {
  const std::string usage = CLIProcessor::UsageText();
  // Unknown options stand beside ones whose required argument is absent, such as a closing -m or
  // -s. Three rows put a valid option first, so there is something for the reset to clear.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-x"}, {"-m"}, {"-a", "L", "--no"}, {"-l", "-s"}, {"-n", "N", "--save-file"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed parsed = Parse(args);
    EXPECT_FALSE(parsed.result);
    EXPECT_EQ(parsed.out, usage);
    EXPECT_EQ(parsed.errors, (std::vector<std::string>{"invalid command"}));
    // In the rows with "-a L" and "-n N" the value precedes the bad option, so an empty string
    // here shows that it was dropped again.
    EXPECT_TRUE(parsed.params.appLabel.empty() && parsed.params.deviceName.empty());
    EXPECT_FALSE(parsed.params.loadAtStartup);
  }
  // Help, then an invalid option: the usage twice and helpShown back off.
  const Parsed both = Parse({"-h", "--bogus"});
  EXPECT_FALSE(both.result);
  // The first copy comes from -h, which does not end the parse, and the second from the invalid
  // option after it.
  EXPECT_EQ(both.out, usage + usage);
  EXPECT_FALSE(both.params.helpShown);
}

// Unlike an unknown option, a bad -V level keeps what was parsed before it ("Kept") and prints
// nothing; the parse ends there, so the -n that follows is not reached.
TEST(CLIProcessorTest, ARejectedLoggingOptionStopsWithoutUsageOrReset) {
  const Parsed parsed = Parse({"-a", "Kept", "-V", "nonsense-level", "-n", "Never"});
  EXPECT_FALSE(parsed.result);
  EXPECT_TRUE(parsed.out.empty());
  EXPECT_EQ(parsed.params.appLabel, "Kept");
  EXPECT_TRUE(parsed.params.deviceName.empty());
}

TEST(CLIProcessorTest, EveryParseStartsFromAFreshParserState) {
  CLIProcessor cli;
  // A parse that stops inside a cluster of short options must not leak its
  // position into the next one.
  EXPECT_FALSE(Parse(cli, {"-lxp"}).result);
  // In "-lxp" the scan fails at x with p still unread. A leftover position would make this parse
  // resume inside the old cluster instead of at its own first argument.
  const Parsed next = Parse(cli, {"-p"});
  EXPECT_TRUE(next.result);
  EXPECT_TRUE(next.params.playAtStartup);
  // The -l accepted before the failure must not show up in the next parse on the same processor.
  EXPECT_FALSE(next.params.loadAtStartup);
  // Even an empty command line puts the parameters back to their defaults, so the -p of the parse
  // before is gone.
  const Parsed fresh = Parse(cli, {});
  EXPECT_FALSE(fresh.params.playAtStartup);
}

}  // namespace
}  // namespace testing
}  // namespace qv
