// The files korvanthel-mpi reads and writes, little-endian whatever the
// machine: the items' sums that R's writeItems() writes, the tree that R's
// readTree() reads. Both end with a checksum and are written whole or not
// at all (files.h).
// R/mpi.R documents both formats; the constants here must agree with it.
#ifndef KORVANTHEL_MPI_FILEFORMATS_H
#define KORVANTHEL_MPI_FILEFORMATS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "statistics.h"

// What an items file holds: the sums of every item, the values per item
// (only passed on to the tree) and the labels as they are stored, n
// NUL-terminated UTF-8 strings, or nothing.
struct ItemsFile {
  ItemSums sums;
  int perItem = 0;
  std::string labels;
  bool hasLabels = false;
  std::uint64_t fingerprint = 0;  // of the whole file
};

// Reads an items file from its bytes; throws std::runtime_error naming the
// file (`path`) and the fault: not an items file, another version, a length
// or checksum that does not match, unknown flags, or an item (named by its
// index, from 1) whose counts and sums lrclust() could not have formed.
ItemsFile parseItemsFile(const std::string& bytes, const std::string& path);

// A finished tree as lrclust() returns it: merge rows in R's convention,
// heights, leaf order.
struct TreeRecord {
  std::vector<int> mergeFirst;   // column 1 of the merge table
  std::vector<int> mergeSecond;  // column 2
  std::vector<double> height;
  std::vector<int> order;
  bool zi = true;
  bool reordered = false;
  double resolution = 0.0;  // the grid width the items' variances include
};

// Writes the tree with the items file's values per item and labels,
// atomically (see writeFileAtomically in files.h), in format version 3:
// version 2's layout with the resolution (float64) between the header and
// the merge table.
void writeTreeFile(const std::string& path, const TreeRecord& tree, const ItemsFile& items);

// Little-endian encoding into and out of byte strings.
class ByteWriter {
 public:
  void raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(std::uint32_t(v)); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(std::uint64_t(v)); }
  void f64(double v);
  template <class T>
  void i32s(const std::vector<T>& values) {
    for (T v : values) i32(std::int32_t(v));
  }
  void f64s(const std::vector<double>& values) {
    for (double v : values) f64(v);
  }
  std::string& bytes() { return bytes_; }

 private:
  template <class Unsigned>
  void littleEndian(Unsigned v);
  std::string bytes_;
};

class ByteReader {
 public:
  // Faults are reported as "<what> (<path>) ... cut short".
  ByteReader(const std::string& bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}
  void raw(void* data, std::size_t size);
  std::uint32_t u32();
  std::int32_t i32() { return std::int32_t(u32()); }
  std::uint64_t u64();
  std::int64_t i64() { return std::int64_t(u64()); }
  double f64();
  std::size_t left() const { return bytes_.size() - at_; }
  std::string rest() { std::string r = bytes_.substr(at_); at_ = bytes_.size(); return r; }
  [[noreturn]] void fail(const std::string& fault) const;

 private:
  template <class Unsigned>
  Unsigned littleEndian();
  const std::string& bytes_;
  std::string what_;
  std::size_t at_ = 0;
};

// Every file of the package (items, tree, checkpoint) starts with the same
// 32 bytes: an 8-byte magic, the format version, flags (uint32 each), two
// int32 of its own, the length of the whole file (uint64); and ends with
// the checksum of all the bytes before it (uint64, files.h).
constexpr std::size_t kFileHeaderBytes = 32;
constexpr std::size_t kFileChecksumBytes = 8;

// Checks the magic, the version (version 1, before checksums, by name), the
// declared length and the checksum, failing through `in` with the fault;
// `kind` says what the file should be ("an items file ...").
void checkFileEnvelope(const std::string& bytes, const char* magic, std::uint32_t version,
                       const std::string& kind, const ByteReader& in);

// The whole file; throws std::runtime_error naming it when it cannot be read.
std::string readWholeFile(const std::string& path, const std::string& what);

// The files' checksum of bytes: identifies the items a checkpoint belongs to.
std::uint64_t fingerprint(const std::string& bytes);

#endif
