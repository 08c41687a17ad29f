#include "exactArithmetic.h"  // first: see there

// The readers of korvanthel-mpi's files (inst/mpi/fileFormats,
// inst/mpi/checkpoint) and the core's tree check, under hostile bytes: every truncation and a
// bounded number of changed bytes of small valid files either fail with a
// message or give back exactly the original content; changes sealed with a
// fresh checksum reach the checks behind it and never crash (this test runs
// under the sanitizers too).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "fileFormats.h"
#include "files.h"
#include "hclustZI.h"
#include "loops/tableFreeLoop.h"
#include "treeValidation.h"

namespace {

// FNV-1a, 64 bits, written here from its definition.
std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void putDouble(std::string& out, double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  put(out, b, 8);
}
std::string sealed(std::string bytes) {
  put(bytes, fnv1a(bytes), 8);
  return bytes;
}

// Six items of three values, labelled, one label missing (0xFF).
struct SmallItems {
  std::vector<int> nonZero{3, 2, 3, 1, 0, 3};
  std::vector<double> sum{6, 5, 12, 4, 0, 3.5};
  std::vector<double> squares{14, 13, 50, 16, 0, 4.25};
  std::string labels = std::string("a\0b\0\xFF\0\xC3\xA7\0e\0f\0", 13);

  std::string bytes() const {
    std::string body;
    for (int i = 0; i < 6; ++i) put(body, 3, 4);
    for (int v : nonZero) put(body, std::uint32_t(v), 4);
    for (double v : sum) putDouble(body, v);
    for (double v : squares) putDouble(body, v);
    body += labels;
    std::string out = "KRVITEMS";
    put(out, 2, 4);
    put(out, 1, 4);
    put(out, 6, 4);
    put(out, 3, 4);
    put(out, 32 + body.size() + 8, 8);
    return sealed(out + body);
  }
};

bool sameItems(const ItemsFile& a, const ItemsFile& b) {
  return a.perItem == b.perItem && a.labels == b.labels && a.hasLabels == b.hasLabels &&
         a.sums.count == b.sums.count && a.sums.nonZero == b.sums.nonZero &&
         std::memcmp(a.sums.sum.data(), b.sums.sum.data(), 8 * a.sums.sum.size()) == 0 &&
         a.sums.sum.size() == b.sums.sum.size() && a.sums.sumOfSquares == b.sums.sumOfSquares;
}

// Outcome of reading bytes: refused (with a message), the original, or
// something else.
enum class Read { Refused, Itself, Another };

template <class Parse, class Same>
Read readBack(Parse parse, Same same) {
  try {
    return same(parse()) ? Read::Itself : Read::Another;
  } catch (const std::runtime_error& e) {
    EXPECT_GT(std::strlen(e.what()), 0u);
    return Read::Refused;
  }
}

// Every truncation and five other values of every byte; returns the count
// of files read as something else (must be 0), the files tried in `tried`.
template <class Reader>
int damagedAcceptedAsAnother(const std::string& original, Reader reader, int& tried) {
  std::mt19937 random(7);
  int another = 0;
  for (std::size_t k = 0; k < original.size(); ++k, ++tried)
    another += reader(original.substr(0, k)) == Read::Another;
  for (std::size_t at = 0; at < original.size(); ++at) {
    for (int change = 0; change < 5; ++change, ++tried) {
      std::string bytes = original;
      bytes[at] = char((unsigned char)bytes[at] ^ (1 + random() % 255));
      const Read r = reader(bytes);
      EXPECT_NE(r, Read::Itself) << "byte " << at;  // the checksum sees every change
      another += r == Read::Another;
    }
  }
  return another;
}

}  // namespace

TEST(FileFormats, TheChecksumIsFnv1aAndEveryFileEndsWithIt) {
  const std::string text = "korvanthel";
  EXPECT_EQ(fileChecksum(text.data(), text.size()), fnv1a(text));
  EXPECT_EQ(fileChecksum("", 0), 0xcbf29ce484222325ull);
}

TEST(FileFormats, ItemsFileReadBackAsWritten) {
  const ItemsFile items = parseItemsFile(SmallItems().bytes(), "small");
  EXPECT_EQ(items.perItem, 3);
  EXPECT_EQ(items.sums.nonZero, SmallItems().nonZero);
  EXPECT_EQ(items.sums.sum, SmallItems().sum);
  EXPECT_TRUE(items.hasLabels);
  EXPECT_EQ(items.labels, SmallItems().labels);
}

