// Loading JSON files with includes, merging documents, typed field getters.
#include "jsonutils.h"

#include <algorithm>
#include <exception>
#include <locale>
#include <sstream>
#include <type_traits>
#include <vector>

#include "logger.h"
#include "osutils.h"

// Records of this file name the public operation that writes them, also when
// an internal helper does the writing.
#define QV_JSON_LOG(function, level, ...)                                     \
  do {                                                                        \
    if (::qv::detail::ProcessLogLevelEnabled(level)) {                        \
      ::qv::Log(false, "", __FILE__, __LINE__, function, level, __VA_ARGS__); \
    }                                                                         \
  } while (0)

namespace qv {
namespace {

// Loading reads a file's text, parses it, then walks the resulting tree and replaces "Includes"
// members with the merged content of the files they name, which pass through the same read, parse
// and walk steps in turn. One LoadContext travels by reference through that recursion, so the caps
// and the cycle check cover the whole load rather than a single file. Walking and merging carry on
// past a failed element and report false at the end, so a document can be partly changed after a
// failure. The field getters share no state with loading and work on a value the caller has
// already looked up.
const char kIncludesKey[] = "Includes";

// What one load (a file and everything it includes) carries along.
struct LoadContext {
  JsonIncludePolicy policy;
  std::string root;                  // canonical include root, for UnderRoot
  // Used as a stack: a file stays on it while its own includes are resolved. Two siblings may
  // therefore include the same file, while a file that leads back to itself is caught.
  std::vector<std::string> loading;  // canonical paths of the files being loaded, outermost first
  // The top-level file is not counted here, though its bytes count in bytesRead.
  int includeLoads = 0;              // included files loaded so far
  uint64_t bytesRead = 0;            // bytes read from every file so far
  // Set by the include-count cap and the byte cap. The nesting limit does not set it, so other
  // branches still load after one branch went too deep.
  std::string capReason;             // set once a cap was reached: nothing more is loaded
  std::ostream* topErrors = nullptr; // the caller's error stream
};

// Records that a cap of the load was reached: the reason goes to `errors`
// and, once, to the caller's own stream (nested loads log theirs).
void ReportCap(const std::string& reason, const std::string& message, std::ostream& errors,
               LoadContext& context) {
  errors << message << std::endl;
  // Nested loads write to a string stream of their own that ends up in the log, so without this
  // copy the caller would not learn of the cap. The test has to come before capReason is set
  // below, since an empty capReason is what marks the first report.
  if (context.capReason.empty() && context.topErrors != nullptr && context.topErrors != &errors) {
    *context.topErrors << message << std::endl;
  }
  if (context.capReason.empty()) context.capReason = reason;
}

// jsoncpp's styled text without its closing line end.
std::string Styled(const Json::Value& value) {
  // The line end is dropped so that the text can stand inside a quoted message.
  std::string text = value.toStyledString();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The path with links resolved when it exists, else its lexical absolute form.
std::string Canonical(const std::string& path) {
  std::string canonical = GetCanonicalPath(path);
  return canonical.empty() ? GetAbsolutePath(path) : canonical;
}

// A textual prefix test, so both paths must already be canonical. The character after the prefix
// must be a slash: with root "/srv/a", "/srv/a/x.json" passes and "/srv/ab/x.json" does not. The
// root itself does not count as under it. "/" is handled first because it already ends in the
// slash the last test looks for.
bool IsUnderRoot(const std::string& canonicalPath, const std::string& root) {
  if (root == "/") return true;
  return canonicalPath.size() > root.size() && canonicalPath.compare(0, root.size(), root) == 0 &&
         canonicalPath[root.size()] == '/';
}

std::string IncludeLoadCapReason() {
  return "more than " + std::to_string(kMaxJsonIncludeLoads) + " include loads in one load";
}

std::string ByteCapReason() {
  return "more than " + std::to_string(kMaxJsonLoadBytes) + " bytes read in one load";
}

// Declared ahead because the recursion is a circle: LoadFile resolves through Walk, and Walk
// reaches LoadFile again through IncludeStep, IncludeOne and LoadFileLogged.
bool LoadFile(const std::string& path, Json::Value& root, std::ostream& errors,
              LoadContext& context);
bool Walk(const std::string& label, const std::string& directory, Json::Value& node,
          std::ostream& errors, LoadContext& context);

// The two-argument form of GetJsonRootOfFile inside one load: its errors are
// logged, not passed on.
bool LoadFileLogged(const std::string& path, Json::Value& root, LoadContext& context) {
  // A stream of its own keeps the details of a failed include in the log; the including file's
  // stream gets just the short "Failed to load" line from IncludeOne.
  std::ostringstream errors;
  if (LoadFile(path, root, errors, context)) return true;
  QV_JSON_LOG("GetJsonRootOfFile", LOG_LEVEL_ERROR, "Failed to parse JSON file '%s'\n%s",
              path.c_str(), errors.str().c_str());
  return false;
}

// One element of an "Includes" array: locate, check against the policy, load
// and merge into object.
bool IncludeOne(const std::string& label, const std::string& directory, const std::string& name,
                Json::Value& object, std::ostream& errors, LoadContext& context) {
  const std::string where = std::string(" for \"") + kIncludesKey + "\" key in " + label;
  // Tested before the lookup, so this mode does not search the disk for the name.
  if (context.policy.GetMode() == JsonIncludePolicy::Mode::None) {
    errors << "Refused '" << name << "'" << where << ": includes are not allowed" << std::endl;
    return false;
  }
  const std::string found = FindJsonDataFile(directory, name);
  if (found.empty()) {
    errors << "Could not locate '" << name << "'" << where << std::endl;
    return false;
  }
  const std::string canonical = Canonical(found);
  // The check uses the canonical path, so a link inside the root that points outside it is
  // refused.
  if (context.policy.GetMode() == JsonIncludePolicy::Mode::UnderRoot &&
      !IsUnderRoot(canonical, context.root)) {
    errors << "Refused '" << found << "'" << where << ": outside '" << context.policy.GetRoot()
           << "'" << std::endl;
    return false;
  }
  // For a file A that includes B, which includes A again, the list holds A and B when A is found
  // the second time, and the load is refused. Canonical paths make different spellings of one file
  // compare equal.
  if (std::find(context.loading.begin(), context.loading.end(), canonical) !=
      context.loading.end()) {
    errors << "Include cycle detected: '" << found << "'" << where << std::endl;
    return false;
  }
  // The list includes the top-level file, so that file uses up one level. ResolveJsonIncludes
  // starts with an empty list and can go one level deeper.
  if (context.loading.size() >= static_cast<size_t>(kMaxJsonIncludeDepth)) {
    errors << "Too many nested includes at '" << found << "'" << where << std::endl;
    return false;
  }
  // Once a cap was reached, the remaining includes are refused here with the same reason, without
  // a further copy to the caller's stream.
  if (!context.capReason.empty()) {
    errors << "Refused '" << found << "'" << where << ": " << context.capReason << std::endl;
    return false;
  }
  if (context.includeLoads >= kMaxJsonIncludeLoads) {
    const std::string reason = IncludeLoadCapReason();
    ReportCap(reason, "Refused '" + found + "'" + where + ": " + reason, errors, context);
    return false;
  }
  // Counted before the attempt, so an include that fails to load uses up one of the allowed loads
  // too.
  ++context.includeLoads;
  Json::Value included;
  // The file has to be on the list while it loads, so that its nested includes can see it. It
  // comes off before the result is looked at, which leaves the list right for the next sibling
  // after a failure as well.
  context.loading.push_back(canonical);
  // Loads the path as found, not the canonical one, so nested includes are looked up beside the
  // link when the file was reached through one.
  const bool loaded = LoadFileLogged(found, included, context);
  context.loading.pop_back();
  if (!loaded) {
    errors << "Failed to load '" << found << "'" << std::endl;
    return false;
  }
  // The including object is the target, so its scalars win over included ones: {"a":1} including
  // {"a":2,"b":3} becomes {"a":1,"b":3}. For the same reason a scalar from an earlier include wins
  // over one from a later include.
  return MergeJson(label, included, object, errors);
}

// Removes the "Includes" member of object and merges the files it names.
bool IncludeStep(const std::string& label, const std::string& directory, Json::Value& object,
                 std::ostream& errors, LoadContext& context) {
  Json::Value names;
  // The list is taken out before anything is merged: the loop below then reads a separate value
  // while object changes, and the key is gone from the document even when an include fails.
  object.removeMember(kIncludesKey, &names);
  if (!names.isArray()) {
    errors << "Expected string array for \"" << kIncludesKey << "\" key in " << label << std::endl;
    return false;
  }
  bool ok = true;
  for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
    const Json::Value& name = names[i];
    if (!name.isString()) {
      errors << "Expected string for \"" << kIncludesKey << "\" key in " << label << ", got "
             << Styled(name) << std::endl;
      ok = false;
      // A bad element fails the step but does not keep the later names from being included.
      continue;
    }
    if (!IncludeOne(label, directory, name.asString(), object, errors, context)) ok = false;
  }
  return ok;
}

// Looks for "Includes" at any depth, and a file is merged into the very object that names it. The
// label grows with the descent, for example "cfg.json.items.0", so messages point at the place in
// the document.
bool Walk(const std::string& label, const std::string& directory, Json::Value& node,
          std::ostream& errors, LoadContext& context) {
  bool ok = true;
  if (node.isObject()) {
    // Members an include adds are not walked again: their own includes were
    // resolved when their file was loaded.
    const std::vector<std::string> names = node.getMemberNames();
    for (const std::string& name : names) {
      if (name == kIncludesKey) {
        if (!IncludeStep(label, directory, node, errors, context)) ok = false;
      } else if (!Walk(label + "." + name, directory, node[name], errors, context)) {
        ok = false;
      }
    }
  } else if (node.isArray()) {
    for (Json::ArrayIndex i = 0; i < node.size(); ++i) {
      if (!Walk(label + "." + std::to_string(i), directory, node[i], errors, context)) ok = false;
    }
  }
  return ok;
}

// Turns an exception from the walk into an error line and false. Merges done before the exception
// stay in node.
bool ResolveGuarded(const std::string& label, const std::string& directory, Json::Value& node,
                    std::ostream& errors, LoadContext& context) {
  try {
    return Walk(label, directory, node, errors, context);
  } catch (const std::exception& e) {
    errors << label << ": " << e.what() << std::endl;
    return false;
  }
}

bool LoadFile(const std::string& path, Json::Value& root, std::ostream& errors,
              LoadContext& context) {
  std::string text;
  // What is left of the byte cap. The min keeps the unsigned subtraction from wrapping: with a cap
  // of 100, 70 bytes read leave 30, and 130 would leave 0 rather than a huge number.
  const uint64_t budget = kMaxJsonLoadBytes - std::min(context.bytesRead, kMaxJsonLoadBytes);
  const ReadFileResult read = ReadRegularFile(path, budget, text);
  // Added before the result is checked, so text handed over by a failed read counts as well.
  context.bytesRead += text.size();
  if (read == ReadFileResult::kTooLarge) {
    const std::string reason = ByteCapReason();
    ReportCap(reason, "Refused '" + path + "': " + reason, errors, context);
    return false;
  }
  if (read != ReadFileResult::kOk) {
    QV_JSON_LOG("JsonFileToString", LOG_LEVEL_ERROR, "Failed to open %s", path.c_str());
    errors << "Failed to open " << path << std::endl;
    if (read == ReadFileResult::kNotRegular) errors << path << " is not a regular file" << std::endl;
    return false;
  }
  // Refused ahead of the parser so that the message names the file and the cause.
  if (text.empty()) {
    errors << "Empty file " << path << std::endl;
    return false;
  }
  if (!ParseJsonString(text, root, errors)) return false;
  // Names in this file are resolved against its own folder, not that of the top-level file. On
  // failure root keeps what was merged so far.
  if (!ResolveGuarded(path, GetDirectoryName(path), root, errors, context)) return false;
  // Tested first because styling a whole document is costly and would be wasted at lower log
  // levels.
  if (Logger::ProcessLogLevel() >= LOG_LEVEL_VERBOSE) {
    LogStream(false, "", __FILE__, __LINE__, "GetJsonRootOfFile", LOG_LEVEL_VERBOSE)
        << "JSON content from " << path << ":\n"
        << root.toStyledString();
  }
  return true;
}

// A context for a load under policy; false (with the reason) when the policy
// cannot be applied.
bool MakeContext(const JsonIncludePolicy& policy, LoadContext& context, std::ostream& errors) {
  context.policy = policy;
  if (policy.GetMode() != JsonIncludePolicy::Mode::UnderRoot) return true;
  context.root = GetCanonicalPath(policy.GetRoot());
  // The root must resolve to an existing folder. An empty root would make IsUnderRoot accept any
  // absolute path, since the empty prefix matches and the first character is a slash.
  if (context.root.empty() || !IsDirectory(context.root)) {
    errors << "Include root '" << policy.GetRoot() << "' is not a folder" << std::endl;
    return false;
  }
  return true;
}

// Sets up the context for one load. The policy's root applies to the top-level file as well as to
// its includes.
bool LoadTopLevel(const std::string& path, Json::Value& root, std::ostream& errors,
                  const JsonIncludePolicy& policy) {
  LoadContext context;
  context.topErrors = &errors;
  if (!MakeContext(policy, context, errors)) return false;
  const std::string canonical = Canonical(path);
  if (policy.GetMode() == JsonIncludePolicy::Mode::UnderRoot &&
      !IsUnderRoot(canonical, context.root)) {
    errors << "Refused '" << path << "': outside '" << policy.GetRoot() << "'" << std::endl;
    return false;
  }
  // Listed first so that an include leading back to this file is seen as a cycle. It needs no
  // removal because the context ends with the load.
  context.loading.push_back(canonical);
  return LoadFile(path, root, errors, context);
}

// Runs body; an exception becomes an error record of function and false.
template <typename Body>
bool GuardedField(const char* function, const std::string& name, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    QV_JSON_LOG(function, LOG_LEVEL_ERROR, "%s field could not be read: %s", name.c_str(),
                e.what());
    return false;
  }
}

// Reads the number at the start of text and ignores what follows it: "12 px" gives 12, and "3.7"
// read as an int gives 3. Text without a leading number, or with one out of range, fails.
template <typename Number>
bool ReadNumber(const std::string& text, Number& out) {
  std::istringstream in(text);
  // The classic locale keeps the decimal sign a point whatever the global locale is.
  in.imbue(std::locale::classic());
  // Read into a local because a failed extraction can still store a value; out stays untouched on
  // failure.
  Number number{};
  if (!(in >> number)) return false;
  out = number;
  return true;
}

}  // namespace

