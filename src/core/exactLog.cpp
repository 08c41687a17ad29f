// The accurate path of exactLog (see exactLog.h for the design and its error
// bound): integer arithmetic only, in 256-bit two's-complement fixed point
// with 224 fraction bits, four 64-bit limbs, the least significant first.
#include "exactArithmetic.h"

#include "exactLog.h"

#include <cstdint>

#ifdef KORVANTHEL_EXACT_LOG_VECTOR
#include <immintrin.h>
#endif

namespace korvanthel {
namespace exactlog {
namespace {

constexpr int kLimbs = 4;
constexpr int kFraction = 224;

// The loops over the limbs unrolled, so that the limbs stay in registers and
// the carries do not pass through memory: twice as fast.
#if defined(__GNUC__) || defined(__clang__)
#define KORVANTHEL_OVER_LIMBS _Pragma("GCC unroll 4")
#else
#define KORVANTHEL_OVER_LIMBS
#endif

struct Fixed {
  std::uint64_t w[kLimbs] = {};
};

// The table's 32-bit limbs, least significant first, in pairs.
Fixed fromLimbs(const std::uint32_t (&limbs)[8]) {
  Fixed f;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i)
    f.w[i] = std::uint64_t(limbs[2 * i]) | std::uint64_t(limbs[2 * i + 1]) << 32;
  return f;
}

Fixed add(const Fixed& a, const Fixed& b) {
  Fixed s;
  std::uint64_t carry = 0;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t partial = a.w[i] + b.w[i];
    s.w[i] = partial + carry;
    carry = std::uint64_t(partial < a.w[i]) | std::uint64_t(s.w[i] < partial);
  }
  return s;
}

Fixed subtract(const Fixed& a, const Fixed& b) {
  Fixed d;
  std::uint64_t borrow = 0;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t partial = a.w[i] - b.w[i];
    d.w[i] = partial - borrow;
    borrow = std::uint64_t(a.w[i] < b.w[i]) | std::uint64_t(partial < borrow);
  }
  return d;
}

Fixed negate(const Fixed& a) { return subtract(Fixed{}, a); }

bool isNegative(const Fixed& a) { return (a.w[kLimbs - 1] >> 63) != 0; }

// The 128-bit product a b as (low, high).
struct Wide {
  std::uint64_t low, high;
};
inline Wide multiply(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 Unsigned128;  // no warning under -pedantic
  const Unsigned128 p = static_cast<Unsigned128>(a) * b;
  return {std::uint64_t(p), std::uint64_t(p >> 64)};
#else
  const std::uint64_t a0 = std::uint32_t(a), a1 = a >> 32, b0 = std::uint32_t(b), b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + std::uint32_t(p01) + std::uint32_t(p10);
  return {(middle << 32) | std::uint32_t(p00), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32)};
#endif
}

// floor(a T / 2^shift), a >= 0, 0 < shift < 64 and the result below 2^256.
Fixed timesShifted(const Fixed& a, std::uint64_t T, int shift) {
  std::uint64_t full[kLimbs + 1];
  std::uint64_t carry = 0;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i) {
    const Wide p = multiply(a.w[i], T);
    full[i] = p.low + carry;
    carry = p.high + std::uint64_t(full[i] < carry);  // no overflow: p.high < 2^64 - 1
  }
  full[kLimbs] = carry;
  Fixed r;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i) r.w[i] = (full[i] >> shift) | (full[i + 1] << (64 - shift));
  return r;
}

// a k, exact while it fits (|e| log 2 < 2^10).
Fixed timesSmall(const Fixed& a, std::uint64_t k) {
  Fixed p;
  std::uint64_t carry = 0;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i) {
    const Wide v = multiply(a.w[i], k);
    p.w[i] = v.low + carry;
    carry = v.high + std::uint64_t(p.w[i] < carry);
  }
  return p;
}

int highestBit(const Fixed& a) {
  for (int i = kLimbs - 1; i >= 0; --i)
    for (int b = 63; a.w[i] != 0 && b >= 0; --b)
      if ((a.w[i] >> b) & 1u) return 64 * i + b;
  return -1;
}

// Bits [low, low + count) of a, 0 <= low, 0 < count < 64.
std::uint64_t bitsFrom(const Fixed& a, int low, int count) {
  const int i = low / 64, at = low % 64;
  std::uint64_t v = a.w[i] >> at;
  if (at != 0 && i + 1 < kLimbs) v |= a.w[i + 1] << (64 - at);
  return v & ((std::uint64_t(1) << count) - 1);
}

// a with the bits from `from` on cleared, 0 <= from < 256.
Fixed below(const Fixed& a, int from) {
  Fixed f = a;
  KORVANTHEL_OVER_LIMBS
  for (int i = 0; i < kLimbs; ++i) {
    const int at = from - 64 * i;  // the first cleared bit of limb i
    if (at <= 0)
      f.w[i] = 0;
    else if (at < 64)
      f.w[i] &= (std::uint64_t(1) << at) - 1;
  }
  return f;
}