TEST(FileFormats, DamagedItemsFilesAreRefusedNeverReadAsOthers) {
  const std::string original = SmallItems().bytes();
  const ItemsFile want = parseItemsFile(original, "small");
  int tried = 0;
  const int another = damagedAcceptedAsAnother(original, [&want](const std::string& bytes) {
    return readBack([&bytes] { return parseItemsFile(bytes, "damaged"); },
                    [&want](const ItemsFile& got) { return sameItems(got, want); });
  }, tried);
  EXPECT_EQ(another, 0);
  EXPECT_EQ(tried, int(original.size()) * 6);
  std::printf("items file: %d damaged files, %d read as other items\n", tried, another);
}

TEST(FileFormats, SealedChangesToItemsGiveOnlyItemsLrclustCouldForm) {
  // Changed bytes behind a fresh checksum reach the checks of the counts,
  // sums and labels: what passes them is a set of items lrclust() could
  // have formed.
  std::mt19937 random(11);
  const std::string original = SmallItems().bytes();
  int refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::string bytes = original.substr(0, original.size() - 8);
    for (int k = 0, changes = 1 + int(random() % 3); k < changes; ++k)
      bytes[12 + random() % (bytes.size() - 12)] = char(random() % 256);
    try {
      const ItemsFile items = parseItemsFile(sealed(bytes), "sealed");
      for (int i = 0; i < items.sums.items(); ++i) {
        EXPECT_EQ(items.sums.count[i], items.perItem);
        EXPECT_LE(items.sums.nonZero[i], items.sums.count[i]);
        EXPECT_GE(items.sums.nonZero[i], 0);
        EXPECT_TRUE(std::isfinite(items.sums.sum[i]) && items.sums.sumOfSquares[i] >= 0);
      }
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(FileFormats, ItemsThatLrclustRefusesAreRefusedByTheirIndex) {
  struct Case {
    const char* name;
    void (*change)(SmallItems&);
    const char* message;
  };
  const Case cases[] = {
      {"NaN sum", [](SmallItems& s) { s.sum[3] = std::nan(""); }, "item 4 has a sum or a sum of squares"},
      {"negative squares", [](SmallItems& s) { s.squares[1] = -1; }, "item 2 has a sum or a sum of squares"},
      {"too few squares", [](SmallItems& s) { s.squares[2] = 40; }, "item 3 has a sum too large"},
      {"zeros with sums", [](SmallItems& s) { s.sum[4] = 1; }, "item 5 has only zeros"},
      {"more non-zeros than values", [](SmallItems& s) { s.nonZero[0] = 4; }, "item 1 has 3 values of which 4"},
      {"bad UTF-8", [](SmallItems& s) { s.labels[0] = char(0xC3); }, "label 1 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SmallItems items;
    c.change(items);
    try {
      parseItemsFile(items.bytes(), "crafted");
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("items file (crafted)"), std::string::npos);
    }
  }
}

namespace {

// A checkpoint of the small items after four merges of slot pairs chosen
// here, the heights from the engine's criterion with the loop's orientation
// (the smaller key first; keys -item, step + 1 for clusters, kept here).
Checkpoint smallCheckpoint(const ItemsFile& items, double resolution = 0.0) {
  hclustZI engine(0, 6, 1, true, WithoutTable{});
  engine.setResolution(resolution);
  engine.InitFromSums(items.sums);
  TableFreeLoop<hclustZI> loop(engine, nullptr);
  loop.prepare();
  std::vector<int> keys{0, -1, -2, -3, -4, -5};
  Checkpoint c;
  c.items = 6;
  c.zi = true;
  c.itemsFingerprint = items.fingerprint;
  c.optionsFingerprint = optionsFingerprint(true, resolution);
  const int pairs[4][2] = {{1, 4}, {0, 2}, {2, 3}, {0, 1}};
  int m = 6;
  for (int step = 0; step < 4; ++step) {
    const int a = pairs[step][0], b = pairs[step][1];
    const double height = keys[a] < keys[b] ? engine.pairDistance(a, b) : engine.pairDistance(b, a);
    c.merges.push_back({a, b, height});
    loop.applyMerge(step, {a, b, m - 1}, height);
    keys[b] = keys[m - 1];
    keys[a] = step + 1;
    EXPECT_EQ(std::vector<int>(loop.keys().begin(), loop.keys().begin() + m - 1),
              std::vector<int>(keys.begin(), keys.begin() + m - 1));
    --m;
  }
  return c;
}

std::string temporaryPath() {
  return testing::TempDir() + "korvanthel-checkpoint-" + std::to_string(std::random_device()());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool sameCheckpoint(const Checkpoint& a, const Checkpoint& b) {
  if (a.items != b.items || a.zi != b.zi || a.merges.size() != b.merges.size()) return false;
  for (std::size_t k = 0; k < a.merges.size(); ++k)
    if (a.merges[k].a != b.merges[k].a || a.merges[k].b != b.merges[k].b ||
        std::memcmp(&a.merges[k].height, &b.merges[k].height, 8) != 0)
      return false;
  return true;
}

}  // namespace

TEST(FileFormats, CheckpointLayoutAndRoundTrip) {
  const ItemsFile items = parseItemsFile(SmallItems().bytes(), "small");
  const Checkpoint c = smallCheckpoint(items);
  const std::string bytes = encodeCheckpoint(c);
  ASSERT_EQ(bytes.size(), 56u + 16u * 4u);
  EXPECT_EQ(bytes.substr(0, 8), "KRVCKPT.");
  std::string header;
  put(header, 2, 4);   // version
  put(header, 1, 4);   // zero-inflated
  put(header, 6, 4);   // items
  put(header, 4, 4);   // merges
  put(header, bytes.size(), 8);
  EXPECT_EQ(bytes.substr(8, 24), header);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), sealed(bytes.substr(0, bytes.size() - 8)).substr(bytes.size() - 8));
  const std::string path = temporaryPath();
  writeBytes(path, bytes);
  EXPECT_TRUE(sameCheckpoint(readCheckpoint(path, items, true), c));
  std::remove(path.c_str());
}

TEST(FileFormats, DamagedCheckpointsAreRefusedNeverReplayed) {
  const ItemsFile items = parseItemsFile(SmallItems().bytes(), "small");
  const Checkpoint want = smallCheckpoint(items);
  const std::string original = encodeCheckpoint(want);
  const std::string path = temporaryPath();
  int tried = 0;
  const int another = damagedAcceptedAsAnother(original, [&](const std::string& bytes) {
    writeBytes(path, bytes);
    return readBack([&] { return readCheckpoint(path, items, true); },
                    [&want](const Checkpoint& got) { return sameCheckpoint(got, want); });
  }, tried);
  EXPECT_EQ(another, 0);
  std::printf("checkpoint: %d damaged files, %d read as another checkpoint\n", tried, another);

  // Behind a fresh checksum: a height one bit off, or another pair of
  // slots, is found by recomputing the heights, and the merge is named.
  std::string flipped = original.substr(0, original.size() - 8);
  flipped[48 + 16 * 2 + 8] ^= 1;  // merge 3's height, lowest bit
  std::string otherPair = original.substr(0, original.size() - 8);
  otherPair[48 + 16 * 1] = 1;  // merge 2 joins slots 1 and 2
  for (const auto& [bytes, merge] : {std::make_pair(flipped, "merge 3 "), std::make_pair(otherPair, "merge 2 ")}) {
    writeBytes(path, sealed(bytes));
    try {
      readCheckpoint(path, items, true);
      ADD_FAILURE() << merge << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(merge) + "(slots"), std::string::npos) << e.what();
    }
  }
  // Made with the other criterion, or for other items.
  writeBytes(path, original);
  EXPECT_THROW(readCheckpoint(path, items, false), std::runtime_error);
  ItemsFile others = items;
  others.fingerprint ^= 1;
  EXPECT_THROW(readCheckpoint(path, others, true), std::runtime_error);
  std::remove(path.c_str());
}

