// Reading JSON documents from disk and typed fields from them.
//
// Loading. GetJsonRootOfFile reads a file whole, parses it with jsoncpp's
// Json::Reader (default features, comments not kept) and resolves its
// "Includes" members: in any object, "Includes" is an array of file names
// whose documents are loaded (with their own includes resolved) and merged
// into that object; the member itself is removed. A name is looked up by
// FindJsonDataFile: next to the including file, then in the data directory,
// then its bare file name in the data directory.
//
// Merging (MergeJson) keeps what the including document already has:
// scalars set there win, arrays accumulate (the including document's
// elements first), objects merge per key. Among included files the first one
// listed wins.
//
// Where includes may come from is set by a JsonIncludePolicy: anywhere the
// lookup finds them (the default, for the system's own manifests and
// schemas), nowhere (every named include is refused), or only files whose
// canonical path lies under a given root folder (for documents that come
// from outside; the loaded file itself must lie there too). An include
// cycle, or includes nested deeper than kMaxJsonIncludeDepth files, is an
// error.
//
// Bounds. Only regular files are read (checked on the opened file, so a
// device, FIFO or directory is refused without reading). One load (one call
// of GetJsonRootOfFile or ResolveJsonIncludes, every include below it
// counted) loads at most kMaxJsonIncludeLoads included files and reads at
// most kMaxJsonLoadBytes bytes in all; past either cap the load fails with
// an error naming it, and no further include is loaded. A file included
// from two places is still loaded and merged at both, and counts twice.
//
// Errors. The loading functions write one line per problem to the error
// stream the caller passes (each ended with std::endl) and return false;
// they never throw: parser and jsoncpp exceptions become error lines.
// Failed includes leave the rest of the document loaded and merged as far as
// possible, but the load as a whole fails. Location labels in the messages
// are the file path, then ".member" and ".index" per level
// ("dir/a.json.Devices.0").
//
// Field getters take a field's value (null when absent) and the name used in
// messages, and log missing or mistyped fields at error level.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace qv {

// Files deeper than this in one chain of includes are refused.
constexpr int kMaxJsonIncludeDepth = 64;
// Included files loaded in one load, at most.
constexpr int kMaxJsonIncludeLoads = 256;
// Bytes read from files in one load, at most (64 MiB).
constexpr uint64_t kMaxJsonLoadBytes = 64ull * 1024 * 1024;

class JsonIncludePolicy {
 public:
  enum class Mode { Anywhere, None, UnderRoot };

  // Includes resolved wherever FindJsonDataFile finds them.
  JsonIncludePolicy() = default;
  static JsonIncludePolicy Anywhere() { return JsonIncludePolicy(); }
  // Every "Includes" member is removed and each named file refused.
  static JsonIncludePolicy NoIncludes() { return JsonIncludePolicy(Mode::None, ""); }
  // Only files (links resolved) inside rootFolder; the folder must exist.
  static JsonIncludePolicy UnderRoot(const std::string& rootFolder) {
    return JsonIncludePolicy(Mode::UnderRoot, rootFolder);
  }

  Mode GetMode() const { return mode_; }
  const std::string& GetRoot() const { return root_; }

 private:
  JsonIncludePolicy(Mode mode, std::string root) : mode_(mode), root_(std::move(root)) {}

  Mode mode_ = Mode::Anywhere;
  std::string root_;
};

// The whole file, byte for byte; "" (and an error record "Failed to open
// <path>") when it cannot be read or is no regular file.
std::string JsonFileToString(const std::string& path);

// Parses text into root. On failure the parser's messages go to errors.
bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors);

// Reads, parses and resolves the includes of path (labelled with path, its
// includes looked up from GetDirectoryName(path)). An unreadable file gives
// "Failed to open <path>" (followed by "<path> is not a regular file" for a
// directory, device or FIFO), an empty one "Empty file <path>". At verbose
// level the resolved document is logged.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors,
                       const JsonIncludePolicy& policy = JsonIncludePolicy());
// The same, logging the collected errors in one error record "Failed to
// parse JSON file '<path>'" followed by them.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root,
                       const JsonIncludePolicy& policy = JsonIncludePolicy());

// The first existing file of directory + name, <data dir> + name and
// <data dir> + GetFileName(name); "" when none exists. Each candidate is
// logged at verbose level.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);

// Resolves every "Includes" member below node (depth first, members in
// sorted order), looking names up from directory. Goes on after a failure;
// true when every include succeeded.
bool ResolveJsonIncludes(const std::string& label, const std::string& directory, Json::Value& node,
                         std::ostream& errors,
                         const JsonIncludePolicy& policy = JsonIncludePolicy());

// Merges source into target as described above. An array meeting an object
// (either way round) is "mismatched content": target stays as it was.
bool MergeJson(const std::string& label, const Json::Value& source, Json::Value& target,
               std::ostream& errors);

// ---- Field getters ----

// Booleans: only a JSON boolean counts. GetBoolField logs "<name> field does
// not exist" otherwise; TryGetBoolField does not log.
bool GetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool TryGetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool GetBoolFieldOr(const Json::Value& value, const std::string& name, bool defaultValue);

// 32-bit integers: a number with an integral value in range, or a string
// that starts with a decimal integer ("42abc" gives 42). Null fails without
// a record; anything else fails with a record saying why. out is 0 on
// failure. GetIntField also logs "<name> field does not exist".
bool TryGetIntField(const Json::Value& value, const std::string& name, int32_t& out);
bool GetIntField(const Json::Value& value, const std::string& name, int32_t& out);
int32_t GetIntFieldOr(const Json::Value& value, const std::string& name, int32_t defaultValue);

// Doubles: any number, or a string that starts with a number ("1e3").
bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out);
bool GetDoubleField(const Json::Value& value, const std::string& name, double& out);
double GetDoubleFieldOr(const Json::Value& value, const std::string& name, double defaultValue);

// A JSON string; otherwise "expected string for <name> field", out empty.
bool TryGetStringField(const Json::Value& value, const std::string& name, std::string& out);
// Member key of object: out = defaultValue first; a string member gives its
// text; a member of another type fails ("expected string for
// <objectName>.<key> field") even when optional; a missing member (or an
// object that is no object) is fine only when optional.
bool TryGetStringField(const std::string& objectName, const Json::Value& object,
                       const std::string& key, std::string& out, bool optional,
                       const std::string& defaultValue);

}  // namespace qv