// 2^at, 0 <= at < 256.
Fixed power2(int at) {
  Fixed f;
  f.w[at / 64] = std::uint64_t(1) << (at % 64);
  return f;
}

}  // namespace

double accurateLog(double x, bool* decided) {
  // The reduction of the fast path, in integers: m' r = M R / 2^s.
  const Reduction reduced = reduce(x);
  const int e = reduced.exponent;
  const bool halve = reduced.halve;
  const std::uint64_t M = (reduced.bits & kFractionMask) | (std::uint64_t(1) << 52);
  const std::uint64_t R = std::uint64_t(kBins[reduced.bin].r * 1024.0);
  const int s = halve ? 63 : 62;
  const std::uint64_t product = M * R;  // < 2^63.5
  const std::uint64_t one = std::uint64_t(1) << s;
  const bool tNegative = product < one;
  const std::uint64_t T = tNegative ? one - product : product - one;  // |t| 2^s

  // log1p(t) = t (1 - t (1/2 - t (1/3 - ... t / kSeriesTerms))), by Horner's
  // rule on |t|: every value in it lies in (0, 1.004], so it stays unsigned.
  Fixed horner = fromLimbs(kInverseFixed[kSeriesTerms - 1]);
  for (int k = kSeriesTerms - 1; k >= 1; --k) {
    const Fixed tTimes = timesShifted(horner, T, s);
    const Fixed inverse = fromLimbs(kInverseFixed[k - 1]);
    horner = tNegative ? add(inverse, tTimes) : subtract(inverse, tTimes);
  }
  const Fixed series = timesShifted(horner, T, s);
  Fixed sum = tNegative ? negate(series) : series;

  sum = add(sum, fromLimbs(kBinsFixed[reduced.bin]));
  const Fixed eLog2 = timesSmall(fromLimbs(kLn2Fixed), std::uint64_t(e < 0 ? -e : e));
  sum = e < 0 ? subtract(sum, eLog2) : add(sum, eLog2);

  // Round |sum| 2^-224 to 53 significant bits. The error is below 2^10 units.
  const bool negative = isNegative(sum);
  const Fixed magnitude = negative ? negate(sum) : sum;
  int top = highestBit(magnitude);  // >= 224 - 54 for x != 1
  std::uint64_t significand = bitsFrom(magnitude, top - 52, 53);
  const Fixed fromMidpoint = subtract(below(magnitude, top - 52), power2(top - 53));
  const bool above = !isNegative(fromMidpoint);
  const Fixed distance = above ? fromMidpoint : negate(fromMidpoint);
  if (decided != nullptr) *decided = highestBit(distance) > 10;
  if (above) {
    ++significand;
    if (significand >> 53) {
      significand >>= 1;
      ++top;
    }
  }
  const std::uint64_t exponent = std::uint64_t(top - kFraction + 1023);
  const std::uint64_t bits = (exponent << 52) | (significand & kFractionMask) |
                             (negative ? std::uint64_t(1) << 63 : 0);
  return fromBits(bits);
}

#ifdef KORVANTHEL_EXACT_LOG_VECTOR

