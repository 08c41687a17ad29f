/*
 * Turns the merges made so far into a checksummed byte string and back, and accepts a stored
 * checkpoint only if it fits the present run. On resume the bytes pass through decodeCheckpoint,
 * then the comparison with the items and options, then verifyHeights. That order matters: the
 * replay indexes the engine's slots with the stored numbers, so their ranges and the item count
 * must have been checked before.
 */
#include "exactArithmetic.h"  // first: see there

#include "checkpoint.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "files.h"
#include "hclustZI.h"
#include "loops/tableFreeLoop.h"

namespace {

constexpr char kCheckpointMagic[8] = {'K', 'R', 'V', 'C', 'K', 'P', 'T', '.'};
constexpr std::uint32_t kCheckpointVersion = 2;
constexpr std::uint32_t kCheckpointZeroInflated = 1;
// Two 4-byte slots and an 8-byte height. The size declared on writing and the length check on
// reading both rest on this.
constexpr std::size_t kRecordBytes = 16;
// The common header, then the two fingerprints.
constexpr std::size_t kFixedBytes = kFileHeaderBytes + 16 + kFileChecksumBytes;

// Shows the bits beside the decimal form because heights are compared by bits: 0 and -0, or two
// NaNs, can differ there and hardly in print.
std::string bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (bits %016llx)", v, static_cast<unsigned long long>(b));
  return text;
}

// Replays the merges on the items' statistics as the loop does, each height
// recomputed with the loop's orientation of the pair (the key order) before
// the merge is applied, and compared bit for bit with the stored one.
void verifyHeights(const Checkpoint& c, const ItemsFile& items, bool zi, double resolution,
                   const std::string& what) {
  const int n = items.sums.items();
  // Built for 0 values: the statistics come from the items' sums, not from raw data.
  hclustZI engine(0, n, 1, zi, WithoutTable{});
  engine.setResolution(resolution);
  engine.InitFromSums(items.sums);
  TableFreeLoop<hclustZI> loop(engine, nullptr);
  loop.prepare();
  int m = n;
  for (std::size_t k = 0; k < c.merges.size(); ++k) {
    const MergeRecord& r = c.merges[k];
    const auto& keys = loop.keys();
    const double height =
        keys[r.a] < keys[r.b] ? engine.pairDistance(r.a, r.b) : engine.pairDistance(r.b, r.a);
    // Comparing bytes lets a NaN height match the same NaN, which == would refuse, and tells 0
    // from -0.
    if (std::memcmp(&height, &r.height, sizeof height) != 0)
      throw std::runtime_error(what + ": merge " + std::to_string(k + 1) + " (slots " +
                               std::to_string(r.a) + " and " + std::to_string(r.b) +
                               ") stores the height " + bits(r.height) +
                               ", the statistics give " + bits(height));
    // m - 1 is the last active slot, which moves into r.b. With 5 items the first merge passes 4,
    // the second 3.
    loop.applyMerge(int(k), {r.a, r.b, m - 1}, r.height);
    --m;
  }
}

}  // namespace

// Hashes the options as text. With zi true and a width of 0.5 that is "--zi true --resolution
// 3fe0000000000000". Changing the wording changes the fingerprint, and checkpoints already written
// would be refused.
std::uint64_t optionsFingerprint(bool zi, double resolution) {
  std::string options = std::string("--zi ") + (zi ? "true" : "false");
  if (resolution != 0.0) {
    // The bits of the width: two widths give one tree only when equal.
    std::uint64_t b;
    std::memcpy(&b, &resolution, 8);
    char text[40];
    std::snprintf(text, sizeof text, " --resolution %016llx", static_cast<unsigned long long>(b));
    options += text;
  }
  return fileChecksum(options.data(), options.size());
}

