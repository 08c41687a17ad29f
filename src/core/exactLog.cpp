// The accurate path of exactLog (see exactLog.h for the design and its error
// bound): integer arithmetic only, in 256-bit two's-complement fixed point
// with 224 fraction bits, eight 32-bit limbs, the least significant first.
#include "exactArithmetic.h"

#include "exactLog.h"

#include <cstdint>

namespace korvanthel {
namespace exactlog {
namespace {

constexpr int kLimbs = 8;
constexpr int kFraction = 224;

struct Fixed {
  std::uint32_t w[kLimbs] = {};
};

Fixed fromLimbs(const std::uint32_t (&limbs)[kLimbs]) {
  Fixed f;
  for (int i = 0; i < kLimbs; ++i) f.w[i] = limbs[i];
  return f;
}

Fixed add(const Fixed& a, const Fixed& b) {
  Fixed s;
  std::uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t v = std::uint64_t(a.w[i]) + b.w[i] + carry;
    s.w[i] = std::uint32_t(v);
    carry = v >> 32;
  }
  return s;
}

Fixed negate(const Fixed& a) {
  Fixed n;
  std::uint64_t carry = 1;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t v = std::uint64_t(~a.w[i]) + carry;
    n.w[i] = std::uint32_t(v);
    carry = v >> 32;
  }
  return n;
}

Fixed subtract(const Fixed& a, const Fixed& b) { return add(a, negate(b)); }

bool isNegative(const Fixed& a) { return (a.w[kLimbs - 1] >> 31) != 0; }

bool isZero(const Fixed& a) {
  for (std::uint32_t w : a.w)
    if (w != 0) return false;
  return true;
}

// a * k, exact while it fits (|e| log 2 < 2^10).
Fixed timesSmall(const Fixed& a, std::uint32_t k) {
  Fixed p;
  std::uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t v = std::uint64_t(a.w[i]) * k + carry;
    p.w[i] = std::uint32_t(v);
    carry = v >> 32;
  }
  return p;
}

// a / k truncated, a >= 0.
Fixed overSmall(const Fixed& a, std::uint32_t k) {
  Fixed q;
  std::uint64_t rest = 0;
  for (int i = kLimbs - 1; i >= 0; --i) {
    const std::uint64_t v = (rest << 32) | a.w[i];
    q.w[i] = std::uint32_t(v / k);
    rest = v % k;
  }
  return q;
}

// a b 2^-224 truncated, a, b >= 0 and a b 2^-224 < 2^31.
Fixed times(const Fixed& a, const Fixed& b) {
  std::uint32_t full[2 * kLimbs] = {};
  for (int i = 0; i < kLimbs; ++i) {
    std::uint64_t carry = 0;
    for (int k = 0; k < kLimbs; ++k) {
      const std::uint64_t v = std::uint64_t(a.w[i]) * b.w[k] + full[i + k] + carry;
      full[i + k] = std::uint32_t(v);
      carry = v >> 32;
    }
    full[i + kLimbs] = std::uint32_t(carry);
  }
  Fixed p;
  for (int i = 0; i < kLimbs; ++i) p.w[i] = full[i + kFraction / 32];
  return p;
}

int bit(const Fixed& a, int i) { return int((a.w[i / 32] >> (i % 32)) & 1u); }

int highestBit(const Fixed& a) {
  for (int i = 32 * kLimbs - 1; i >= 0; --i)
    if (bit(a, i)) return i;
  return -1;
}

// v 2^shift, 0 <= v < 2^64, shift >= 0 and the result below 2^255.
Fixed shifted(std::uint64_t v, int shift) {
  Fixed f;
  for (int i = 0; i < 64; ++i)
    if ((v >> i) & 1u) {
      const int at = i + shift;
      f.w[at / 32] |= std::uint32_t(1) << (at % 32);
    }
  return f;
}

}  // namespace

double accurateLog(double x, bool* decided) {
  // The reduction of the fast path, in integers: m' r = M R / 2^s.
  std::uint64_t b = bitsOf(x);
  int e = 0;
  if (b < kMinNormalBits) {
    b = bitsOf(x * 0x1p52);
    e = -52;
  }
  const int j = int((b >> 44) & 0xff);
  const bool halve = j >= kHalveFrom;
  e += int(b >> 52) - 1023 + (halve ? 1 : 0);
  const std::uint64_t M = (b & kFractionMask) | (std::uint64_t(1) << 52);
  const std::uint64_t R = std::uint64_t(kBins[j].r * 1024.0);
  const int s = halve ? 63 : 62;
  const std::uint64_t product = M * R;  // < 2^63.5
  const std::uint64_t one = std::uint64_t(1) << s;
  const bool tNegative = product < one;
  const std::uint64_t T = tNegative ? one - product : product - one;  // |t| 2^s

  // log1p(t) = sum over k of (-1)^(k+1) t^k / k; |t| < 2^-8.
  const Fixed tAbs = shifted(T, kFraction - s);
  Fixed sum;
  Fixed power = tAbs;
  for (std::uint32_t k = 1; !isZero(power); ++k) {
    const Fixed term = overSmall(power, k);
    const bool minus = tNegative || k % 2 == 0;
    sum = minus ? subtract(sum, term) : add(sum, term);
    power = times(power, tAbs);
  }

  sum = add(sum, fromLimbs(kBinsFixed[j]));
  const Fixed eLog2 = timesSmall(fromLimbs(kLn2Fixed), std::uint32_t(e < 0 ? -e : e));
  sum = e < 0 ? subtract(sum, eLog2) : add(sum, eLog2);

  // Round |sum| 2^-224 to 53 significant bits. The error is below 2^10 units.
  const bool negative = isNegative(sum);
  const Fixed magnitude = negative ? negate(sum) : sum;
  int top = highestBit(magnitude);  // >= 224 - 54 for x != 1
  std::uint64_t significand = 0;
  for (int i = top; i > top - 53; --i)
    significand = (significand << 1) | std::uint64_t(bit(magnitude, i));
  Fixed rest = magnitude;
  for (int i = top - 52; i < 32 * kLimbs; ++i) rest.w[i / 32] &= ~(std::uint32_t(1) << (i % 32));
  const Fixed fromMidpoint = subtract(rest, shifted(1, top - 53));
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

}  // namespace exactlog
}  // namespace korvanthel