// ---- Loading ----

std::string JsonFileToString(const std::string& path) {
  std::string text;
  try {
    // The largest limit stands for no cap here, unlike a load with includes. An empty file is a
    // success and also returns "", so the error record is what tells the two apart.
    if (ReadRegularFile(path, UINT64_MAX, text) == ReadFileResult::kOk) return text;
  } catch (const std::exception&) {
  }
  QV_LOG(LOG_LEVEL_ERROR, "Failed to open %s", path.c_str());
  return std::string();
}

bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors) {
  try {
    Json::Reader reader;
    // The last argument tells the reader not to keep comments, so they do not reappear when the
    // document is written out.
    if (reader.parse(text, root, false)) return true;
    errors << reader.getFormattedErrorMessages();
  } catch (const std::exception& e) {
    errors << e.what() << std::endl;
  }
  return false;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors,
                       const JsonIncludePolicy& policy) {
  // Covers what runs before the guarded walk, such as resolving paths and reading the file.
  try {
    return LoadTopLevel(path, root, errors, policy);
  } catch (const std::exception& e) {
    errors << path << ": " << e.what() << std::endl;
    return false;
  }
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root,
                       const JsonIncludePolicy& policy) {
  std::ostringstream errors;
  if (GetJsonRootOfFile(path, root, errors, policy)) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Failed to parse JSON file '%s'\n%s", path.c_str(), errors.str().c_str());
  return false;
}