std::string encodeCheckpoint(const Checkpoint& c) {
  ByteWriter out;
  out.raw(kCheckpointMagic, 8);
  out.u32(kCheckpointVersion);
  out.u32(c.zi ? kCheckpointZeroInflated : 0);
  out.i32(c.items);
  out.i32(int(c.merges.size()));
  // The size of the whole file, the closing checksum included; 3 merges add 48 bytes to the fixed
  // part.
  out.u64(kFixedBytes + kRecordBytes * c.merges.size());
  out.u64(c.itemsFingerprint);
  out.u64(c.optionsFingerprint);
  for (const MergeRecord& r : c.merges) {
    out.i32(r.a);
    out.i32(r.b);
    out.f64(r.height);
  }
  // Has to come last, as it covers all bytes before it, the header too.
  out.u64(fileChecksum(out.bytes().data(), out.bytes().size()));
  return std::move(out.bytes());
}

Checkpoint decodeCheckpoint(const std::string& bytes, const std::string& what) {
  ByteReader in(bytes, what);
  // Works with readers of its own, so `in` still stands at the first byte and the magic is read
  // again below. The version and declared size it has checked are then merely skipped.
  checkFileEnvelope(bytes, kCheckpointMagic, kCheckpointVersion, "a checkpoint of korvanthel-mpi",
                    in);
  char magic[8];
  in.raw(magic, 8);
  in.u32();
  const std::uint32_t flags = in.u32();
  if ((flags & ~kCheckpointZeroInflated) != 0)
    in.fail("its flags (" + std::to_string(flags) +
            ") hold bits this program does not know; it knows 1 (zero-inflated)");
  Checkpoint c;
  c.zi = (flags & kCheckpointZeroInflated) != 0;
  c.items = in.i32();
  const int merges = in.i32();
  in.u64();
  c.itemsFingerprint = in.u64();
  c.optionsFingerprint = in.u64();
  // 5 items allow 0 to 4 merges. A negative count must stop here, since the conversion to size_t
  // below would make it huge.
  if (c.items < 2 || merges < 0 || merges > c.items - 1)
    in.fail(std::to_string(merges) + " merges of " + std::to_string(c.items) + " items");
  // Tested before the resize, so a false count cannot ask for more memory than the file's own
  // length accounts for.
  if (in.left() != std::size_t(merges) * kRecordBytes + kFileChecksumBytes)
    in.fail("it does not hold " + std::to_string(merges) + " merges");
  c.merges.resize(std::size_t(merges));
  int active = c.items;
  for (std::size_t k = 0; k < c.merges.size(); ++k) {
    MergeRecord& r = c.merges[k];
    r.a = in.i32();
    r.b = in.i32();
    r.height = in.f64();
    // Requires 0 <= a < b < active. With 5 items the first merge may name slot 4, the second only
    // slots up to 3.
    if (r.a < 0 || r.a >= r.b || r.b >= active)
      in.fail("merge " + std::to_string(k + 1) + " joins slots " + std::to_string(r.a) + " and " +
              std::to_string(r.b) + ", not two of the " + std::to_string(active) + " active ones");
    --active;
  }
  return c;
}

void writeCheckpoint(const std::string& path, const Checkpoint& checkpoint) {
  writeFileAtomically(path, encodeCheckpoint(checkpoint), "--checkpoint");
}

Checkpoint readCheckpoint(const std::string& path, const ItemsFile& items, bool zi,
                          double resolution) {
  const std::string what = "checkpoint (" + path + ")";
  Checkpoint c = decodeCheckpoint(readWholeFile(path, "checkpoint"), what);
  if (c.itemsFingerprint != items.fingerprint || c.items != items.sums.items())
    throw std::runtime_error(what + ": written for other items than those of --items");
  // The options' fingerprint covers zi as well; testing it first gives this mismatch its own
  // message and leaves the resolution for the next check.
  if (c.zi != zi)
    throw std::runtime_error(what + ": written with --zi " + std::string(c.zi ? "true" : "false") +
                             ", this run has --zi " + (zi ? "true" : "false"));
  if (c.optionsFingerprint != optionsFingerprint(zi, resolution))
    throw std::runtime_error(what + ": written with other options than this run's (--resolution)");
  verifyHeights(c, items, zi, resolution, what);
  return c;
}
