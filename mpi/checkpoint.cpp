#include "checkpoint.h"

#include <cstring>
#include <stdexcept>

#include "fileFormats.h"

namespace {

constexpr char kCheckpointMagic[8] = {'K', 'R', 'V', 'C', 'K', 'P', 'T', '.'};
constexpr std::uint32_t kCheckpointVersion = 1;

}  // namespace

std::string encodeState(const ClusteringState& s) {
  ByteWriter out;
  out.raw(kCheckpointMagic, 8);
  out.u32(kCheckpointVersion);
  out.u32(s.zi ? 1 : 0);
  out.u64(s.itemsFingerprint);
  out.i32(s.items);
  out.i32(s.steps);
  out.i32s(s.mergeFirst);
  out.i32s(s.mergeSecond);
  out.f64s(s.height);
  for (ClusterCount v : s.size) out.i64(v);
  for (ClusterCount v : s.nZero) out.i64(v);
  for (ClusterCount v : s.nPos) out.i64(v);
  out.f64s(s.mean);
  out.f64s(s.var);
  out.f64s(s.p0);
  out.i32s(s.label);
  out.i32s(s.lastStep);
  return std::move(out.bytes());
}

ClusteringState decodeState(const std::string& bytes, const std::string& what) {
  ByteReader in(bytes, what);
  char magic[8];
  in.raw(magic, 8);
  if (std::memcmp(magic, kCheckpointMagic, 8) != 0) in.fail("not a checkpoint of korvanthel-mpi");
  const std::uint32_t version = in.u32();
  if (version != kCheckpointVersion)
    in.fail("checkpoint format version " + std::to_string(version) + ", this program reads " +
            std::to_string(kCheckpointVersion));
  ClusteringState s;
  s.zi = in.u32() != 0;
  s.itemsFingerprint = in.u64();
  s.items = in.i32();
  s.steps = in.i32();
  if (s.items < 2 || s.steps < 0 || s.steps > s.items - 1) in.fail("impossible counts");
  const std::size_t steps = std::size_t(s.steps), active = std::size_t(s.active());
  if (in.left() < steps * 16 + active * 60 + std::size_t(s.items) * 4) in.fail("cut short");
  auto ints = [&](std::vector<int>& v, std::size_t count) {
    v.resize(count);
    for (int& x : v) x = in.i32();
  };
  auto doubles = [&](std::vector<double>& v, std::size_t count) {
    v.resize(count);
    for (double& x : v) x = in.f64();
  };
  auto counts = [&](std::vector<ClusterCount>& v, std::size_t count) {
    v.resize(count);
    for (ClusterCount& x : v) x = in.i64();
  };
  ints(s.mergeFirst, steps);
  ints(s.mergeSecond, steps);
  doubles(s.height, steps);
  counts(s.size, active);
  counts(s.nZero, active);
  counts(s.nPos, active);
  doubles(s.mean, active);
  doubles(s.var, active);
  doubles(s.p0, active);
  ints(s.label, active);
  ints(s.lastStep, std::size_t(s.items));
  if (in.left() != 0) in.fail("bytes after the state");
  for (int l : s.label)
    if (l < 1 || l > s.items) in.fail("a label outside the items");
  return s;
}

void writeCheckpoint(const std::string& path, const ClusteringState& state) {
  writeFileAtomically(path, encodeState(state));
}

ClusteringState readCheckpoint(const std::string& path, std::uint64_t itemsFingerprint, int items,
                               bool zi) {
  const std::string what = "checkpoint (" + path + ")";
  ClusteringState s = decodeState(readWholeFile(path, "checkpoint"), what);
  if (s.itemsFingerprint != itemsFingerprint || s.items != items)
    throw std::runtime_error(what + ": written for other items than those of --items");
  if (s.zi != zi)
    throw std::runtime_error(what + ": written with --zi " + (s.zi ? "true" : "false") +
                             ", this run has --zi " + (zi ? "true" : "false"));
  return s;
}
