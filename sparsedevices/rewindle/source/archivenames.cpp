#include "archivenames.h"

#include <algorithm>

#include "crc32.h"
#include "stringutils.h"

namespace qv {
namespace {

constexpr uint16_t kFlagUtf8 = 0x0800;

// Host systems whose names unzip treats as DOS names.
constexpr uint8_t kHostFat = 0;
constexpr uint8_t kHostHpfs = 6;
constexpr uint8_t kHostNtfs = 11;
constexpr uint8_t kHostVfat = 14;

// What unzip writes for each name byte 0x80..0xFF of a FAT or HPFS entry
// (its OEM table); 0x98 cuts the name off there.
constexpr unsigned char kOemToWritten[128] = {
    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,
    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0x00, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x83,
    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,
    0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xc1, 0xc2, 0xc0, 0xa9, 0xa6, 0xa6, 0x2b, 0x2b, 0xa2, 0xa5, 0x2b,
    0x2b, 0x2d, 0x2d, 0x2b, 0x2d, 0x2b, 0xe3, 0xc3, 0x2b, 0x2b, 0x2d, 0x2d, 0xa6, 0x2d, 0x2b, 0xa4,
    0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x69, 0xcd, 0xce, 0xcf, 0x2b, 0x2b, 0xa6, 0x5f, 0xa6, 0xcc, 0xaf,
    0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0xb4,
    0xad, 0xb1, 0x3d, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0xa6, 0xa0};
constexpr unsigned char kOemCut = 0x98;

// Code page 437, bytes 0x80..0xFF, as Unicode code points.
constexpr uint16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      more = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}
// The CRC a Unicode Path field gives for the name it was made for: the
// four bytes after its version byte, little-endian.
uint32_t FieldCrc(const std::string& field) {
  uint32_t crc = 0;
  for (size_t i = 4; i > 0; --i) crc = crc << 8 | static_cast<unsigned char>(field[i]);
  return crc;
}

// Whether unzip writes the name of `raw` through its OEM table: names of
// FAT hosts (but not those of the tools that made them as 2.5, 2.6 or 4.0
// and stored Unix attributes), HPFS hosts, and NTFS hosts made as 5.0,
// unless flagged UTF-8 with an extra field in the central header (any
// field, a Unicode Path one whatever its CRC, or bytes that hold none):
// unzip writes such a name as it is.
bool WrittenThroughOemTable(const StoredMemberName& raw) {
  if ((raw.flags & kFlagUtf8) != 0 && raw.centralExtraBytes > 0) return false;
  const bool unixAttributes = (raw.attributes >> 16) != 0;
  const uint8_t made = raw.versionMadeBy;
  switch (raw.host) {
    case kHostFat: return !(unixAttributes && (made == 25 || made == 26 || made == 40));
    case kHostHpfs: return true;
    case kHostNtfs: return made == 50;
    default: return false;
  }
}

// The key of the child `component` of the node `parent` in a plan's maps.
std::string ChildKey(size_t parent, const std::string& component) {
  std::string key = std::to_string(parent);
  key.reserve(key.size() + 1 + component.size());
  key.push_back('/');
  key += component;
  return key;
}

}  // namespace

bool ResolveMemberPath(const StoredMemberName& raw, MemberPath& path, std::string& error) {
  // The names in messages are made only for a refusal: most members have none.
  const auto shown = [&raw] { return PrintableText(raw.name, kLoggedNameBytes); };
  if (raw.centralPaths.size() > 1 || raw.localPaths.size() > 1) {
    error = "its member " + shown() + " has more than one Unicode path field";
    return false;
  }
  if (!raw.centralPaths.empty() && !raw.localPaths.empty() && raw.centralPaths.front() != raw.localPaths.front()) {
    error = "its member " + shown() + " gives different Unicode paths in its local and central headers";
    return false;
  }
  // unzip takes the central header's field, once its CRC shows it was
  // made for this very name, unless the name is flagged UTF-8 already.
  std::string name = raw.name;
  bool unicode = false;
  if (!raw.centralPaths.empty() && (raw.flags & kFlagUtf8) == 0) {
    const std::string& field = raw.centralPaths.front();
    if (field.size() >= 5 && field[0] == 1 && FieldCrc(field) == Crc32(raw.name)) {
      name = field.substr(5);
      unicode = true;
      if (!IsUtf8(name)) {
        error = "its member " + shown() + " has a Unicode path field that is not UTF-8";
        return false;
      }
    }
  }
  const auto named = [&name] { return PrintableText(name, kLoggedNameBytes); };
  const bool oem = !unicode && WrittenThroughOemTable(raw);
  const bool dos = raw.host == kHostFat || raw.host == kHostHpfs || raw.host == kHostNtfs || raw.host == kHostVfat;
  // unzip takes '\' for a separator in FAT names that hold no '/'.
  const bool backslashes = raw.host == kHostFat && raw.name.find('/') == std::string::npos;
  const auto separator = [&](char c) { return c == '/' || (backslashes && c == '\\'); };
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      error = "its member " + named() + " has a control character in its name";
      return false;
    }
    if (unicode && raw.host == kHostFat && c == '\\') {
      error = "its member " + named() + " has a backslash in its Unicode path";
      return false;
    }
  }
  if (name.empty() || separator(name.front())) {
    error = "its member " + named() + (name.empty() ? " has an empty name" : " has an absolute name");
    return false;
  }
  path.folder = separator(name.back());
  std::vector<std::string> parts;
  parts.reserve(static_cast<size_t>(std::count_if(name.begin(), name.end(), separator)) + 1);
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !separator(name[i])) {
      part.push_back(name[i]);
      continue;
    }
    const bool last = i == name.size();
    if (part == "..") {
      error = "its member " + named() + " has a '..' component in its name";
      return false;
    }
    if (part == "." && last) {
      error = "its member " + named() + " ends in '.'";
      return false;
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    part.clear();
  }
  path.written.reserve(parts.size());
  path.meant.reserve(parts.size());
  for (size_t index = 0; index < parts.size(); ++index) {
    const std::string& stored = parts[index];
    std::string written;
    std::string meant;
    const bool ascii = std::all_of(stored.begin(), stored.end(), [](char c) { return (c & 0x80) == 0; });
    for (const char c : stored) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        written.push_back(c);
      } else if (oem) {
        if (byte == kOemCut) {
          error = "its member " + named() + " has a name that unzip would cut short (byte 0x98)";
          return false;
        }
        written.push_back(static_cast<char>(kOemToWritten[byte - 0x80]));
      } else if (byte != 0xFF) {  // unzip drops 0xFF from other names
        written.push_back(c);
      }
      if (ascii || unicode || (raw.flags & kFlagUtf8) != 0 || !dos) {
        meant.push_back(c);
      } else {
        AppendUtf8(meant, byte < 0x80 ? byte : kCp437[byte - 0x80]);
      }
    }
    // unzip drops a version suffix (";" and digits) from a file's name.
    if (index + 1 == parts.size() && !path.folder) {
      const size_t semicolon = written.rfind(';');
      if (semicolon != std::string::npos &&
          std::all_of(written.begin() + semicolon + 1, written.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        written.erase(semicolon);
      }
    }
    if (written.empty() || written == "." || written == "..") {
      error = "its member " + named() + " has a name that unzip would write as \"" + written + "\"";
      return false;
    }
    path.written.push_back(std::move(written));
    path.meant.push_back(std::move(meant));
  }
  if (parts.empty() && !path.folder) {
    error = "its member " + named() + " has an empty name";
    return false;
  }
  return true;
}

