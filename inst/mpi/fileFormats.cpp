/*
 * Reads and checks items files, writes tree files, and holds the byte reader, byte writer and
 * envelope check that checkpoints use too. parseItemsFile first has the envelope checked (magic,
 * version, size, checksum), then tests the counts against the bytes present, then each item's
 * statistics, and last the labels; later steps rely on the earlier ones having passed. Faults in
 * the content end in ByteReader::fail, which throws with the file's name. Field order is the
 * format: writer and reader must change together, and the version with them.
 */
#include "exactArithmetic.h"  // first: see there

#include "fileFormats.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "files.h"

namespace {

constexpr char kItemsMagic[8] = {'K', 'R', 'V', 'I', 'T', 'E', 'M', 'S'};
constexpr char kTreeMagic[8] = {'K', 'R', 'V', 'T', 'R', 'E', 'E', '.'};
constexpr std::uint32_t kItemsVersion = 2;
// Version 3 added the resolution; readTree() in R reads version 2 as well.
constexpr std::uint32_t kTreeVersion = 3;
constexpr std::size_t kHeaderBytes = kFileHeaderBytes;
constexpr std::size_t kChecksumBytes = kFileChecksumBytes;
constexpr std::uint32_t kItemsHaveLabels = 1;
// Each flag is a bit of its own, so they combine by OR: a zero-inflated, reordered tree with
// labels has flags 7.
constexpr std::uint32_t kTreeZeroInflated = 1, kTreeReordered = 2, kTreeHasLabels = 4;

// Reads errno, so call it directly after the call that failed.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool validUtf8(const char* text, std::size_t size) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < size) {
    const unsigned c = b[i];
    std::size_t extra;
    unsigned lowest;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only start overlong forms, so
    // all of these fall through to the refusal, as do bytes above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      lowest = 0x10000;
    } else {
      return false;
    }
    // The lead byte needs `extra` more bytes after it; this keeps the loop below inside the text.
    if (size - i <= extra) return false;
    // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 further bytes. E2 82 AC gives 2,
    // then 130, then 8364, which is U+20AC.
    unsigned code = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (b[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to 0xD800,
    // a surrogate.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The labels block: n strings each ended by a NUL byte, each valid UTF-8
// or the single byte 0xFF (a missing label). Returns the fault, or "".
std::string labelsFault(const std::string& block, std::int64_t n) {
  std::int64_t label = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at < block.size(); ++at) {
    if (block[at] != '\0') continue;
    ++label;
    // One string too many is enough to know; label is then n + 1 and the count test after the loop
    // reports it.
    if (label > n) break;
    const std::size_t length = at - start;
    // 0xFF never occurs in UTF-8, so this mark cannot be mistaken for a real label. An empty
    // label, two NULs in a row, is valid and not missing.
    const bool missing = length == 1 && static_cast<unsigned char>(block[start]) == 0xFF;
    if (!missing && !validUtf8(block.data() + start, length))
      return "label " + std::to_string(label) + " is not valid UTF-8";
    start = at + 1;
  }
  // start differs from the block's size when bytes follow the last NUL.
  if (label != n || start != block.size())
    return "its labels are not " + std::to_string(n) + " strings each ended by a NUL byte";
  return "";
}

}  // namespace

// Shifts instead of copying memory, so the file is the same whatever the byte order of the
// machine: 0x01020304 is written as 04 03 02 01.
template <class Unsigned>
void ByteWriter::littleEndian(Unsigned v) {
  unsigned char b[sizeof(Unsigned)];
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) b[i] = (v >> (8 * i)) & 0xFF;
  raw(b, sizeof b);
}

void ByteWriter::u32(std::uint32_t v) { littleEndian(v); }
void ByteWriter::u64(std::uint64_t v) { littleEndian(v); }

// Moves the bits unchanged, so -0 and NaN come back exactly; the bit-for-bit comparison of heights
// depends on it.
void ByteWriter::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  u64(bits);
}