std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
  try {
    const std::string dataDirectory = GetDataDirectory();
    // The parts are joined as they are, so both folders must end in a separator. For "maps/a.json"
    // the order is the including folder plus "maps/a.json", the data folder plus "maps/a.json",
    // then the data folder plus "a.json"; the first that exists wins.
    const std::string candidates[] = {directory + name, dataDirectory + name,
                                      dataDirectory + GetFileName(name)};
    for (const std::string& candidate : candidates) {
      QV_LOG(LOG_LEVEL_VERBOSE, "Trying %s", candidate.c_str());
      if (FileExists(candidate)) return candidate;
    }
    QV_LOG(LOG_LEVEL_VERBOSE, "Failed!");
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Looking up %s failed: %s", name.c_str(), e.what());
  }
  return std::string();
}

bool ResolveJsonIncludes(const std::string& label, const std::string& directory, Json::Value& node,
                         std::ostream& errors, const JsonIncludePolicy& policy) {
  try {
    LoadContext context;
    // The list of loading files stays empty here, since node is not known to come from a file; an
    // include leading back to its source is noticed one round later.
    context.topErrors = &errors;
    if (!MakeContext(policy, context, errors)) return false;
    return ResolveGuarded(label, directory, node, errors, context);
  } catch (const std::exception& e) {
    errors << label << ": " << e.what() << std::endl;
    return false;
  }
}

