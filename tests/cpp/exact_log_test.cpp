// exactLog: the special values of the C library, the correctly rounded value
// on hard arguments (expected values from MPFR, via Rmpfr), the run form
// against the one-argument form, and the fast path against the accurate one.
#include "exactArithmetic.h"  // first: see there

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "exactLog.h"

namespace {

using korvanthel::exactLog;
using korvanthel::exactLogRun;
namespace el = korvanthel::exactlog;

const double kInf = std::numeric_limits<double>::infinity();

TEST(ExactLog, SpecialValuesAsTheCLibraryGivesThem) {
  struct Case {
    double x;
    double expected;  // NaN: expect NaN
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0.0, -kInf}, {-0.0, -kInf}, {kInf, kInf}, {-kInf, nan}, {-1.0, nan},
      {-4.9e-324, nan}, {nan, nan}, {1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const double got = exactLog(c.x);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
    }
  }
}

// x, log x rounded to nearest by MPFR: 1 +- a few ulps, subnormals, powers
// of two and their neighbours, the largest and smallest finite values, the
// edges of the halved bins, and arguments that the fast path's rounding test
// leaves to the accurate path.
struct HardCase {
  double x, log;
};
const HardCase kHardCases[] = {
      {0x1.0000000000001p+0, 0x1.fffffffffffffp-53},
      {0x1.0000000000002p+0, 0x1.ffffffffffffep-52},
      {0x1.0000000000003p+0, 0x1.7fffffffffffep-51},
      {0x1.0000000000004p+0, 0x1.ffffffffffffcp-51},
      {0x1.fffffffffffffp-1, -0x1p-53},
      {0x1.ffffffffffffep-1, -0x1.0000000000001p-52},
      {0x1.ffffffffffffdp-1, -0x1.8000000000001p-52},
      {0x1.ffffffffffffcp-1, -0x1.0000000000001p-51},
      {0x0.0000000000001p-1022, -0x1.74385446d71c3p+9},
      {0x0.0000000000003p-1022, -0x1.73abb4f301b42p+9},
      {0x0.0000000006072p-1022, -0x1.6f29b7b12fad1p+9},
      {0x0.fffffffffffffp-1022, -0x1.6232bdd7abcd2p+9},
      {0x1p-1022, -0x1.6232bdd7abcd2p+9},
      {0x1p-1, -0x1.62e42fefa39efp-1},
      {0x1p+1, 0x1.62e42fefa39efp-1},
      {0x1p+2, 0x1.62e42fefa39efp+0},
      {0x1p+1023, 0x1.628b76e3a7b61p+9},
      {0x1.fffffffffffffp+1023, 0x1.62e42fefa39efp+9},
      {0x1p-537, -0x1.74385446d71c3p+8},
      {0x1.6a09e667f3bcdp-1, -0x1.62e42fefa39eep-2},
      {0x1.6ap+0, 0x1.62c82f2b9c795p-2},
      {0x1.69fffffffffffp+0, 0x1.62c82f2b9c792p-2},
      {0x1.ffp-1, -0x1.0040155d5889ep-9},
      {0x1.fefffffffffffp-1, -0x1.0040155d5899ep-9},
      {0x1.01p+0, 0x1.ff00aa2b10bcp-9},
      {0x1.cd2b297d889bcp-54, -0x1.26bb1bbb55516p+5},
      {0x1.7e43c8800759cp+996, 0x1.5963447f87fb5p+9},
      {0x1.4p+3, 0x1.26bb1bbb55516p+1},
      {0x1.999999999999ap-4, -0x1.26bb1bbb55515p+1},
      {0x1.ea71d85cee02p-509, -0x1.60296a66b43p+8},
      {0x1.788af6befeb91p+195, 0x1.0f195f3705a1p+7},
      {0x1.ffcceb95af35ap-1, -0x1.98b7b629786b8p-12},
      {0x1.1f72c1995afcbp-892, -0x1.3515f113d8b1fp+9},
      {0x1.47c9a33855ab4p-1, -0x1.c8a9620870bebp-2},
      {0x1.ffd20fe64b1b1p-1, -0x1.6f914b3820491p-12},
      {0x1.75df4521a9af6p+344, 0x1.dda48a28556fp+7},
      {0x0.994e687db3f5bp-1022, -0x1.62745f4bddab6p+9},
      {0x1.002cce78f2b1bp+0, 0x1.66546cbdb0a78p-11},
      {0x1.ff8bb5dc63da5p-1, -0x1.d15d69b75f444p-11},
      {0x1.cc0c1f6458087p-334, -0x1.cdd99a6dcae48p+7},
      {0x1.fffceda292b09p-1, -0x1.892fe49927d49p-16},
      {0x1.0038211ccc96fp+0, 0x1.c0d7b3920ae09p-11},
};

TEST(ExactLog, CorrectlyRoundedOnHardArguments) {
  std::vector<double> xs, ys(std::size(kHardCases));
  for (const HardCase& c : kHardCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(exactLog(c.x), c.log);
    bool decided = false;
    EXPECT_EQ(el::accurateLog(c.x, &decided), c.log);
    EXPECT_TRUE(decided);
    xs.push_back(c.x);
  }
  exactLogRun(xs.data(), ys.data(), int(xs.size()));
  for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(ys[i], kHardCases[i].log) << xs[i];
}