std::string JoinedPath(const std::vector<std::string>& parts, size_t count) {
  size_t bytes = count;
  for (size_t i = 0; i < count; ++i) bytes += parts[i].size();
  std::string path;
  path.reserve(bytes);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path.push_back('/');
    path += parts[i];
  }
  return path;
}

void MemberPathPlan::Reserve(size_t members) {
  nodes_.reserve(members + 1);
  writtenOf_.reserve(members + 1);
  writtenIds_.reserve(members);
  meantIds_.reserve(members);
  stored_.reserve(members);
}

bool MemberPathPlan::Add(const MemberPath& path, bool folder, const std::string& stored, bool& again, std::string& error) {
  again = false;
  stored_.push_back(stored);
  size_t written = 0;  // the top
  size_t meant = 0;
  // The folders above it that the previous member's path ran through as
  // well were met and checked as folders then (members of one folder
  // mostly follow each other, so a deep tree costs what its names' bytes
  // do).
  const size_t above = path.written.empty() ? 0 : path.written.size() - 1;
  size_t depth = 0;
  for (; depth < std::min(above, lastFolders_.size()); ++depth) {
    const Node& node = nodes_[lastFolders_[depth]];
    if (node.written != path.written[depth] || node.meant != path.meant[depth]) break;
    written = lastFolders_[depth];
    meant = node.meantId;
  }
  lastFolders_.resize(depth);
  for (; depth < path.written.size(); ++depth) {
    const bool own = depth + 1 == path.written.size();
    const bool isFolder = !own || folder;
    auto [w, freshWritten] = writtenIds_.try_emplace(ChildKey(written, path.written[depth]), nodes_.size());
    auto [m, freshMeant] = meantIds_.try_emplace(ChildKey(meant, path.meant[depth]), writtenOf_.size());
    if (freshMeant) writtenOf_.push_back(w->second);
    if (freshWritten) {
      nodes_.push_back({written, path.written[depth], path.meant[depth], m->second, stored_.size() - 1, isFolder, own});
      if (!own) ++impliedCount_;
    }
    Node& node = nodes_[w->second];
    const Node& earlier = nodes_[freshWritten ? writtenOf_[m->second] : w->second];
    if (node.meantId != m->second || writtenOf_[m->second] != w->second) return Collide(earlier, stored, error);
    if (!freshWritten) {
      if (own && node.own && node.folder && isFolder) {
        again = true;
        return true;
      }
      if (!node.folder || !isFolder || (own && node.own)) return Collide(earlier, stored, error);
      if (own) {
        node.own = true;  // it has an entry of its own after all
        --impliedCount_;
      }
    }
    written = w->second;
    meant = m->second;
    if (!own) lastFolders_.push_back(written);
  }
  return true;
}

void MemberPathPlan::AppendImplied(std::vector<ArchiveEntry>& entries) const {
  for (size_t id = 1; id < nodes_.size(); ++id) {
    if (!nodes_[id].folder || nodes_[id].own) continue;
    std::vector<std::string> written;
    std::vector<std::string> meant;
    for (size_t at = id; at != 0; at = nodes_[at].parent) {
      written.push_back(nodes_[at].written);
      meant.push_back(nodes_[at].meant);
    }
    std::reverse(written.begin(), written.end());
    std::reverse(meant.begin(), meant.end());
    entries.push_back({JoinedPath(meant, meant.size()), JoinedPath(written, written.size()), ArchiveEntryKind::Folder, 0,
                       true});
  }
}

bool MemberPathPlan::Collide(const Node& earlier, const std::string& stored, std::string& error) const {
  const std::string first = PrintableText(stored_[earlier.stored], kLoggedNameBytes);
  const std::string shown = PrintableText(stored, kLoggedNameBytes);
  error = first == shown ? "its member " + shown + " is listed twice"
                         : "its members " + first + " and " + shown + " land at the same path";
  return false;
}

}  // namespace qv
