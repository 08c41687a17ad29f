// exactLog: the natural logarithm, correctly rounded (the double nearest the
// exact value) for every finite positive double, subnormals included, with
// the C library's special values: log(+-0) = -Inf, log(+Inf) = +Inf, NaN
// for a negative argument or a NaN. It uses IEEE double additions,
// subtractions and multiplications, unfused (exactArithmetic.h), integer
// operations and nothing else, so every CPU, compiler and system gives the
// same bits; the C library's log differs between systems and, in glibc,
// between CPUs with and without FMA. Three paths, each trusted only where
// its rounding test proves its value the correctly rounded one: the quick
// path, the fast path where it cannot decide (1 argument in 100), the
// accurate path where neither can (1 in some 4,000).
//
// Reduction. A subnormal x is first scaled by 2^52 (exactly). Then
// x = 2^e m, m in [1, 2); j = the top 8 fraction bits of m picks a bin. From
// j = kHalveFrom (m >= 1.4140625) on, m' = m / 2 and e + 1, else m' = m, so
// that m' lies in [0.707, 1.414) and log x = e log 2 + log(1 / r_j) +
// log1p(t), t = m' r_j - 1. The table (exactLogTable.h, written by
// tools/exactLogTable.R from MPFR) holds for each bin r_j, a number of at
// most 9 significant bits near 1 / m' (1 in the two bins around 1), and
// log(1 / r_j) as a double-double and as a 256-bit fixed-point number.
// |t| < 2^-8 in every bin.
//
// t is a double, computed exactly: m' = mh + ml with mh of 44 significant
// bits, so mh r (<= 53 bits) and ml r (<= 18 bits) are exact products, and
// mh r - 1 is exact (Sterbenz: mh r lies within 2^-7 of 1); and t itself is
// a multiple of 2^-61 (m' of 2^-52 and r of 2^-9 where m' >= 1, m' of
// 2^-53 and r of 2^-8 where m' < 1) below 2^-8, so a + c = t is rounded
// exactly.
//
// Fast path, in doubles:
//   log1p(t) = t - t^2/2 + t^3 P(t), P = the Taylor polynomial to t^9 over
// t^3, by Estrin's scheme; t^2/2 split exactly: h = th cut to 26 significant
// bits, so h^2 is exact, u = t - h, t^2/2 = h^2/2 + h u + u^2/2. With
// log 2 = kLn2Hi + kLn2Lo (kLn2Hi of 42 bits) and log(1 / r) = hi + lo (hi a
// multiple of 2^-42), e kLn2Hi + hi is exact; Fast2Sums add th and -h^2/2
// to it exactly; the rest is added in doubles, the cube last; a final
// Fast2Sum gives yh + yl.
// Error bound, relative to y = log x (|t| < 2^-8, |t^3 P(t)| < 0.3343
// |t|^3 < 2^-17.58 |t|):
//   - truncated series: |t|^10 / 10 / (1 - |t|) < 2^-75 |t|;
//   - t^3 P(th) rounded (3 products and 3 roundings in P that count, the
//     others below 2^-9 of them): 6 2^-53 2^-17.58 |t| < 2^-68 |t|;
//   - P's coefficients rounded to double: < 2^-70.6 |t|;
//   - the cube added to the rest of the low part: < 2^-70.5 |t|;
//   - u, h u, u^2/2, the other low parts and their sums: < 2^-85 |y|;
//   - the table: |lo| < 2^-43 rounded, < 2^-97 where |y| >= 2^-9.1;
//     e (log 2 - kLn2Hi - kLn2Lo) < 1074 2^-95.4 < 2^-85 while e != 0,
//     where |y| > 0.34.
//   |t| <= 2.01 |y| in every case (|y| >= log(1 + 2^-8) or -log(1 - 2^-9)
//   outside the two bins at 1, |y| >= 0.998 |t| inside them), so
//   |yh + yl - y| < 2.01 (2^-68 + 2^-70.5 + 2^-70.6 + 2^-75) |t| + 2^-84 |y|
//   < 2^-66.5 |y|.
// Rounding test (Ziv's): yh is returned when yh + yl k rounds to yh in
// doubles, k = kRoundingTest = 1 + 2^-12. Let g be the distance from yh to
// the midpoint between yh and its neighbour on yl's side: ulp(yh) / 2, or
// ulp(yh) / 4 toward zero when yh is a power of two; |yh| <= 2^54 g either
// way. The sum rounds to yh only if |fl(yl k)| <= g (a tie goes to yh,
// whose significand is then even), so |yl| <= g / (k (1 - 2^-53)) <
// g (1 - 2^-12 + 2^-23.9); the error is below 2^-66.5 |y| <= 2^-66.5
// (1 + 2^-51) 2^54 g < 2^-12.49 g; as 2^-12.49 + 2^-23.9 < 2^-12, y lies
// within g of yh on yl's side, within 2^-12.49 g < ulp(yh) / 4 on the
// other: yh is the double nearest y. (Where yl is subnormal or 0, |yl| <
// 2^-1022 lies far below g >= 2^-108, as |y| >= 2^-53.01: yh again.)
// That leaves about one argument in 2^12 to the accurate path (measured:
// 1 in 3,900 random bit patterns, 1 in 8,500 standard deviations between
// 0.3 and 30). The largest error of yh + yl measured against libquadmath's
// logq on 2 10^7 arguments (random bit patterns, near 1) was 2^-68.3.
//
// Quick path, tried before the fast one (quickLog): the fast path's steps
// and sums, but -t^2/2 = -fl(t^2)/2, rounded, in the place of -h^2/2 (no
// split, no h u and u^2/2), and the series to t^8, P to t^5 over t^3.
// Error bound:
//   - t^2/2 rounded: < 2^-54 t^2 < 2^-62 |t|;
//   - truncated series: |t|^9 / 9 / (1 - |t|) < 2^-67.1 |t|;
//   - t^3 P(th) rounded, P's coefficients and the cube added to the low
//     part: < (2^-68 + 2^-70.6 + 2^-70.5) |t| < 2^-67.5 |t|;
//   - the table and the other low parts as above: < 2^-84 |y|;
//   so |yh + yl - y| < 2.01 (2^-62 + 2^-67.1 + 2^-67.5) |t| + 2^-84 |y| <
//   2^-60.9 |y|. Its rounding test is the fast path's with k = 1 + 1.25
//   2^-7 = 1 + 2^-6.678 (kQuickRoundingTest): |yl| < g (1 - 2^-6.678 +
//   2^-13.35), the error < 2^-60.9 (1 + 2^-51) 2^54 g < 2^-6.89 g, and
//   2^-6.89 + 2^-13.35 < 2^-6.678, so a yh it returns is the double nearest
//   y. It leaves about 1 argument in 100 to the fast path (measured: 1 in
//   104 random bit patterns, 1 in 203 standard deviations between 0.3 and
//   30), at a fifth fewer operations than the fast path.
//
// Accurate path (exactLog.cpp), in integers: t = T / 2^s exactly (T = M R -
// 2^s, M the 53-bit significand, R = 1024 r); log1p(t) by Horner's rule on
// its Taylor series to t^27 (the rest < 2^-228), in 256-bit fixed point with
// 224 fraction bits and 64-bit limbs: the coefficients 1 / k from the table
// (rounded to nearest, < 1/2 unit of 2^-224), each product by |t| truncated
// (< 1 unit), so every step's value lies within 1.5 / (1 - 2^-8) < 1.51
// units of the exact one and log1p(t), the rest included, within 1.07;
// plus log(1 / r) and e log 2 from the table (rounded to nearest: < 538
// units).
// The absolute error is below 2^-214 and |y| >= 2^-53.01 for x != 1, so the
// relative error is below 2^-161, far below the 2^-118 or so that the
// hardest arguments of the double-precision logarithm need (Lefevre and
// Muller's search of the worst cases); the rounding is then decided from
// the bits, and the path reports whether the value lay farther than the
// error bound from the midpoint (it always has: the tests check it).
//
// Checked: against MPFR (Rmpfr) on 10^7 arguments (random bit patterns of
// all positive finite doubles, uniform in [0.5, 2], near 1) and on the hard
// cases (1 +- a few ulps, powers of two, the largest and smallest finite
// values, subnormals, the arguments that the fast path's test sends to the
// accurate path), in tests/testthat/test-exact-log.R; the special values and
// a table of hard cases in tests/cpp/exact_log_test.cpp, which also checks
// the quick and the fast path's values against the accurate path's.
// Cost per call on the criterion's standard deviations (bench/engines.cpp,
// an AMD EPYC): 7.5 ns one at a time, 3.2 ns by runs of 8 in four lanes,
// the accurate path 0.24 us, against 3.2 ns for glibc's log.
#ifndef KORVANTHEL_EXACT_LOG_H
#define KORVANTHEL_EXACT_LOG_H