// Random bit patterns of positive finite doubles (subnormals included) and
// arguments near 1: where the quick or the fast path decides, it gives the
// accurate path's value; the accurate path always lies far enough from the
// midpoint; the run form gives the one-argument form's bits, special values
// included.
TEST(ExactLog, FastPathAgreesWithAccuratePathAndRunsWithSingles) {
  std::mt19937_64 random(27);
  std::uniform_real_distribution<double> near1(-1e-3, 1e-3);
  const int n = 40000;
  std::vector<double> xs;
  for (int i = 0; i < n; ++i) {
    std::uint64_t b = random() & 0x7fffffffffffffffu;
    if (b >= 0x7ff0000000000000u) b = 0x3ff0000000000000u;  // 1
    xs.push_back(i % 2 == 0 ? el::fromBits(b) : 1.0 + near1(random));
  }
  xs.insert(xs.end(), {0.0, -1.0, kInf, std::nan(""), 1.0, 4.9e-324});
  int slow = 0, quickUndecided = 0;
  for (double x : xs) {
    if (!(x > 0.0) || x == kInf || x == 1.0) continue;
    double fast, quick;
    bool decided = false;
    const double accurate = el::accurateLog(x, &decided);
    ASSERT_TRUE(decided) << x;
    if (el::quickLog(x, &quick))
      ASSERT_EQ(quick, accurate) << x;
    else
      ++quickUndecided;
    if (el::fastLog(x, &fast))
      ASSERT_EQ(fast, accurate) << x;
    else
      ++slow;
  }
  EXPECT_LT(slow, n / 200);  // about 1 in 2^11
  EXPECT_LT(quickUndecided, n / 25);  // about 1 in 100
  std::vector<double> ys(xs.size());
  exactLogRun(xs.data(), ys.data(), int(xs.size()));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double one = exactLog(xs[i]);
    if (std::isnan(one))
      EXPECT_TRUE(std::isnan(ys[i]));
    else
      ASSERT_EQ(ys[i], one) << xs[i];
  }
}

}  // namespace

namespace {

// The source text without comments and string literals.
std::string codeOf(const std::string& text) {
  std::string code;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
      code += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i];
      for (++i; i < text.size() && text[i] != quote; ++i)
        if (text[i] == '\\') ++i;
    } else {
      code += text[i];
    }
  }
  return code;
}

// Calls of the C library's logarithms in `code`, one line each.
std::vector<std::string> libraryLogCalls(const std::string& code) {
  static const std::regex call("(^|[^A-Za-z0-9_])(log|logf|logl|log1p|log2|log10)\\s*\\(");
  std::vector<std::string> found;
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, call)) found.push_back(line);
  return found;
}

// The vector form against the scalar one, bit for bit, on runs of every
// length up to 11 that mix ordinary arguments with special ones,
// subnormals, 1, guarded ones and arguments the fast path cannot decide.
TEST(ExactLog, VectorFormGivesTheScalarFormsBits) {
  if (!el::vectorLogAvailable()) GTEST_SKIP() << "no vector form on this processor or system";
#ifdef KORVANTHEL_EXACT_LOG_VECTOR
  std::mt19937_64 random(2727);
  std::uniform_real_distribution<double> sd(0.2, 40.0);
  std::vector<double> xs;
  for (int i = 0; i < 200000; ++i) {
    switch (random() % 8) {
      case 0: xs.push_back(el::fromBits(random())); break;  // any bits, NaN and signs too
      case 1: xs.push_back(el::fromBits(random() % 0x0010000000000000u)); break;
      case 2: xs.push_back(1.0 + (double(random() % 64) - 32.0) * 0x1p-52); break;
      case 3: xs.push_back(kHardCases[random() % std::size(kHardCases)].x); break;
      case 4: xs.push_back(1e-12 * sd(random)); break;  // guarded
      default: xs.push_back(sd(random)); break;
    }
  }
  xs.insert(xs.end(), {0.0, -0.0, kInf, -kInf, 1.0, 4.9e-324, 1e-300, 1e-10, 1e-9});
  const double guardBelow = 1e-10, guarded = -23.5;
  std::vector<double> vector(xs.size()), scalar(xs.size());
  for (int n = 1; n <= 11; ++n) {
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i + n <= xs.size(); i += n) {
      el::vectorLogRun(&xs[i], &vector[i], n, guardBelow, guarded);
      el::scalarLogRun(&xs[i], &scalar[i], n, guardBelow, guarded);
    }
    for (std::size_t i = 0; i < xs.size() / n * n; ++i)
      ASSERT_EQ(el::bitsOf(vector[i]), el::bitsOf(scalar[i])) << xs[i];
  }
#endif
}

TEST(ExactLog, NoLogarithmOfTheCLibraryShapesAResult) {
  // The search itself.
  EXPECT_EQ(libraryLogCalls(codeOf("a = std::log(x);\nb = log1p (y);\nc = ::log2(z);")).size(),
            3u);
  EXPECT_TRUE(libraryLogCalls(codeOf("mylog(x); exactLog(y); // log(z)\n\"log(\"; "
                                     "std::logic_error(e); /* log( */"))
                  .empty());
  // Every source of the core and of the MPI program.
  namespace fs = std::filesystem;
  int files = 0;
  for (const char* folder : {KORVANTHEL_CORE_FOLDER, KORVANTHEL_MPI_FOLDER}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      ++files;
      for (const std::string& line : libraryLogCalls(codeOf(text.str())))
        ADD_FAILURE() << entry.path().string() << ": " << line;
    }
  }
  EXPECT_GT(files, 30);
}

}  // namespace
