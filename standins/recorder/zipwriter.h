// A small zip archive writer of our own, so recordings (valid and
// deliberately broken) can be made byte for byte without an external tool.
//
// Members are stored (no compression) unless noted; names are written
// exactly as given, so a test can make members that a careful unpacker must
// refuse ("../x", "/abs/x"). Every member is marked as made on a Unix host,
// with mode 0644 for files, 0755 for folders and 0777 for symbolic links
// (whose content is the link target) unless its mode is chosen, and dated
// 2026-01-01 00:00; MadeByFat marks them as Windows tools do instead (host
// FAT, no Unix mode, DOS attributes: 0x20 "archive" for files, 0x10 for
// folders, so unzip lists a file as "-rw-a--"). The
// output is a complete archive (local headers, central directory, end
// record) that Debian's unzip 6.0 lists, tests and unpacks.
//
//   standins::BuildZip({{"manifest.json", text}, {"link", "/elsewhere", standins::kZipLinkMode}});
//
// Not thread-safe; one writer per archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace standins {

// Unix modes (file type and permissions, as st_mode gives them) of a
// regular file and of a symbolic link.
constexpr uint32_t kZipFileMode = 0100644;
constexpr uint32_t kZipLinkMode = 0120777;
constexpr uint32_t kZipFolderMode = 040755;

// A stored member of any name and mode; a link's content is its target.
struct ZipMember {
  std::string name;
  std::string content;
  uint32_t mode = kZipFileMode;
};

class ZipWriter {
 public:
  void Add(const ZipMember& member);
  void AddFile(const std::string& name, const std::string& content);
  void AddSymlink(const std::string& name, const std::string& target);
  // A folder entry; `name` ends in '/'.
  void AddFolder(const std::string& name);
  // A member encrypted with the traditional zip encryption (flag bit 0).
  void AddEncryptedFile(const std::string& name, const std::string& content, const std::string& password);
  // A member of `size` zero bytes, deflated (fixed Huffman, runs of 258): it
  // unpacks to about 160 times its packed size. `listedSize` is the size
  // its headers give (`size` unless a lying member is wanted).
  void AddZeros(const std::string& name, uint64_t size);
  void AddZeros(const std::string& name, uint64_t size, uint64_t listedSize);

  // Every member, those added before included, as made on a FAT host.
  void MadeByFat() { madeByFat_ = true; }

  // The archive so far, finished with its central directory.
  std::string Finish() const;

 private:
  struct Member {
    std::string name;
    std::string data;  // as stored
    uint32_t crc = 0;
    uint64_t size = 0;  // unpacked
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t mode = 0;
  };
  static void PutEntryFields(std::string& out, const Member& m);

  std::vector<Member> members_;
  bool madeByFat_ = false;
};

// An archive of stored members, in the order given.
std::string BuildZip(const std::vector<ZipMember>& members);

// The CRC-32 (as Crc32 computes it) of `count` zero bytes.
uint32_t Crc32OfZeros(uint64_t count);

}  // namespace standins
}  // namespace qv
