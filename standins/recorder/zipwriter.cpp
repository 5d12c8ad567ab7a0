/*
 * Writes zip archives in memory, including ones whose headers disagree with their data. The Add
 * methods turn each member into packed bytes plus the CRC, size, method, flags and mode to list
 * for it. Finish then lays out local headers with data, the central directory and the end record.
 * Since the listed size is kept apart from the packed bytes, AddZeros can give a false one.
 */
#include "zipwriter.h"

#include "crc32.h"

namespace qv {
namespace standins {
namespace {

constexpr uint16_t kDosTime = 0;
// Years since 1980 sit above bit 8, the month in bits 5 to 8 and the day below. A constant keeps
// the output repeatable.
constexpr uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr uint16_t kMadeByFat = (0 << 8) | 20;
constexpr uint32_t kDosArchive = 0x20;
constexpr uint32_t kDosFolder = 0x10;

// Advances the raw CRC register by one byte, without the inversions at start and end. The cipher
// needs it raw; Crc32OfZeros adds them itself.
uint32_t CrcStep(uint32_t reg, unsigned char byte) {
  return detail::kCrc32Table.entries[(reg ^ byte) & 0xFFu] ^ (reg >> 8);
}

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The traditional zip cipher: three keys stepped by every plain byte.
class ZipCipher {
 public:
  explicit ZipCipher(const std::string& password) {
    for (char c : password) Update(static_cast<unsigned char>(c));
  }
  char Encrypt(unsigned char plain) {
    // The mask byte must come from the keys as they were before this byte, because a decryptor
    // knows the plain byte only after unmasking it.
    const uint32_t t = (keys_[2] & 0xFFFF) | 2;
    const unsigned char cipher = plain ^ static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xFF);
    Update(plain);
    return static_cast<char>(cipher);
  }

 private:
  void Update(unsigned char c) {
    keys_[0] = CrcStep(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = CrcStep(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// Bits in deflate order: values least significant bit first, Huffman codes
// most significant bit first.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // For example, Code(0x30, 8) on a byte boundary sends 0,0,1,1,0,0,0,0, which is stored as the
  // byte 0x0C.
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // Fills the last byte up with zero bits. It does not reset the state, so call it once.
  std::string Done() {
    if (used_ > 0) out_.push_back(static_cast<char>(current_));
    return out_;
  }

 private:
  void Bit(uint32_t bit) {
    current_ |= bit << used_;
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(current_));
      current_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  uint32_t current_ = 0;
  int used_ = 0;
};

}  // namespace

// Gets the checksum without holding the zeros in memory; the time grows with `count`.
uint32_t Crc32OfZeros(uint64_t count) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < count; ++i) reg = CrcStep(reg, 0);
  return reg ^ 0xFFFFFFFFu;
}

void ZipWriter::Add(const ZipMember& member) {
  members_.push_back({member.name, member.content, Crc32(member.content), member.content.size(), 0, 0, member.mode});
}

void ZipWriter::AddFile(const std::string& name, const std::string& content) { Add({name, content, kZipFileMode}); }

void ZipWriter::AddSymlink(const std::string& name, const std::string& target) { Add({name, target, kZipLinkMode}); }

void ZipWriter::AddFolder(const std::string& name) { Add({name, "", kZipFolderMode}); }

void ZipWriter::AddEncryptedFile(const std::string& name, const std::string& content, const std::string& password) {
  const uint32_t crc = Crc32(content);
  ZipCipher cipher(password);
  std::string data;
  // Twelve header bytes; the last one is the CRC's high byte, which an
  // unpacker checks the password against.
  for (int i = 0; i < 11; ++i) data.push_back(cipher.Encrypt(static_cast<unsigned char>(0x5A + 7 * i)));
  data.push_back(cipher.Encrypt(static_cast<unsigned char>(crc >> 24)));
  for (char c : content) data.push_back(cipher.Encrypt(static_cast<unsigned char>(c)));
  // The CRC and size are those of the plain content, while the data is 12 bytes longer: 5 bytes of
  // content are packed as 17. Flag bit 0 marks the entry as encrypted.
  members_.push_back({name, data, crc, content.size(), 0, 1, kZipFileMode});
}

void ZipWriter::AddZeros(const std::string& name, uint64_t size) { AddZeros(name, size, size); }

// Packs the zeros as one deflate block. For 1000 zeros that is one literal, three copies of 258
// and 225 more literals. `listedSize` reaches only the headers; the CRC covers the real `size`.
void ZipWriter::AddZeros(const std::string& name, uint64_t size, uint64_t listedSize) {
  BitWriter bits;
  bits.Bits(1, 1);  // final block
  bits.Bits(1, 2);  // fixed Huffman codes
  uint64_t left = size;
  // A copy at distance 1 repeats the byte before it, so one literal must come first.
  if (left > 0) {
    bits.Code(0x30, 8);  // literal 0
    --left;
  }
  for (; left >= 258; left -= 258) {
    bits.Code(0xC5, 8);  // length 258 (code 285)
    bits.Code(0, 5);     // distance 1
  }
  for (; left > 0; --left) bits.Code(0x30, 8);
  bits.Code(0, 7);  // end of block
  members_.push_back({name, bits.Done(), Crc32OfZeros(size), listedSize, 8, 0, kZipFileMode});
}

// The fields a local header and a central directory entry share, from the
// flags to the name's length.
void ZipWriter::PutEntryFields(std::string& out, const Member& m) {
  Put16(out, m.flags);
  Put16(out, m.method);
  Put16(out, kDosTime);
  Put16(out, kDosDate);
  Put32(out, m.crc);
  // Sizes are written in 32 bits, without ZIP64 fields, so they must stay below 4 GiB.
  Put32(out, static_cast<uint32_t>(m.data.size()));
  Put32(out, static_cast<uint32_t>(m.size));
  Put16(out, static_cast<uint32_t>(m.name.size()));
}

std::string ZipWriter::Finish() const {
  std::string out;
  std::string directory;
  for (const Member& m : members_) {
    // Taken before the local header is written, because the directory entry must point at that
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t needed = m.method == 8 ? 20 : 10;
    Put32(out, 0x04034b50);
    Put16(out, needed);
    PutEntryFields(out, m);
    Put16(out, 0);
    out += m.name;
    out += m.data;

    Put32(directory, 0x02014b50);
    Put16(directory, madeByFat_ ? kMadeByFat : kMadeByUnix);
    Put16(directory, needed);
    PutEntryFields(directory, m);
    Put16(directory, 0);  // extra
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    const bool folder = (m.mode & 0170000) == 040000;
    // Unix modes go in the upper 16 bits. A FAT-made entry carries only DOS attributes, so a
    // symlink's mode is not recorded there.
    Put32(directory, madeByFat_ ? (folder ? kDosFolder : kDosArchive) : m.mode << 16);
    Put32(directory, offset);
    directory += m.name;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count appears twice, for this disk and for the whole archive. Both fields have 16 bits,
  // which 10001 folders still fit.
  Put16(out, static_cast<uint32_t>(members_.size()));
  Put16(out, static_cast<uint32_t>(members_.size()));
  Put32(out, static_cast<uint32_t>(directory.size()));
  Put32(out, directoryOffset);
  Put16(out, 0);
  return out;
}

std::string BuildZip(const std::vector<ZipMember>& members) {
  ZipWriter zip;
  for (const ZipMember& member : members) zip.Add(member);
  return zip.Finish();
}

}  // namespace standins
}  // namespace qv
