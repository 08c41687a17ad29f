/*
 * Turns a run's list of merges into a fixed binary layout and back. Decoding checks the structure
 * alone, magic, version, counts and slot numbers, while readCheckpoint also checks that the
 * content belongs to the present items and criterion. Both directions must name the fields in the
 * same order, and a change of layout needs a new version number.
 */
#include "exactArithmetic.h"  // first: see there

#include "checkpoint.h"

#include <cstring>
#include <stdexcept>

#include "fileFormats.h"

namespace {

constexpr char kCheckpointMagic[8] = {'K', 'R', 'V', 'C', 'K', 'P', 'T', '.'};
constexpr std::uint32_t kCheckpointVersion = 1;

}  // namespace

std::string encodeCheckpoint(const Checkpoint& c) {
  ByteWriter out;
  out.raw(kCheckpointMagic, 8);
  out.u32(kCheckpointVersion);
  out.u32(c.zi ? 1 : 0);
  out.u64(c.itemsFingerprint);
  out.i32(c.items);
  out.i32(int(c.merges.size()));
  for (const MergeRecord& r : c.merges) {
    out.i32(r.a);
    out.i32(r.b);
    out.f64(r.height);
  }
  return std::move(out.bytes());
}

Checkpoint decodeCheckpoint(const std::string& bytes, const std::string& what) {
  ByteReader in(bytes, what);
  char magic[8];
  in.raw(magic, 8);
  if (std::memcmp(magic, kCheckpointMagic, 8) != 0) in.fail("not a checkpoint of korvanthel-mpi");
  const std::uint32_t version = in.u32();
  if (version != kCheckpointVersion)
    in.fail("checkpoint format version " + std::to_string(version) + ", this program reads " +
            std::to_string(kCheckpointVersion));
  Checkpoint c;
  c.zi = in.u32() != 0;
  c.itemsFingerprint = in.u64();
  c.items = in.i32();
  const int merges = in.i32();
  if (c.items < 2 || merges < 0 || merges > c.items - 1) in.fail("impossible counts");
  // A merge takes 4 + 4 + 8 = 16 bytes, so 3 merges must leave exactly 48. Checking this before
  // the resize keeps a damaged count from asking for memory the file cannot fill.
  if (in.left() != std::size_t(merges) * 16) in.fail("not " + std::to_string(merges) + " merges");
  c.merges.resize(std::size_t(merges));
  int active = c.items;
  for (MergeRecord& r : c.merges) {
    r.a = in.i32();
    r.b = in.i32();
    r.height = in.f64();
    // Each merge leaves one slot fewer: with 5 items the first may have b up to 4, the second only
    // up to 3. Replay would otherwise pool a slot that is already gone.
    if (r.a < 0 || r.a >= r.b || r.b >= active) in.fail("a merge of slots that are not active");
    --active;
  }
  return c;
}

void writeCheckpoint(const std::string& path, const Checkpoint& checkpoint) {
  writeFileAtomically(path, encodeCheckpoint(checkpoint));
}

Checkpoint readCheckpoint(const std::string& path, std::uint64_t itemsFingerprint, int items,
                          bool zi) {
  const std::string what = "checkpoint (" + path + ")";
  Checkpoint c = decodeCheckpoint(readWholeFile(path, "checkpoint"), what);
  // The fingerprint covers the bytes of the items file, so even a changed label makes the
  // checkpoint unusable.
  if (c.itemsFingerprint != itemsFingerprint || c.items != items)
    throw std::runtime_error(what + ": written for other items than those of --items");
  if (c.zi != zi)
    throw std::runtime_error(what + ": written with --zi " + std::string(c.zi ? "true" : "false") +
                             ", this run has --zi " + (zi ? "true" : "false"));
  return c;
}