namespace {

// A null target takes the source, two arrays are joined, two objects are merged member by member,
// and a scalar target stays. An array or object target is replaced by a source that is neither,
// null included. An array against an object is an error and leaves the target as it was.
bool Merge(const std::string& label, const Json::Value& source, Json::Value& target,
           std::ostream& errors) {
  if ((source.isArray() && target.isObject()) || (source.isObject() && target.isArray())) {
    errors << label << ": mismatched content (including '" << Styled(source) << "', existing '"
           << Styled(target) << "')" << std::endl;
    return false;
  }
  if (target.isNull()) {
    target = source;
    return true;
  }
  if (target.isArray()) {
    if (!source.isArray()) {
      target = source;
      return true;
    }
    // Appends without looking for duplicates: [1,2] with [2,3] becomes [1,2,2,3].
    for (Json::ArrayIndex i = 0; i < source.size(); ++i) target.append(source[i]);
    return true;
  }
  if (target.isObject()) {
    if (!source.isObject()) {
      target = source;
      return true;
    }
    bool ok = true;
    for (const std::string& name : source.getMemberNames()) {
      // Indexing target creates a missing member as null, which the nested call then fills with
      // the source's value. A mismatch in one member does not stop the others.
      if (!Merge(label + "." + name, source[name], target[name], errors)) ok = false;
    }
    return ok;
  }
  return true;  // a scalar already set wins
}

}  // namespace