// Throws in every case, so the checks that call it need no return after it.
void ByteReader::fail(const std::string& fault) const {
  throw std::runtime_error(what_ + ": " + fault);
}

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
  // Widened before the shift: an unsigned char would become an int, too narrow for the upper bytes
  // of a 64-bit value.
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
  content << in.rdbuf();
  // An empty file is no error here: it gives an empty string, which checkFileEnvelope then refuses
  // for lack of a magic.
  if (in.bad()) throw std::runtime_error(systemError(what + " (" + path + ") cannot be read"));
  return content.str();
}

// `in` serves only to name the file in messages and is not advanced. The checks run from the
// coarsest to the finest, so a wrong kind of file is reported as that and not as a bad checksum.
void checkFileEnvelope(const std::string& bytes, const char* magic, std::uint32_t version,
                   const std::string& kind, const ByteReader& in) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), magic, 8) != 0)
    in.fail("not " + kind + " (it starts with " + std::string(magic, 8) + ")");
  if (bytes.size() < kHeaderBytes + kChecksumBytes)
    in.fail("it holds " + std::to_string(bytes.size()) + " bytes, too few for a header");
  ByteReader header(bytes, "");
  char skip[8];
  header.raw(skip, 8);
  const std::uint32_t found = header.u32();
  if (found == 1)
    in.fail("format version 1, which carried no checksum; this program reads version " +
            std::to_string(version) + " only: write the file again");
  if (found != version)
    in.fail("format version " + std::to_string(found) + ", this program reads version " +
            std::to_string(version));
  // The flags and the two counts mean different things in each kind of file, so they are left to
  // the caller.
  header.u32();
  header.u32();
  header.u32();
  const std::uint64_t declared = header.u64();
  if (declared != bytes.size())
    in.fail("it holds " + std::to_string(bytes.size()) + " bytes, its header says " +
            std::to_string(declared) + ": it was cut short or added to");
  ByteReader trailer(bytes, "");
  // The body is copied only to bring this reader to the checksum behind it. The size test above
  // keeps the subtraction from wrapping.
  std::string body(bytes.size() - kChecksumBytes, '\0');
  trailer.raw(&body[0], body.size());
  if (trailer.u64() != fileChecksum(bytes.data(), body.size()))
    in.fail("its checksum does not match its content: the file is damaged");
}

// Covers the whole file, labels and closing checksum included, so a checkpoint is refused even for
// the same statistics under other labels.
std::uint64_t fingerprint(const std::string& bytes) {
  return fileChecksum(bytes.data(), bytes.size());
}

