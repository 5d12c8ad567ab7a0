/*
 * Checks loading a JSON document from disk together with the files its "Includes" keys name:
 * lookup, merging, cycles, limits on depth, loads and bytes, and the policies that restrict
 * includes. The file tests write small documents into the fixture's folders, load one of them and
 * compare the resulting tree, the error stream and often the log. A failed include makes the load
 * return false, yet the rest of the document is still delivered. When an included file itself
 * fails, the includer's stream gets a "Failed to load" line, and the detailed reason may have to
 * be looked up in the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "json_testsupport.h"
#include "jsonutils.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonFilesTest;
using testing::LogCapture;
using ::testing::Not;
using testing::Parse;

// Existing scalars win, so Name stays "a"; arrays are appended in include order, giving [1, 2, 3];
// objects merge member by member. Extra comes from common.json because it is merged before
// second.json, whose value then finds the key taken. The Includes key itself does not appear in
// the result.
TEST_F(JsonFilesTest, IncludesMergeUnderWhatTheIncluderAlreadyHas) {
  const std::string path = Write("a.json", R"({
    "Name": "a",
    "List": [1],
    "Object": {"Kept": "a"},
    "Includes": ["common.json", "second.json"]
  })");
  Write("common.json", R"({"Name": "common", "List": [2], "Extra": "common",
                          "Object": {"Kept": "common", "Added": 1}})");
  Write("second.json", R"({"Extra": "second", "OnlySecond": 3, "List": [3]})");

  Json::Value root;
  std::ostringstream errors;
  ASSERT_TRUE(GetJsonRootOfFile(path, root, errors)) << errors.str();
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(root, Parse(R"({
    "Name": "a",
    "List": [1, 2, 3],
    "Object": {"Kept": "a", "Added": 1},
    "Extra": "common",
    "OnlySecond": 3
  })"));
}

// An include may sit in any nested object, here in the second element of Devices, and its contents
// take the place of the key. The error label is the file path plus the member path, so the failing
// include is reported under a.json.Section.
TEST_F(JsonFilesTest, NestedIncludesUseTheirObjectsLabelAndTheirFilesFolder) {
  ASSERT_EQ(::mkdir((dir_ + "sub").c_str(), 0700), 0);
  // sub/b.json names c.json, which lies beside b.json, not beside a.json.
  WriteIn(dir_ + "sub/", "b.json", R"({"FromB": 1, "Includes": ["c.json"]})");
  WriteIn(dir_ + "sub/", "c.json", R"({"FromC": 2})");
  const std::string path = Write("a.json", R"({
    "Devices": [{"Name": "d0"}, {"Includes": ["sub/b.json"]}],
    "Section": {"Includes": ["nowhere.json"]}
  })");

  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(path, root, errors));
  EXPECT_EQ(errors.str(),
            "Could not locate 'nowhere.json' for \"Includes\" key in " + path + ".Section\n");
  // The failed include does not stop the rest of the document.
  EXPECT_EQ(root, Parse(R"({
    "Devices": [{"Name": "d0"}, {"FromB": 1, "FromC": 2}],
    "Section": {}
  })"));
}

TEST_F(JsonFilesTest, IncludeErrorsFailTheLoadButKeepTheRest) {
  // List is an object here but an array in the second case's document. That conflict is reported
  // and the includer's [1] is kept, while Other is still merged.
  Write("list.json", R"({"List": {"Key": 1}, "Other": 2})");
  struct Case {
    const char* document;
    std::string error;
    const char* expected;
  };
  const std::string label = dir_ + "a.json";
  // In the second case the entry 7 is reported and skipped, and the next entry is still loaded, so
  // one load yields two messages in list order.
  const Case cases[] = {
      {R"({"Keep": 1, "Includes": "list.json"})",
       "Expected string array for \"Includes\" key in " + label + "\n", R"({"Keep": 1})"},
      {R"({"List": [1], "Keep": 1, "Includes": [7, "list.json"]})",
       "Expected string for \"Includes\" key in " + label + ", got 7\n" + label +
           ".List: mismatched content (including '{\n\t\"Key\" : 1\n}', existing '[\n\t1\n]')\n",
       R"({"Keep": 1, "List": [1], "Other": 2})"},
      {R"({"Includes": ["missing.json"], "Keep": 1})",
       "Could not locate 'missing.json' for \"Includes\" key in " + label + "\n", R"({"Keep": 1})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.document);
    // Each row overwrites the same file, which is why one label serves all expected messages.
    Write("a.json", test.document);
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(label, root, errors));
    EXPECT_EQ(errors.str(), test.error);
    EXPECT_EQ(root, Parse(test.expected));
  }
}

TEST_F(JsonFilesTest, IncludesFallBackToTheDataDirectory) {
  WriteIn(dataDir_, "shared.json", R"({"Shared": true})");
  WriteIn(dataDir_, "base.json", R"({"Base": true})");
  Write("local.json", R"({"Local": true})");

  // The including file's folder is searched first, then the data directory. The fallback uses just
  // the last part of the name: "no/such/dir/base.json" is found as base.json in dataDir_. An empty
  // string means not found.
  EXPECT_EQ(FindJsonDataFile(dir_, "local.json"), dir_ + "local.json");
  EXPECT_EQ(FindJsonDataFile(dir_, "shared.json"), dataDir_ + "shared.json");
  EXPECT_EQ(FindJsonDataFile(dir_, "no/such/dir/base.json"), dataDir_ + "base.json");
  EXPECT_EQ(FindJsonDataFile(dir_, "missing.json"), "");

  const std::string path =
      Write("a.json", R"({"Includes": ["local.json", "shared.json", "x/base.json"]})");
  Json::Value root;
  std::ostringstream errors;
  ASSERT_TRUE(GetJsonRootOfFile(path, root, errors)) << errors.str();
  EXPECT_EQ(root, Parse(R"({"Local": true, "Shared": true, "Base": true})"));
}

// A file that includes itself is reported directly in the caller's stream. In the longer cycle
// a.json includes b.json, which names the first file as "./a.json"; the message must appear at
// that name, so comparing path spellings alone would not be enough. Values beside the rejected
// include survive, as Value does.
TEST_F(JsonFilesTest, IncludeCyclesAreRejected) {
  Write("self.json", R"({"Includes": ["self.json"], "Value": 1})");
  Write("a.json", R"({"Includes": ["b.json"], "A": 1})");
  Write("b.json", R"({"Includes": ["./a.json"], "B": 1})");
  LogCapture log;

  Json::Value self;
  std::ostringstream selfErrors;
  EXPECT_FALSE(GetJsonRootOfFile(dir_ + "self.json", self, selfErrors));
  EXPECT_EQ(selfErrors.str(), "Include cycle detected: '" + dir_ +
                                  "self.json' for \"Includes\" key in " + dir_ + "self.json\n");
  EXPECT_EQ(self, Parse(R"({"Value": 1})"));

  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(dir_ + "a.json", root, errors));
  EXPECT_EQ(errors.str(), "Failed to load '" + dir_ + "b.json'\n");
  // b.json's own failure names the cycle in its logged record.
  const std::vector<std::string> logged = log.AtLevel(LOG_LEVEL_ERROR);
  // One record in total: the load of self.json reported through its stream alone, and b.json's
  // failure as an included file is what gets logged.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("Failed to parse JSON file '" + dir_ + "b.json'\n"));
  EXPECT_THAT(logged[0], HasSubstr("Include cycle detected: '" + dir_ + "./a.json'"));
}

// chain0.json is the file loaded, so chainN.json lies N includes deep and the limit must strike at
// chain<kMaxJsonIncludeDepth>.json. The five extra files make sure the chain is ended by the limit
// and not by a missing file.
TEST_F(JsonFilesTest, LongIncludeChainsAreCut) {
  for (int i = 0; i < kMaxJsonIncludeDepth + 5; ++i) {
    Write("chain" + std::to_string(i) + ".json",
          R"({"Includes": ["chain)" + std::to_string(i + 1) + R"(.json"]})");
  }
  LogCapture log;
  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(dir_ + "chain0.json", root, errors));
  bool cut = false;
  // The cut happens deep inside the chain, so its message is searched for in the log; the
  // outermost stream is not expected to show it.
  for (const std::string& message : log.AtLevel(LOG_LEVEL_ERROR)) {
    if (message.find("Too many nested includes at '" + dir_ + "chain" +
                     std::to_string(kMaxJsonIncludeDepth) + ".json'") != std::string::npos) {
      cut = true;
    }
  }
  EXPECT_TRUE(cut);
}

TEST_F(JsonFilesTest, OnlyRegularFilesAreRead) {
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so a loader that did not check the file type would hang this test.
  ASSERT_EQ(::mkfifo((dir_ + "fifo.json").c_str(), 0600), 0);
  std::string up;
  // ".." at the file system root stays at the root, so 64 steps reach it from any folder less deep
  // than that.
  for (int i = 0; i < 64; ++i) up += "../";
  const struct {
    const char* label;
    std::string include;
    std::string found;
  } cases[] = {
      {"device", up + "dev/zero", dir_ + up + "dev/zero"},
      {"FIFO without a writer", "fifo.json", dir_ + "fifo.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Write("top.json", R"({"Kept": 1, "Includes": [")" + c.include + R"("]})");
    LogCapture log;
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(path, root, errors));
    EXPECT_EQ(errors.str(), "Failed to load '" + c.found + "'\n");
    EXPECT_EQ(root, Parse(R"({"Kept": 1})"));
    const std::vector<std::string> logged = log.AtLevel(LOG_LEVEL_ERROR);
    ASSERT_FALSE(logged.empty());
    EXPECT_THAT(logged.back(), HasSubstr(c.found + " is not a regular file\n"));
  }
  // Loaded directly instead of through an include, the same files give their reason in the
  // caller's stream. JsonFileToString has no stream and returns an empty string.
  for (const std::string& path : {std::string("/dev/zero"), dir_ + "fifo.json"}) {
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(path, root, errors));
    EXPECT_EQ(errors.str(), "Failed to open " + path + "\n" + path + " is not a regular file\n");
    EXPECT_EQ(JsonFileToString(path), "");
  }
}

TEST_F(JsonFilesTest, RepeatedIncludesStopAtTheLoadCap) {
  // Each file includes the next one twice: 2^17 loads without a cap.
  constexpr int kFiles = 17;
  // File i adds the element i to List and names file i + 1 twice, so the number of loads doubles
  // at each level. The last file, written after the loop, includes nothing.
  for (int i = 0; i < kFiles; ++i) {
    const std::string next = "twice" + std::to_string(i + 1) + ".json";
    Write("twice" + std::to_string(i) + ".json",
          R"({"List": [)" + std::to_string(i) + R"(], "Includes": [")" + next + R"(", ")" + next + R"("]})");
  }
  Write("twice" + std::to_string(kFiles) + ".json", R"({"List": [-1]})");
  LogCapture log;
  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(dir_ + "twice0.json", root, errors));
  EXPECT_THAT(errors.str(), HasSubstr(": more than 256 include loads in one load\n"));
  // Every file holds one List element, so the size counts the merged files: the top one plus at
  // most kMaxJsonIncludeLoads includes.
  EXPECT_LE(root["List"].size(), static_cast<Json::ArrayIndex>(kMaxJsonIncludeLoads + 1));
  // At most 34 records: reaching the cap must not log once for every include that is then refused.
  EXPECT_LE(log.AtLevel(LOG_LEVEL_ERROR).size(), static_cast<size_t>(2 * kFiles));

  // A file merged at two places is still merged at both.
  Write("leaf.json", R"({"List": [2]})");
  // Naming a file twice side by side is no cycle, so leaf.json's 2 is appended twice.
  Write("both.json", R"({"List": [1], "Includes": ["leaf.json", "leaf.json"]})");
  Json::Value both;
  std::ostringstream bothErrors;
  EXPECT_TRUE(GetJsonRootOfFile(dir_ + "both.json", both, bothErrors)) << bothErrors.str();
  EXPECT_EQ(both, Parse(R"({"List": [1, 2, 2]})"));
}

TEST_F(JsonFilesTest, ALoadReadsAtMostTheByteCap) {
  // A sparse file one byte over the cap: nothing of it is parsed.
  const std::string big = dir_ + "big.json";
  FILE* file = std::fopen(big.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // ftruncate sets the size without writing data, which keeps the test quick although the file is
  // over 64 MiB.
  ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(kMaxJsonLoadBytes + 1)), 0);
  std::fclose(file);
  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(big, root, errors));
  EXPECT_EQ(errors.str(), "Refused '" + big + "': more than 67108864 bytes read in one load\n");

  const std::string path = Write("includes-big.json", R"({"Includes": ["big.json"]})");
  LogCapture log;
  std::ostringstream includeErrors;
  EXPECT_FALSE(GetJsonRootOfFile(path, root, includeErrors));
  // Unlike the file type error above, the byte cap is reported in the top-level stream even when
  // an included file exceeds it, followed by the usual "Failed to load" line.
  EXPECT_EQ(includeErrors.str(), "Refused '" + big + "': more than 67108864 bytes read in one load\n" +
                                     "Failed to load '" + big + "'\n");
}

TEST_F(JsonFilesTest, UnreadableEmptyAndMalformedFiles) {
  Write("empty.json", "");
  Write("bad.json", "{\"a\": }");
  LogCapture log;
  struct Case {
    std::string path;
    std::string error;  // substring of the error stream
  };
  const Case cases[] = {
      {dir_ + "missing.json", "Failed to open " + dir_ + "missing.json\n"},
      {dir_, "Failed to open " + dir_ + "\n"},  // a directory
      {dir_ + "empty.json", "Empty file " + dir_ + "empty.json\n"},
      {dir_ + "bad.json", "Syntax error"},
      {dir_ + "deep.json", "stackLimit"},
  };
  // 5000 levels exceed the nesting limit of the JSON parser, whose message contains "stackLimit".
  // The table holds only the path, so writing the file here, before the loop, is early enough.
  Write("deep.json", std::string(5000, '[') + std::string(5000, ']'));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(test.path, root, errors));
    EXPECT_THAT(errors.str(), HasSubstr(test.error));
  }
  // The logging form reports the same reasons in one record per file.
  Json::Value root;
  EXPECT_FALSE(GetJsonRootOfFile(dir_ + "empty.json", root));
  const std::vector<std::string> logged = log.AtLevel(LOG_LEVEL_ERROR);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "Failed to parse JSON file '" + dir_ + "empty.json'\nEmpty file " +
                               dir_ + "empty.json\n");
  // The open failure was logged although that load was given an error stream, and missing.json was
  // the first file tried.
  EXPECT_EQ(logged.front(), "Failed to open " + dir_ + "missing.json");
}

TEST_F(JsonFilesTest, FilesAreReadByteForByte) {
  const std::string content("{\"a\":\r\n\"b\\u0000\"}\0tail", 21);
  const std::string path = Write("bytes.json", content);
  EXPECT_EQ(JsonFileToString(path), content);
  LogCapture log;
  EXPECT_EQ(JsonFileToString(dir_ + "missing.json"), "");
  EXPECT_THAT(log.AtLevel(LOG_LEVEL_ERROR),
              ::testing::ElementsAre("Failed to open " + dir_ + "missing.json"));
}

TEST_F(JsonFilesTest, ResolvedDocumentIsLoggedAtVerboseLevel) {
  const std::string path = Write("a.json", R"({"Includes": ["b.json"]})");
  Write("b.json", R"({"B": 1})");
  // The capture is opened at verbose level so that it sees the records checked below.
  LogCapture log(LOG_LEVEL_VERBOSE);
  Json::Value root;
  ASSERT_TRUE(GetJsonRootOfFile(path, root));
  const std::vector<std::string> verbose = log.AtLevel(LOG_LEVEL_VERBOSE);
  ASSERT_FALSE(verbose.empty());
  // The including file's record is the last one and shows the document with its includes already
  // merged.
  EXPECT_EQ(verbose.back(), "JSON content from " + path + ":\n" + root.toStyledString());
  for (const LogRecord& record : log.Records()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (record.message.rfind("JSON content", 0) == 0) {
      EXPECT_STREQ(record.function, "GetJsonRootOfFile");
    }
  }
}

// Both kinds of nesting must come back as a false result with a message; an exception escaping
// from ParseJsonString would fail the test too.
TEST(JsonParseTest, DeepNestingIsAnErrorNotACrash) {
  for (const char open : {'[', '{'}) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += open == '[' ? "[" : "{\"a\":";
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(ParseJsonString(text, root, errors));
    EXPECT_THAT(errors.str(), Not(IsEmpty()));
  }
}

TEST(JsonMergeTest, MergeRules) {
  struct Case {
    const char* source;
    const char* target;
    bool ok;
    const char* result;
  };
  // A null target takes the source whole, and arrays append. Another scalar target is kept without
  // an error, even false, so only null counts as empty. A scalar or null source replaces an array
  // or object, whereas an array meeting an object is an error that leaves the target as it was.
  const Case cases[] = {
      {R"([1, 2])", "null", true, "[1, 2]"},
      {R"([2, 3])", "[1]", true, "[1, 2, 3]"},
      {R"(5)", "[1]", true, "5"},  // a scalar from an include replaces an array
      {R"(null)", "[1]", true, "null"},
      {R"({"a": 1})", "[1]", false, "[1]"},
      {R"([1])", R"({"a": 1})", false, R"({"a": 1})"},
      {R"("x")", R"({"a": 1})", true, R"("x")"},
      {R"({"a": 2, "b": {"c": [2]}})", R"({"a": 1, "b": {"c": [1]}})", true,
       R"({"a": 1, "b": {"c": [1, 2]}})"},
      {R"({"n": {"x": 1}})", R"({"n": [0], "m": 1})", false, R"({"n": [0], "m": 1})"},
      {R"(7)", R"("kept")", true, R"("kept")"},
      {R"({"a": 1})", "false", true, "false"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.source) + " into " + test.target);
    // MergeJson changes its target in place, so each row parses a fresh one.
    Json::Value target = Parse(test.target);
    std::ostringstream errors;
    EXPECT_EQ(MergeJson("L", Parse(test.source), target, errors), test.ok);
    EXPECT_EQ(target, Parse(test.result));
    EXPECT_EQ(errors.str().empty(), test.ok);
  }
  Json::Value target = Parse(R"({"n": [0]})");
  std::ostringstream errors;
  MergeJson("L", Parse(R"({"n": {"x": 1}})"), target, errors);
  // The label grows with the path: "L" passed in becomes "L.n" for the member that clashes.
  EXPECT_EQ(errors.str(),
            "L.n: mismatched content (including '{\n\t\"x\" : 1\n}', existing '[\n\t0\n]')\n");
}

// Adds a root folder inside dir_ for the policy tests, holding one permitted file. Files with a
// Secret member lie beside the root and in the data directory, and link.json inside the root is a
// symbolic link to the one beside it, so a Secret in a result means that the policy let something
// through.
class JsonIncludePolicyTest : public JsonFilesTest {
 protected:
  void SetUp() override {
    JsonFilesTest::SetUp();
    // The trailing slash matters because file names are appended to root_ directly.
    root_ = dir_ + "root/";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    WriteIn(root_, "inside.json", R"({"Inside": 1})");
    WriteIn(dir_, "outside.json", R"({"Secret": 1})");
    WriteIn(dataDir_, "data.json", R"({"Secret": 2})");
    ASSERT_EQ(::symlink((dir_ + "outside.json").c_str(), (root_ + "link.json").c_str()), 0);
  }

  // Loads root/<name> holding `document` under the policy.
  bool Load(const std::string& document, const JsonIncludePolicy& policy, Json::Value& result,
            std::string& errorText) {
    const std::string path = WriteIn(root_, "manifest.json", document);
    std::ostringstream errors;
    const bool ok = GetJsonRootOfFile(path, result, errors, policy);
    errorText = errors.str();
    return ok;
  }

  std::string root_;
};

// Tries three ways out of the root: a ".." path, a symbolic link and the data directory fallback.
// The link's own path lies under the root, so it can be refused only by looking at the file it
// points to.
TEST_F(JsonIncludePolicyTest, UnderRootRefusesEveryWayOut) {
  const JsonIncludePolicy policy = JsonIncludePolicy::UnderRoot(root_);
  Json::Value result;
  std::string errors;
  EXPECT_TRUE(Load(R"({"Includes": ["inside.json"]})", policy, result, errors)) << errors;
  EXPECT_EQ(result, Parse(R"({"Inside": 1})"));

  // This begins with the quote that closes "Includes"; the opening quote stands in the table rows.
  const std::string where = "\" key in " + root_ + "manifest.json: outside '" + root_ + "'\n";
  struct Case {
    const char* include;
    std::string error;
  };
  const Case cases[] = {
      {"../outside.json", "Refused '" + root_ + "../outside.json' for \"Includes" + where},
      {"link.json", "Refused '" + root_ + "link.json' for \"Includes" + where},
      {"data.json", "Refused '" + dataDir_ + "data.json' for \"Includes" + where},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.include);
    result = Json::Value();
    EXPECT_FALSE(Load(std::string(R"({"Keep": 1, "Includes": [")") + test.include + "\"]}", policy,
                      result, errors));
    EXPECT_EQ(errors, test.error);
    EXPECT_EQ(result, Parse(R"({"Keep": 1})"));
  }
}

TEST_F(JsonIncludePolicyTest, UnderRootHoldsForNestedIncludesAndTheFileItself) {
  const JsonIncludePolicy policy = JsonIncludePolicy::UnderRoot(root_);
  // middle.json is itself allowed, so this shows that the policy is handed down to the includes of
  // an included file.
  WriteIn(root_, "middle.json", R"({"Middle": 1, "Includes": ["../outside.json"]})");
  LogCapture log;
  Json::Value result;
  std::string errors;
  EXPECT_FALSE(Load(R"({"Includes": ["middle.json"]})", policy, result, errors));
  EXPECT_EQ(errors, "Failed to load '" + root_ + "middle.json'\n");
  EXPECT_FALSE(result.isMember("Secret"));

  std::ostringstream outsideErrors;
  // The policy covers the file being loaded as well as its includes.
  EXPECT_FALSE(GetJsonRootOfFile(dir_ + "outside.json", result, outsideErrors, policy));
  EXPECT_EQ(outsideErrors.str(), "Refused '" + dir_ + "outside.json': outside '" + root_ + "'\n");

  std::ostringstream missingRoot;
  // inside.json exists, but a root folder that does not exist makes the load fail instead of
  // lifting the restriction.
  EXPECT_FALSE(GetJsonRootOfFile(root_ + "inside.json", result, missingRoot,
                                 JsonIncludePolicy::UnderRoot(dir_ + "gone")));
  EXPECT_THAT(missingRoot.str(), HasSubstr("is not a folder"));
}

// An empty list is accepted and its key removed. Any name is refused, even inside.json, which
// exists, and the message quotes it as written in the document, without a folder. The refusal also
// applies in nested objects, where Sub is left empty.
TEST_F(JsonIncludePolicyTest, NoIncludesRefusesEveryName) {
  Json::Value result;
  std::string errors;
  EXPECT_TRUE(
      Load(R"({"Keep": 1, "Includes": []})", JsonIncludePolicy::NoIncludes(), result, errors));
  EXPECT_EQ(result, Parse(R"({"Keep": 1})"));
  EXPECT_FALSE(Load(R"({"Keep": 1, "Sub": {"Includes": ["inside.json"]}})",
                    JsonIncludePolicy::NoIncludes(), result, errors));
  EXPECT_EQ(errors, "Refused 'inside.json' for \"Includes\" key in " + root_ +
                        "manifest.json.Sub: includes are not allowed\n");
  EXPECT_EQ(result, Parse(R"({"Keep": 1, "Sub": {}})"));
}

}  // namespace
}  // namespace qv
