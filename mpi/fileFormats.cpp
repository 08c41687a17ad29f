/*
 * Reads items files, writes tree files, and supplies the byte encoding and the file replacement
 * that checkpoints use too. Input is loaded whole, then taken apart by a ByteReader whose position
 * only moves forward, so the order of the reads is the format. Output is built in memory by a
 * ByteWriter and reaches its final name only when complete. Faults surface as std::runtime_error
 * with the file named in the message.
 */
#include "exactArithmetic.h"  // first: see there

#include "fileFormats.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char kItemsMagic[8] = {'K', 'R', 'V', 'I', 'T', 'E', 'M', 'S'};
constexpr char kTreeMagic[8] = {'K', 'R', 'V', 'T', 'R', 'E', 'E', '.'};
constexpr std::uint32_t kItemsVersion = 1;
constexpr std::uint32_t kTreeVersion = 1;
constexpr std::uint32_t kItemsHaveLabels = 1;
constexpr std::uint32_t kTreeZeroInflated = 1, kTreeReordered = 2, kTreeHasLabels = 4;

// Must be called before anything else can change errno.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Counts of NUL bytes: the labels block holds one string per item.
std::size_t terminators(const std::string& block) {
  std::size_t count = 0;
  for (char c : block) count += c == '\0';
  return count;
}

}  // namespace

// Shifting, rather than copying the integer's memory, fixes the byte order whatever the machine:
// 0x01020304 as 32 bits becomes 04 03 02 01.
template <class Unsigned>
void ByteWriter::littleEndian(Unsigned v) {
  unsigned char b[sizeof(Unsigned)];
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) b[i] = (v >> (8 * i)) & 0xFF;
  raw(b, sizeof b);
}

void ByteWriter::u32(std::uint32_t v) { littleEndian(v); }
void ByteWriter::u64(std::uint64_t v) { littleEndian(v); }

// Copies the bit pattern, not a decimal form, so heights come back bit for bit, NaN and negative
// zero included.
void ByteWriter::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  u64(bits);
}

void ByteReader::fail(const std::string& fault) const {
  throw std::runtime_error(what_ + ": " + fault);
}

// The length is checked before the copy, so a short input throws with the position unmoved and
// nothing written to data.
void ByteReader::raw(void* data, std::size_t size) {
  if (left() < size) fail("cut short");
  std::memcpy(data, bytes_.data() + at_, size);
  at_ += size;
}

template <class Unsigned>
Unsigned ByteReader::littleEndian() {
  unsigned char b[sizeof(Unsigned)];
  raw(b, sizeof b);
  Unsigned v = 0;
  // The cast comes before the shift: an unsigned char would be promoted to int, too narrow for the
  // upper bytes of a 64-bit value.
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) v |= Unsigned(b[i]) << (8 * i);
  return v;
}

std::uint32_t ByteReader::u32() { return littleEndian<std::uint32_t>(); }
std::uint64_t ByteReader::u64() { return littleEndian<std::uint64_t>(); }

double ByteReader::f64() {
  std::uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::string readWholeFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(systemError(what + " (" + path + ") cannot be opened"));
  std::ostringstream content;
  // For an empty file this sets the fail state of content, not of in, so the result is an empty
  // string and the parser reports it as cut short.
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error(systemError(what + " (" + path + ") cannot be read"));
  return content.str();
}