ItemsFile parseItemsFile(const std::string& bytes, const std::string& path) {
  const std::string what = "items file (" + path + ")";
  ByteReader in(bytes, what);
  checkFileEnvelope(bytes, kItemsMagic, kItemsVersion, "an items file (written by writeItems() in R)",
                in);
  char magic[8];
  in.raw(magic, 8);
  in.u32();
  const std::uint32_t flags = in.u32();
  if ((flags & ~kItemsHaveLabels) != 0)
    in.fail("its flags (" + std::to_string(flags) +
            ") hold bits this program does not know; it knows 1 (labels)");
  const std::int32_t n = in.i32();
  ItemsFile items;
  items.perItem = in.i32();
  in.u64();
  if (n < 2) in.fail("it holds " + std::to_string(n) + " items, at least 2 are needed");
  if (items.perItem < 1)
    in.fail("it has " + std::to_string(items.perItem) + " values per item, at least 1 is needed");
  // Each item takes 24 bytes: two 4-byte counts and two 8-byte sums. Testing this before
  // ItemSums(n) is built keeps a false count from asking for memory the file could not fill.
  if (std::uint64_t(in.left() - kChecksumBytes) < std::uint64_t(n) * 24)
    in.fail("it holds " + std::to_string(bytes.size()) + " bytes, too few for " +
            std::to_string(n) + " items");
  items.sums = ItemSums(n);
  // The statistics lie column by column, all counts first, not item by item.
  for (int i = 0; i < n; ++i) items.sums.count[i] = in.i32();
  for (int i = 0; i < n; ++i) items.sums.nonZero[i] = in.i32();
  for (int i = 0; i < n; ++i) items.sums.sum[i] = in.f64();
  for (int i = 0; i < n; ++i) items.sums.sumOfSquares[i] = in.f64();
  // The values lrclust() takes are below sqrt(DBL_MAX / (4 N)) in
  // magnitude, N being all the values, so an item's sum of squares is
  // below DBL_MAX / (4 n).
  const double largestSquares = std::numeric_limits<double>::max() / (4.0 * double(n));
  const double eps = std::numeric_limits<double>::epsilon();
  // A matching checksum shows only that the bytes are as they were written; these tests ask
  // whether real data could give such numbers. Messages count items from 1.
  for (int i = 0; i < n; ++i) {
    const int count = items.sums.count[i], nonZero = items.sums.nonZero[i];
    const double sum = items.sums.sum[i], squares = items.sums.sumOfSquares[i];
    const std::string item = "item " + std::to_string(i + 1);
    if (count != items.perItem)
      in.fail(item + " has " + std::to_string(count) + " values, the file's values per item are " +
              std::to_string(items.perItem));
    if (nonZero < 0 || nonZero > count)
      in.fail(item + " has " + std::to_string(count) + " values of which " +
              std::to_string(nonZero) + " are said not to be zero");
    if (!std::isfinite(sum) || !std::isfinite(squares) || squares < 0)
      in.fail(item + " has a sum or a sum of squares that is not a finite number of at least 0");
    if (nonZero == 0 && (sum != 0 || squares != 0))
      in.fail(item + " has only zeros but sums that are not 0");
    // Written as a negated "less than" so that a value equal to the bound is refused too.
    if (!(squares < largestSquares))
      in.fail(item + " has a sum of squares of " + std::to_string(squares) +
              ", beyond what values lrclust() takes can give");
    // The sum's square is at most nonZero times the sum of squares (Cauchy
    // and Schwarz); rounding of both sums may tip it by a few units of
    // 4 (nonZero + 2) eps.
    if (sum * sum > double(nonZero) * squares * (1.0 + 4.0 * (double(nonZero) + 2.0) * eps))
      in.fail(item + " has a sum too large for its sum of squares");
  }
  items.hasLabels = (flags & kItemsHaveLabels) != 0;
  // `in` now stands just behind the sums, so what is left, less the checksum, is the labels block.
  items.labels = bytes.substr(kHeaderBytes + std::size_t(n) * 24,
                              in.left() - kChecksumBytes);
  if (items.hasLabels) {
    const std::string fault = labelsFault(items.labels, n);
    if (!fault.empty()) in.fail(fault);
  } else if (!items.labels.empty()) {
    in.fail("bytes after the sums, and no labels flagged");
  }
  items.fingerprint = fingerprint(bytes);
  return items;
}

void writeTreeFile(const std::string& path, const TreeRecord& tree, const ItemsFile& items) {
  ByteWriter out;
  out.raw(kTreeMagic, 8);
  out.u32(kTreeVersion);
  std::uint32_t flags = (tree.zi ? kTreeZeroInflated : 0) | (tree.reordered ? kTreeReordered : 0) |
                        (items.hasLabels ? kTreeHasLabels : 0);
  out.u32(flags);
  out.i32(std::int32_t(tree.order.size()));
  out.i32(items.perItem);
  const std::size_t n = tree.order.size();
  // Has to equal the bytes written below: resolution 8, two merge columns of 4 each and a height
  // of 8 per merge, 4 per item for the order. For 3 items that is 8 + 16 + 16 + 12 = 52, besides
  // header, labels and checksum. It holds only if the merge columns and heights have n - 1 entries
  // each.
  out.u64(kHeaderBytes + 8 + 8 * (n - 1) + 8 * (n - 1) + 4 * n +
          (items.hasLabels ? items.labels.size() : 0) + kChecksumBytes);
  out.f64(tree.resolution);
  out.i32s(tree.mergeFirst);
  out.i32s(tree.mergeSecond);
  out.f64s(tree.height);
  out.i32s(tree.order);
  // Copied as read, with their NULs and marks for missing labels, so they stay in the order of the
  // items file and not in leaf order.
  if (items.hasLabels) out.raw(items.labels.data(), items.labels.size());
  out.u64(fileChecksum(out.bytes().data(), out.bytes().size()));
  writeFileAtomically(path, out.bytes(), "--out");
}