#include "exactArithmetic.h"

#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>

#include "exactLogTable.h"

// The fast path inlines into the loops over pairs, large as it is: a call
// would spill the caller's registers around it.
#if defined(__GNUC__) || defined(__clang__)
#define KORVANTHEL_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define KORVANTHEL_ALWAYS_INLINE __forceinline
#else
#define KORVANTHEL_ALWAYS_INLINE inline
#endif

namespace korvanthel {
namespace exactlog {

inline std::uint64_t bitsOf(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double fromBits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

constexpr std::uint64_t kMinNormalBits = 0x0010000000000000u;
constexpr std::uint64_t kInfinityBits = 0x7ff0000000000000u;
constexpr std::uint64_t kFractionMask = 0x000fffffffffffffu;

// The C library's values where the argument is not a finite positive
// double other than 1; a fixed quiet NaN, as a NaN made by an invalid
// operation has a sign that depends on the CPU.
inline double specialLog(double x) {
  if (x != x) return x + x;
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  return x;  // +Inf
}

// The accurate path: the correctly rounded log of a finite x > 0, x != 1.
// *decided (when given) says whether the value lay farther from the
// rounding midpoint than the path's error bound.
double accurateLog(double x, bool* decided = nullptr);

// The reduction both paths share: x = 2^exponent * m' with m' the fraction
// of `bits` (a subnormal x scaled by 2^52 exactly first), halved when its
// bin lies at or above kHalveFrom, so that m' lies in [0.707, 1.414).
struct Reduction {
  std::uint64_t bits;
  int exponent;
  int bin;
  bool halve;
};
KORVANTHEL_ALWAYS_INLINE Reduction reduce(double x) {
  std::uint64_t b = bitsOf(x);
  int e = 0;
  if (b < kMinNormalBits) {
    b = bitsOf(x * 0x1p52);
    e = -52;
  }
  const int j = int((b >> 44) & 0xff);
  const int halve = (j + (256 - kHalveFrom)) >> 8;
  return {b, e + int(b >> 52) - 1023 + halve, j, halve != 0};
}

// The rounding test's factor, 1 + 2^-12 (see the error bound above).
constexpr double kRoundingTest = 1.0 + 0x1p-12;

// The reduced mantissa m (halved where the reduction says so), split as
// mh + ml with mh of 43 bits so that mh r - 1 is exact, and its bin: where
// the quick and the fast path start.
struct Mantissa {
  double mh;
  double ml;
  const Bin* bin;
};
KORVANTHEL_ALWAYS_INLINE Mantissa mantissaOf(const Reduction& reduced) {
  const std::uint64_t mBits = (reduced.bits & kFractionMask) |
                              (0x3ff0000000000000u - (std::uint64_t(reduced.halve) << 52));
  const double m = fromBits(mBits);
  const double mh = fromBits(mBits & ~std::uint64_t(0x1ff));
  return {mh, m - mh, &kBins[reduced.bin]};
}

// The fast path for a finite positive normal or subnormal x != 1: true with
// *y = the correctly rounded log when the rounding test decides.
KORVANTHEL_ALWAYS_INLINE bool fastLog(double x, double* y) {
  const Reduction reduced = reduce(x);
  const int e = reduced.exponent;
  const Mantissa mantissa = mantissaOf(reduced);
  const Bin& bin = *mantissa.bin;
  const double mh = mantissa.mh, ml = mantissa.ml;
  // t = m' r - 1 is a double: a + c exactly.
  const double a = mh * bin.r - 1.0;
  const double c = ml * bin.r;
  const double th = a + c;

  // -t^2/2 = q - h u - u^2/2, q and u exact.
  const double h = fromBits(bitsOf(th) & ~std::uint64_t(0x7ffffff));
  const double u = th - h;
  const double q = -0.5 * (h * h);

  // t^3 P(t), P(t) = 1/3 - t/4 + ... + t^6/9, by Estrin's scheme.
  const double t2 = th * th;
  const double t4 = t2 * t2;
  const double p01 = 1.0 / 3.0 - 1.0 / 4.0 * th;
  const double p23 = 1.0 / 5.0 - 1.0 / 6.0 * th;
  const double p45 = 1.0 / 7.0 - 1.0 / 8.0 * th;
  const double p = (p01 + t2 * p23) + t4 * (p45 + t2 * (1.0 / 9.0));
  const double cube = (t2 * th) * p;

  // The large parts: e kLn2Hi + hi is exact (multiples of 2^-42 below
  // 2^10); Fast2Sums add th (|hi| >= |t| where hi != 0) and q (|q| < 2^-9 |t|).
  const double ed = double(e);
  const double s1 = ed * kLn2Hi + bin.hi;
  const double s2 = s1 + th;
  const double e2 = th - (s2 - s1);
  const double s3 = s2 + q;
  const double e3 = q - (s3 - s2);

  // The cube last: it is the largest of the low parts and the last ready.
  const double low = (((e2 + e3) + (ed * kLn2Lo + bin.lo)) - (h * u + 0.5 * (u * u))) + cube;
  // Fast2Sum: |s3| >= |low|.
  const double yh = s3 + low;
  const double yl = low - (yh - s3);

  // Rounding test: yl a little enlarged still rounds away into yh.
  *y = yh;
  return yh + yl * kRoundingTest == yh;
}

// The quick path's rounding test factor, 1 + 1.25 2^-7 (see its bound).
constexpr double kQuickRoundingTest = 1.0 + 0x1.4p-7;

// The quick path, tried before the fast one: the same reduction and sums,
// but t^2 / 2 rounded instead of split and the series to t^8; true with *y =
// the correctly rounded log when its rounding test decides.
KORVANTHEL_ALWAYS_INLINE bool quickLog(double x, double* y) {
  const Reduction reduced = reduce(x);
  const Mantissa mantissa = mantissaOf(reduced);
  const Bin& bin = *mantissa.bin;
  const double mh = mantissa.mh, ml = mantissa.ml;
  const double th = (mh * bin.r - 1.0) + ml * bin.r;

  const double t2 = th * th;
  const double t4 = t2 * t2;
  const double p01 = 1.0 / 3.0 - 1.0 / 4.0 * th;
  const double p23 = 1.0 / 5.0 - 1.0 / 6.0 * th;
  const double p45 = 1.0 / 7.0 - 1.0 / 8.0 * th;
  const double p = (p01 + t2 * p23) + t4 * p45;
  const double cube = (t2 * th) * p;

  const double ed = double(reduced.exponent);
  const double q = -0.5 * t2;
  const double s1 = ed * kLn2Hi + bin.hi;
  const double s2 = s1 + th;
  const double e2 = th - (s2 - s1);
  const double s3 = s2 + q;
  const double e3 = q - (s3 - s2);
  const double low = ((e2 + e3) + (ed * kLn2Lo + bin.lo)) + cube;
  const double yh = s3 + low;
  const double yl = low - (yh - s3);
  *y = yh;
  return yh + yl * kQuickRoundingTest == yh;
}

}  // namespace exactlog

// The correctly rounded natural logarithm.
KORVANTHEL_ALWAYS_INLINE double exactLog(double x) {
  const std::uint64_t b = exactlog::bitsOf(x);
  // Finite and positive, zero excluded (the subtraction wraps below it).
  if (b - 1 >= exactlog::kInfinityBits - 1) return exactlog::specialLog(x);
  if (x == 1.0) return 0.0;
  double y;
  if (exactlog::quickLog(x, &y) || exactlog::fastLog(x, &y)) return y;
  return exactlog::accurateLog(x);
}

namespace exactlog {

// exactLogRun without vectors: the quick paths of the run first, with no
// branch between arguments but the rare ones, so that several arguments are
// in flight; then the fast and the accurate path where it could not decide.
inline void scalarLogRun(const double* x, double* y, int n, double guardBelow,
                         double guarded) {
  bool pending = false;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t b = bitsOf(x[i]);
    const bool guard = (x[i] < 0.0 ? -x[i] : x[i]) < guardBelow;
    double v = guard ? guarded : 0.0;
    const bool decided =
        guard || (b - 1 < kInfinityBits - 1 && (x[i] == 1.0 || quickLog(x[i], &v)));
    y[i] = v;
    pending = pending || !decided;
  }
  if (!pending) return;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t b = bitsOf(x[i]);
    double v;
    if ((x[i] < 0.0 ? -x[i] : x[i]) < guardBelow || x[i] == 1.0) continue;
    if (b - 1 >= kInfinityBits - 1)
      y[i] = specialLog(x[i]);
    else if (!quickLog(x[i], &v))
      y[i] = fastLog(x[i], &v) ? v : accurateLog(x[i]);
  }
}

// The vector form (exactLog.cpp): the quick path of four arguments at once
// in AVX2's lanes, the very operations of quickLog in the same order, each
// lane an IEEE double operation, so the bits are quickLog's; a lane it
// leaves undecided takes fastLog and the accurate path, and a group of four
// with an argument that is special, subnormal, 1 or guarded the scalar form.
// Built for x86-64 by GCC and Clang, not for Windows, whose
// GCC does not keep the stack aligned for spilled AVX registers; chosen at
// run time where the processor and the system support AVX2.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(_WIN32)
#define KORVANTHEL_EXACT_LOG_VECTOR 1
bool vectorLogAvailable();
void vectorLogRun(const double* x, double* y, int n, double guardBelow, double guarded);
#else
inline bool vectorLogAvailable() { return false; }
#endif

}  // namespace exactlog

// y[i] = exactLog(x[i]) for i < n, but `guarded` where |x[i]| < guardBelow.
inline void exactLogRun(const double* x, double* y, int n, double guardBelow = 0.0,
                        double guarded = 0.0) {
#ifdef KORVANTHEL_EXACT_LOG_VECTOR
  static const bool vector = exactlog::vectorLogAvailable();
  if (vector && n >= 4) {
    exactlog::vectorLogRun(x, y, n, guardBelow, guarded);
    return;
  }
#endif
  exactlog::scalarLogRun(x, y, n, guardBelow, guarded);
}

}  // namespace korvanthel

#endif
