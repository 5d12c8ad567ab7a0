// Archive member names: where unzip writes a member of a zip archive and
// the path the archive means by it, predicted from the name as its headers
// store it, so that what unzip wrote can be held against the listing.
//
// Every member has two paths, both relative, components joined by '/'
// (never "", "." or ".." components, no leading or trailing '/'):
//   - `written`, where unzip writes it: it splits names at '/' (and at '\'
//     in names from FAT hosts that hold no '/'), skips "" and "." components,
//     rewrites every byte at or above 0x80 through its OEM table (whatever
//     the UTF-8 flag says) in names of HPFS hosts, of NTFS hosts made as
//     version 5.0, and of FAT hosts unless made as 2.5, 2.6 or 4.0 with
//     Unix attributes, but not in a name flagged UTF-8 whose central
//     header has an extra field (of any kind: as JSZip writes every
//     non-ASCII name, with a Unicode Path field, FAT host), drops 0xFF from
//     other names and a version suffix (";" and digits) from a file's name;
//   - `meant`, the path the archive means: a flagged UTF-8 name as it is, a
//     non-ASCII name from a DOS or Windows host (FAT, HPFS, NTFS, VFAT)
//     decoded from code page 437 to UTF-8, any other as it is.
// A single Unicode Path field (0x7075) whose CRC matches the name stands
// for both (unzip writes it as it is when it runs in a UTF-8 locale),
// unless the name is flagged UTF-8: unzip ignores the field then. Both
// have the same components, so a folder is written and meant one way for
// all the members in it. Refused, naming the member: a name with "..", a
// leading separator, a control character, a trailing "." component, a
// byte unzip would cut the name at (0x98 of FAT names) or that it would
// write as nothing; two Unicode Path fields in one header, or different
// ones in the two headers; two members (or a member and a folder the
// names imply) that land at or are written to the same path, or one path
// meant and written two ways (the sentence names both stored names). A
// folder listed twice is listed once, as unzip makes it once.
//
// Refusals are sentences that can follow "Failed to load archive <path>, ".
//
// Threads: any; a MemberPathPlan belongs to the one listing that fills it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archivelisting.h"

namespace qv {

// A member's name as its central header stores it, with what decides how
// unzip writes it: the host and version that made it, its flags, its
// external attributes, and the bodies of the Unicode Path fields of its
// central and local headers.
struct StoredMemberName {
  std::string name;
  uint8_t host = 0;
  uint8_t versionMadeBy = 0;  // of the tool that made it, for the host
  uint16_t flags = 0;
  uint32_t attributes = 0;
  size_t centralExtraBytes = 0;  // the length of its central extra field
  std::vector<std::string> centralPaths;
  std::vector<std::string> localPaths;
};

// A member's path, component by component: as the archive means it and as
// unzip writes it.
struct MemberPath {
  std::vector<std::string> meant;
  std::vector<std::string> written;
  bool folder = false;  // the name ends in a separator
};

// Works out where unzip writes the member `raw` and what its name means;
// false with `error` set for a name that cannot land under its meaning.
bool ResolveMemberPath(const StoredMemberName& raw, MemberPath& path, std::string& error);

// The first `count` of `parts`, joined by '/'.
std::string JoinedPath(const std::vector<std::string>& parts, size_t count);

// Every path the unpacking makes, as a tree of written components (so a
// deep name costs what its bytes do): each written path must mean one
// path and be met as a file only once, and each meant path must be
// written one way.
class MemberPathPlan {
 public:
  MemberPathPlan() : nodes_(1), writtenOf_(1, 0) {}

  // Makes room for `members` members, each with a component of its own.
  void Reserve(size_t members);

  // Adds the member stored under the name `stored` at `path` with its
  // parent folders; `again` tells a folder that has an entry already (unzip
  // makes it once).
  bool Add(const MemberPath& path, bool folder, const std::string& stored, bool& again, std::string& error);

  // The folders that only the names imply, so far.
  size_t ImpliedCount() const { return impliedCount_; }

  // Those folders, in the order they were first met.
  void AppendImplied(std::vector<ArchiveEntry>& entries) const;

 private:
  struct Node {
    size_t parent = 0;
    std::string written;  // component
    std::string meant;
    size_t meantId = 0;
    size_t stored = 0;  // the member that first needed it, by its stored name
    bool folder = true;
    bool own = false;  // a member of its own, not only a parent
  };

  bool Collide(const Node& earlier, const std::string& stored, std::string& error) const;

  std::vector<Node> nodes_;  // 0 is the top
  std::unordered_map<std::string, size_t> writtenIds_;  // "<parent id>/<component>" -> node
  std::unordered_map<std::string, size_t> meantIds_;  // "<parent meant id>/<component>" -> meant id
  std::vector<size_t> writtenOf_;  // meant id -> node
  std::vector<std::string> stored_;  // the members' names as stored
  size_t impliedCount_ = 0;
  std::vector<size_t> lastFolders_;  // the folders above the last member added, top first
};

}  // namespace qv