bool MergeJson(const std::string& label, const Json::Value& source, Json::Value& target,
               std::ostream& errors) {
  try {
    // Merging an array into itself would append to the array whose size bounds the loop, and so
    // never end.
    if (&source == &target) return true;
    return Merge(label, source, target, errors);
  } catch (const std::exception& e) {
    errors << label << ": " << e.what() << std::endl;
    return false;
  }
}

// ---- Field getters ----

namespace {

template <typename Number>
bool TryGetNumber(const char* function, const char* kind, const Json::Value& value,
                  const std::string& name, Number& out) {
  // Reset first, so a failure leaves zero rather than the caller's old value.
  out = Number();
  return GuardedField(function, name, [&] {
    switch (value.type()) {
      // Null, which is also what looking up a missing member yields, fails without a record, so
      // optional fields can be probed quietly.
      case Json::nullValue:
        return false;
      case Json::intValue:
      case Json::uintValue:
      case Json::realValue:
        if constexpr (std::is_same_v<Number, int32_t>) {
          // Goes by value, not by stored type: 3.0 passes, while 3.5 and an integer beyond the
          // int32_t range are refused with this record.
          if (!value.isInt()) {
            QV_JSON_LOG(function, LOG_LEVEL_ERROR,
                        "%s field contains a double instead of an int, value will not convert "
                        "without truncation",
                        name.c_str());
            return false;
          }
          out = value.asInt();
        } else {
          out = value.asDouble();
        }
        return true;
      case Json::stringValue:
        // A number written as a string is accepted: "42" reads as 42.
        if (ReadNumber(value.asString(), out)) return true;
        QV_JSON_LOG(function, LOG_LEVEL_ERROR, "%s field string does not contain %s", name.c_str(),
                    kind);
        return false;
      default:
        QV_JSON_LOG(function, LOG_LEVEL_ERROR, "%s field is not %s", name.c_str(), kind);
        return false;
    }
  });
}

template <typename T>
using TryGetter = bool (*)(const Json::Value&, const std::string&, T&);

// The Get form of a getter: out reset and one more record on failure.
template <typename T>
bool GetReported(const char* function, TryGetter<T> tryGet, const Json::Value& value,
                 const std::string& name, T& out) {
  // The getter may already have logged a wrong type, in which case the record below is a second
  // one for the same field.
  if (tryGet(value, name, out)) return true;
  out = T();
  QV_JSON_LOG(function, LOG_LEVEL_ERROR, "%s field does not exist", name.c_str());
  return false;
}

// Falls back on any failure, a wrong type included; records the getter writes on the way still
// appear.
template <typename T>
T GetOr(TryGetter<T> tryGet, const Json::Value& value, const std::string& name, T defaultValue) {
  T out{};
  return tryGet(value, name, out) ? out : defaultValue;
}

}  // namespace