// Each byte is mixed in by xor and then a multiplication modulo 2^64, so the order of the bytes
// counts. Checkpoints store the result: another constant or order of steps would make existing
// ones look as if they belonged to other items.
std::uint64_t fingerprint(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // Unsigned, so that bytes from 0x80 up are not sign-extended and the value does not depend on
  // the platform's char.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// After the header come four arrays, one after the other rather than item by item, then the labels
// up to the end of the file.
ItemsFile parseItemsFile(const std::string& bytes, const std::string& path) {
  const std::string what = "items file (" + path + ")";
  ByteReader in(bytes, what);
  char magic[8];
  in.raw(magic, 8);
  if (std::memcmp(magic, kItemsMagic, 8) != 0)
    in.fail("not an items file (written by writeItems() in R, it starts with KRVITEMS)");
  const std::uint32_t version = in.u32();
  if (version != kItemsVersion)
    in.fail("format version " + std::to_string(version) + ", this program reads version " +
            std::to_string(kItemsVersion));
  const std::uint32_t flags = in.u32();
  const std::int32_t n = in.i32();
  ItemsFile items;
  items.perItem = in.i32();
  if (n < 2) in.fail("it holds " + std::to_string(n) + " items, at least 2 are needed");
  // Each item takes 4 + 4 + 8 + 8 = 24 bytes, so 3 items need 72. Testing n first rules out a
  // negative count becoming huge in the cast, and testing the size here comes before the arrays
  // are allocated.
  if (std::uint64_t(in.left()) < std::uint64_t(n) * 24) in.fail("cut short");
  items.sums = ItemSums(n);
  for (int i = 0; i < n; ++i) items.sums.count[i] = in.i32();
  for (int i = 0; i < n; ++i) items.sums.nonZero[i] = in.i32();
  for (int i = 0; i < n; ++i) items.sums.sum[i] = in.f64();
  for (int i = 0; i < n; ++i) items.sums.sumOfSquares[i] = in.f64();
  for (int i = 0; i < n; ++i) {
    // Checked once all arrays are read; an item with no values passes. The message counts items
    // from 1, as R does.
    const int count = items.sums.count[i], nonZero = items.sums.nonZero[i];
    if (count < 0 || nonZero < 0 || nonZero > count)
      in.fail("item " + std::to_string(i + 1) + " has " + std::to_string(count) +
              " values of which " + std::to_string(nonZero) + " are not zero");
  }
  items.hasLabels = (flags & kItemsHaveLabels) != 0;
  // Labels stay one raw block, which writeTreeFile copies unchanged into the tree.
  items.labels = in.rest();
  if (items.hasLabels && terminators(items.labels) != std::size_t(n))
    in.fail("its labels are not " + std::to_string(n) + " NUL-terminated strings");
  if (!items.hasLabels && !items.labels.empty()) in.fail("bytes after the sums");
  items.fingerprint = fingerprint(bytes);
  return items;
}

void writeTreeFile(const std::string& path, const TreeRecord& tree, const ItemsFile& items) {
  ByteWriter out;
  out.raw(kTreeMagic, 8);
  out.u32(kTreeVersion);
  // One bit per property: a zero-inflated, unreordered tree with labels has 1 + 4 = 5.
  std::uint32_t flags = (tree.zi ? kTreeZeroInflated : 0) | (tree.reordered ? kTreeReordered : 0) |
                        (items.hasLabels ? kTreeHasLabels : 0);
  out.u32(flags);
  out.i32(std::int32_t(tree.order.size()));
  out.i32(items.perItem);
  out.i32s(tree.mergeFirst);
  out.i32s(tree.mergeSecond);
  out.f64s(tree.height);
  out.i32s(tree.order);
  if (items.hasLabels) out.raw(items.labels.data(), items.labels.size());
  writeFileAtomically(path, out.bytes());
}

// Tries the same temporary name that writeFileAtomically will use, so a missing directory or
// permission shows up without touching an existing file at path.
void checkWritable(const std::string& path, const std::string& what) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error(systemError(what + " (" + path + ") cannot be written"));
  ::close(fd);
  ::unlink(temporary.c_str());
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  // Beside the target, hence normally on the same file system, which rename needs. Two writers of
  // one path would share this name.
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error(systemError("cannot create " + temporary));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    const ssize_t w = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Composed before close, which may overwrite errno.
      const std::string message = systemError("cannot write " + temporary);
      ::close(fd);
      throw std::runtime_error(message);
    }
    written += std::size_t(w);
  }
  // The data must be on the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    throw std::runtime_error(systemError("cannot flush " + temporary));
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error(systemError("cannot rename " + temporary + " to " + path));
  // The rename itself lasts only once the directory is on the disk.
  const std::size_t slash = path.find_last_of('/');
  // "runs/a.tree" gives "runs/", and a bare "a.tree" gives the current directory.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  // Failing to open the directory is not an error: the complete file already has its final name.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}