TEST(FileFormats, ACheckpointIsResumedOnlyWithTheResolutionItWasMadeWith) {
  const ItemsFile items = parseItemsFile(SmallItems().bytes(), "small");
  // Without a resolution the fingerprint is that of the criterion alone,
  // as checkpoints written before --resolution carry it.
  EXPECT_EQ(optionsFingerprint(true), fnv1a("--zi true"));
  EXPECT_EQ(optionsFingerprint(false, 0.0), fnv1a("--zi false"));
  EXPECT_NE(optionsFingerprint(true, 1.0), optionsFingerprint(true));
  EXPECT_NE(optionsFingerprint(true, 0.1), optionsFingerprint(true, 0.1 + 1e-17 * 14));
  const std::string path = temporaryPath();
  const double widths[] = {0.0, 0.1, 1.0};
  for (double made : widths) {
    const Checkpoint c = smallCheckpoint(items, made);
    writeBytes(path, encodeCheckpoint(c));
    for (double resumed : widths) {
      if (resumed == made) {
        EXPECT_TRUE(sameCheckpoint(readCheckpoint(path, items, true, resumed), c)) << made;
        continue;
      }
      try {
        readCheckpoint(path, items, true, resumed);
        ADD_FAILURE() << "made with " << made << ", resumed with " << resumed;
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("other options than this run's (--resolution)"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // The heights differ with the resolution, so a checkpoint sealed with
  // the fingerprint of another one is still refused, by the first merge
  // whose height the resolution changes.
  Checkpoint forged = smallCheckpoint(items, 1.0);
  forged.optionsFingerprint = optionsFingerprint(true, 0.1);
  writeBytes(path, encodeCheckpoint(forged));
  try {
    readCheckpoint(path, items, true, 0.1);
    ADD_FAILURE() << "forged checkpoint accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(") stores the height "), std::string::npos) << e.what();
  }
  std::remove(path.c_str());
}

TEST(FileFormats, TheTreeFileRecordsTheResolution) {
  const ItemsFile items = parseItemsFile(SmallItems().bytes(), "small");
  TreeRecord tree;
  tree.mergeFirst = {-1, -3, -5, 1, 3};
  tree.mergeSecond = {-2, -4, -6, 2, 4};
  tree.height = {0.5, 1, 2, 3, 4};
  tree.order = {1, 2, 3, 4, 5, 6};
  tree.resolution = 0.1;
  const std::string path = temporaryPath();
  writeTreeFile(path, tree, items);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  // Header: version 3, zero-inflated and labelled, 6 items of 3 values,
  // the length; then the resolution, the merges, heights, order, labels
  // and the checksum.
  const std::size_t size = 32 + 8 + 8 * 5 + 8 * 5 + 4 * 6 + items.labels.size() + 8;
  ASSERT_EQ(bytes.size(), size);
  std::string header = "KRVTREE.";
  put(header, 3, 4);
  put(header, 1 | 4, 4);
  put(header, 6, 4);
  put(header, 3, 4);
  put(header, size, 8);
  EXPECT_EQ(bytes.substr(0, 32), header);
  std::string resolution;
  putDouble(resolution, 0.1);
  EXPECT_EQ(bytes.substr(32, 8), resolution);
  std::string first;
  put(first, std::uint32_t(-1), 4);
  EXPECT_EQ(bytes.substr(40, 4), first);
  EXPECT_EQ(bytes, sealed(bytes.substr(0, size - 8)));
}

TEST(TreeValidation, EachFaultIsNamedByItsField) {
  // Items 1..3: (-1 -2), (-3 1).
  std::vector<int> merge{-1, -3, -2, 1};
  std::vector<double> height{0.5, 1.0};
  std::vector<int> order{3, 1, 2};
  const auto fields = [&]() {
    TreeFields t;
    t.merge = {TreeNumbers::Kind::Integers, merge.data(), nullptr, 4};
    t.mergeRows = 2;
    t.mergeColumns = 2;
    t.height = {TreeNumbers::Kind::Doubles, nullptr, height.data(), 2};
    t.order = {TreeNumbers::Kind::Integers, order.data(), nullptr, 3};
    return t;
  };
  EXPECT_TRUE(validateTree(fields(), nullptr).sound());
  struct Case {
    void (*change)(std::vector<int>&, std::vector<double>&, std::vector<int>&);
    const char* field;
  };
  const Case cases[] = {
      {[](auto& m, auto&, auto&) { m[3] = 2; }, "merge"},   // names its own row
      {[](auto& m, auto&, auto&) { m[1] = -1; }, "merge"},  // item 1 twice
      {[](auto& m, auto&, auto&) { m[0] = -4; }, "merge"},
      {[](auto& m, auto&, auto&) { m[0] = std::numeric_limits<int>::min(); }, "merge"},  // NA
      {[](auto&, auto& h, auto&) { h[1] = -0.5; }, "height"},
      {[](auto&, auto& h, auto&) { h[0] = std::nan(""); }, "height"},
      {[](auto&, auto&, auto& o) { o[0] = 1; }, "order"},
      {[](auto&, auto&, auto& o) { o[2] = 0; }, "order"},
  };
  for (const Case& c : cases) {
    std::vector<int> m0 = merge;
    std::vector<double> h0 = height;
    std::vector<int> o0 = order;
    c.change(merge, height, order);
    EXPECT_EQ(validateTree(fields(), nullptr).field, c.field);
    merge = m0;
    height = h0;
    order = o0;
  }
}

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

TEST(FileFormats, AFailedWriteIsAnErrorAndLeavesNothing) {
  // The process's file size limit stands in for a full disk: the write
  // fails (EFBIG, the signal ignored), and neither the file nor a temporary
  // one beside it is left.
  const std::string dir = temporaryPath() + "-dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/tree";
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    writeFileAtomically(path, std::string(1 << 16, 'x'), "--out");
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, handler);
  EXPECT_NE(message.find("--out (" + path + ") could not be written"), std::string::npos) << message;
  struct stat info;
  EXPECT_NE(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << "something was left in " << dir;
  // Refused before any byte is written: what is at the path is no file.
  for (const std::string& refused : {std::string("/dev/null"), testing::TempDir()}) {
    EXPECT_THROW(writeFileAtomically(refused, "x", "--out"), std::runtime_error) << refused;
  }
}
#endif