// Nothing is converted: 1 and "true" fail, leave out false and log nothing. The name is unused but
// keeps the signature that TryGetter expects.
bool TryGetBoolField(const Json::Value& value, const std::string& /*name*/, bool& out) {
  out = value.isBool() && value.asBool();
  return value.isBool();
}

bool GetBoolField(const Json::Value& value, const std::string& name, bool& out) {
  return GetReported<bool>("GetBoolField", TryGetBoolField, value, name, out);
}

bool GetBoolFieldOr(const Json::Value& value, const std::string& name, bool defaultValue) {
  return GetOr<bool>(TryGetBoolField, value, name, defaultValue);
}

bool TryGetIntField(const Json::Value& value, const std::string& name, int32_t& out) {
  return TryGetNumber("TryGetIntField", "an int", value, name, out);
}

bool GetIntField(const Json::Value& value, const std::string& name, int32_t& out) {
  return GetReported<int32_t>("GetIntField", TryGetIntField, value, name, out);
}

int32_t GetIntFieldOr(const Json::Value& value, const std::string& name, int32_t defaultValue) {
  return GetOr<int32_t>(TryGetIntField, value, name, defaultValue);
}

bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out) {
  return TryGetNumber("TryGetDoubleField", "a double", value, name, out);
}

bool GetDoubleField(const Json::Value& value, const std::string& name, double& out) {
  return GetReported<double>("GetDoubleField", TryGetDoubleField, value, name, out);
}

double GetDoubleFieldOr(const Json::Value& value, const std::string& name, double defaultValue) {
  return GetOr<double>(TryGetDoubleField, value, name, defaultValue);
}

// Unlike the numeric getters, this one logs an error for null too, and it does not turn numbers
// into text.
bool TryGetStringField(const Json::Value& value, const std::string& name, std::string& out) {
  out.clear();
  return GuardedField("TryGetStringField", name, [&] {
    if (value.isString()) {
      out = value.asString();
      return true;
    }
    QV_LOG(LOG_LEVEL_ERROR, "expected string for %s field", name.c_str());
    return false;
  });
}

bool TryGetStringField(const std::string& objectName, const Json::Value& object,
                       const std::string& key, std::string& out, bool optional,
                       const std::string& defaultValue) {
  return GuardedField("TryGetStringField", objectName + "." + key, [&] {
    // Set before any check, so the failures below leave the default in out.
    out = defaultValue;
    // A null object is let through and treated as having no members; other non-objects are stopped
    // here because find throws on them.
    if (!object.isNull() && !object.isObject()) {
      QV_LOG(LOG_LEVEL_ERROR, "expected object for %s", objectName.c_str());
      return false;
    }
    const Json::Value* member = object.find(key.data(), key.data() + key.size());
    if (member == nullptr) {
      // Optional covers a missing member only. One that is present but not a string, null
      // included, fails even when optional.
      if (optional) return true;
    } else if (member->isString()) {
      out = member->asString();
      return true;
    }
    QV_LOG(LOG_LEVEL_ERROR, "expected string for %s.%s field", objectName.c_str(), key.c_str());
    return false;
  });
}

}  // namespace qv