bool vectorLogAvailable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {

// Four arguments, element by element: the caller has often just stored
// them one by one, and one 256-bit load of them would wait until those
// stores reach the cache instead of taking their values on the way.
__attribute__((target("avx2"), always_inline)) inline __m256d load4(const double* x) {
  return _mm256_set_pd(x[3], x[2], x[1], x[0]);
}

// quickLog's steps on four arguments, all of them finite, positive, normal
// and not 1; bit i of the result says whether lane i's rounding test
// decided.
__attribute__((target("avx2"), always_inline)) inline int quickLog4(const double* x, double* y) {
  const __m256i b = _mm256_castpd_si256(load4(x));
  const __m256i j = _mm256_and_si256(_mm256_srli_epi64(b, 44), _mm256_set1_epi64x(0xff));
  const __m256i halve = _mm256_cmpgt_epi64(j, _mm256_set1_epi64x(kHalveFrom - 1));
  const __m256i fraction = _mm256_and_si256(b, _mm256_set1_epi64x(std::int64_t(kFractionMask)));
  const __m256i one = _mm256_sub_epi64(_mm256_set1_epi64x(0x3ff0000000000000),
                                       _mm256_and_si256(halve, _mm256_set1_epi64x(std::int64_t(1) << 52)));
  const __m256i mBits = _mm256_or_si256(fraction, one);
  // e - halve's -1, exact as a double through 1.5 2^52 + e.
  const __m256i e = _mm256_sub_epi64(
      _mm256_sub_epi64(_mm256_srli_epi64(b, 52), _mm256_set1_epi64x(1023)), halve);
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  const __m256d ed =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(magic), e)), magic);
  // The bins by loads of (r, hi) and lo and shuffles: AVX2's gathers are
  // slower on some processors (AMD's first Zen generations).
  const Bin& b0 = kBins[(bitsOf(x[0]) >> 44) & 0xff];
  const Bin& b1 = kBins[(bitsOf(x[1]) >> 44) & 0xff];
  const Bin& b2 = kBins[(bitsOf(x[2]) >> 44) & 0xff];
  const Bin& b3 = kBins[(bitsOf(x[3]) >> 44) & 0xff];
  const __m256d rh02 = _mm256_set_m128d(_mm_loadu_pd(&b2.r), _mm_loadu_pd(&b0.r));
  const __m256d rh13 = _mm256_set_m128d(_mm_loadu_pd(&b3.r), _mm_loadu_pd(&b1.r));
  const __m256d r = _mm256_unpacklo_pd(rh02, rh13);
  const __m256d hi = _mm256_unpackhi_pd(rh02, rh13);
  const __m256d lo = _mm256_set_pd(b3.lo, b2.lo, b1.lo, b0.lo);

  const __m256d m = _mm256_castsi256_pd(mBits);
  const __m256d mh =
      _mm256_castsi256_pd(_mm256_andnot_si256(_mm256_set1_epi64x(0x1ff), mBits));
  const __m256d ml = _mm256_sub_pd(m, mh);
  const __m256d th = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(mh, r), _mm256_set1_pd(1.0)),
                                   _mm256_mul_pd(ml, r));

  const __m256d t2 = _mm256_mul_pd(th, th);
  const __m256d t4 = _mm256_mul_pd(t2, t2);
  const __m256d p01 =
      _mm256_sub_pd(_mm256_set1_pd(1.0 / 3.0), _mm256_mul_pd(_mm256_set1_pd(1.0 / 4.0), th));
  const __m256d p23 =
      _mm256_sub_pd(_mm256_set1_pd(1.0 / 5.0), _mm256_mul_pd(_mm256_set1_pd(1.0 / 6.0), th));
  const __m256d p45 =
      _mm256_sub_pd(_mm256_set1_pd(1.0 / 7.0), _mm256_mul_pd(_mm256_set1_pd(1.0 / 8.0), th));
  const __m256d p =
      _mm256_add_pd(_mm256_add_pd(p01, _mm256_mul_pd(t2, p23)), _mm256_mul_pd(t4, p45));
  const __m256d cube = _mm256_mul_pd(_mm256_mul_pd(t2, th), p);

  const __m256d q = _mm256_mul_pd(_mm256_set1_pd(-0.5), t2);
  const __m256d s1 = _mm256_add_pd(_mm256_mul_pd(ed, _mm256_set1_pd(kLn2Hi)), hi);
  const __m256d s2 = _mm256_add_pd(s1, th);
  const __m256d e2 = _mm256_sub_pd(th, _mm256_sub_pd(s2, s1));
  const __m256d s3 = _mm256_add_pd(s2, q);
  const __m256d e3 = _mm256_sub_pd(q, _mm256_sub_pd(s3, s2));
  const __m256d low = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(e2, e3),
                    _mm256_add_pd(_mm256_mul_pd(ed, _mm256_set1_pd(kLn2Lo)), lo)),
      cube);
  const __m256d yh = _mm256_add_pd(s3, low);
  const __m256d yl = _mm256_sub_pd(low, _mm256_sub_pd(yh, s3));

  const __m256d decided = _mm256_cmp_pd(
      _mm256_add_pd(yh, _mm256_mul_pd(yl, _mm256_set1_pd(kQuickRoundingTest))), yh, _CMP_EQ_OQ);
  _mm256_storeu_pd(y, yh);
  return _mm256_movemask_pd(decided);
}

// Bit i set where lane i is finite, positive, normal, not 1 and not guarded.
__attribute__((target("avx2"), always_inline)) inline int ordinary4(const double* x, double guardBelow) {
  const __m256d v = load4(x);
  const __m256i b = _mm256_castpd_si256(v);
  // Signed: a negative argument's bits are negative.
  const __m256i normal =
      _mm256_and_si256(_mm256_cmpgt_epi64(b, _mm256_set1_epi64x(std::int64_t(kMinNormalBits) - 1)),
                       _mm256_cmpgt_epi64(_mm256_set1_epi64x(std::int64_t(kInfinityBits)), b));
  const __m256d other = _mm256_or_pd(_mm256_cmp_pd(v, _mm256_set1_pd(1.0), _CMP_EQ_OQ),
                                     _mm256_cmp_pd(v, _mm256_set1_pd(guardBelow), _CMP_LT_OQ));
  return _mm256_movemask_pd(_mm256_andnot_pd(other, _mm256_castsi256_pd(normal)));
}

}  // namespace

// One call for the run, its groups inlined.
__attribute__((target("avx2"))) void vectorLogRun(const double* x, double* y, int n,
                                                 double guardBelow, double guarded) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    if (ordinary4(x + i, guardBelow) != 0xf) {
      scalarLogRun(x + i, y + i, 4, guardBelow, guarded);
      continue;
    }
    const int decided = quickLog4(x + i, y + i);
    if (decided == 0xf) continue;
    for (int k = 0; k < 4; ++k)
      if (!((decided >> k) & 1)) {
        double v;
        y[i + k] = fastLog(x[i + k], &v) ? v : accurateLog(x[i + k]);
      }
  }
  if (i < n) scalarLogRun(x + i, y + i, n - i, guardBelow, guarded);
}

#endif

}  // namespace exactlog
}  // namespace korvanthel
