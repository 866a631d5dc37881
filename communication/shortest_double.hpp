// The shortest decimal digits that read back as a given double, and their
// text in float.__repr__'s two forms.
//
// The digits come from Giulietti's Schubfach method: the value and the two
// ends of its rounding interval are scaled by a power of ten (a 126-bit
// approximation from a table made at compile time) so that the candidates
// are the integers next to the scaled value; the shortest candidate inside
// the interval, the nearest where two are, is the answer. Every double
// gives the same digits as std::to_chars' shortest form (the writer's
// generated-input tests hold it against repr), at a third of its cost on
// the save's timestamps. Subnormals take std::to_chars.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace shortest_double {

namespace detail {

// floor(e * log10(2)), floor(log10(3/4 * 2**e)) and floor(e * log2(10)),
// exact for the exponents of doubles (tests hold them against exact sums).
constexpr int floor_log10_pow2(int e) { return static_cast<int>((e * std::int64_t{661971961083}) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((e * std::int64_t{661971961083} - std::int64_t{274743187321}) >> 41);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((e * std::int64_t{913124641741}) >> 38); }

inline constexpr int kMinK = -324, kMaxK = 292;

// 10**-k for each k, as g = floor(10**-k * 2**(125 - floor_log2_pow10(-k))) + 1,
// a number of 126 bits, split into its high and low 63 bits.
struct Scale {
  std::uint64_t high, low;
};

// A big unsigned integer of a fixed size, just for making the table.
struct Big {
  static constexpr int kWords = 48;  // 1,536 bits: 2**1250 and 10**324 fit
  std::uint32_t w[kWords] = {};

  constexpr void times10() {
    std::uint64_t carry = 0;
    for (auto& x : w) {
      const std::uint64_t v = std::uint64_t{x} * 10 + carry;
      x = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
  }
  constexpr void divide10() {
    std::uint64_t rest = 0;
    for (int i = kWords - 1; i >= 0; --i) {
      const std::uint64_t v = (rest << 32) | w[i];
      w[i] = static_cast<std::uint32_t>(v / 10);
      rest = v % 10;
    }
  }
  // Bit i of this number shifted right by `shift` (negative: left).
  constexpr unsigned bit(int i, int shift) const {
    const int at = i + shift;
    if (at < 0 || at >= kWords * 32) return 0;
    return (w[at / 32] >> (at % 32)) & 1u;
  }
  // The 126 bits of this number shifted right by `shift`, plus one.
  constexpr Scale scaled_plus_one(int shift) const {
    std::uint64_t low = 0, high = 0;
    for (int i = 0; i < 63; ++i) low |= std::uint64_t{bit(i, shift)} << i;
    for (int i = 0; i < 63; ++i) high |= std::uint64_t{bit(63 + i, shift)} << i;
    if (++low >> 63) {
      low &= ~(std::uint64_t{1} << 63);
      ++high;
    }
    return {high, low};
  }
};

constexpr std::array<Scale, kMaxK - kMinK + 1> make_scales() {
  std::array<Scale, kMaxK - kMinK + 1> table{};
  // k <= 0: 10**n for n = -k, shifted to 126 bits.
  Big power;
  power.w[0] = 1;
  for (int n = 0; n <= -kMinK; ++n) {
    table[static_cast<std::size_t>(-n - kMinK)] = power.scaled_plus_one(floor_log2_pow10(n) - 125);
    power.times10();
  }
  // k > 0: floor(2**1250 / 10**k), each from the one before (the floor of
  // a floor divided by ten is the floor of the quotient), then shifted.
  constexpr int kTop = 1250;
  Big quotient;
  quotient.w[kTop / 32] = 1u << (kTop % 32);
  for (int k = 1; k <= kMaxK; ++k) {
    quotient.divide10();
    table[static_cast<std::size_t>(k - kMinK)] = quotient.scaled_plus_one(kTop - (125 - floor_log2_pow10(-k)));
  }
  return table;
}

inline constexpr auto kScales = make_scales();

#if defined(__SIZEOF_INT128__)
__extension__ using Wide = unsigned __int128;
inline std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<Wide>(a) * b) >> 64);
}
#else
inline std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t low = a0 * b0, mid1 = a1 * b0, mid2 = a0 * b1;
  const std::uint64_t mid = (low >> 32) + (mid1 & 0xFFFFFFFFu) + (mid2 & 0xFFFFFFFFu);
  return a1 * b1 + (mid1 >> 32) + (mid2 >> 32) + (mid >> 32);
}
#endif

// g * cp / 2**127, rounded to odd.
inline std::uint64_t round_to_odd(const Scale& g, std::uint64_t cp) {
  const std::uint64_t x1 = high_product(g.low, cp);
  const std::uint64_t y0 = g.high * cp;
  const std::uint64_t y1 = high_product(g.high, cp);
  const std::uint64_t z = (y0 >> 1) + x1;
  const std::uint64_t vbp = y1 + (z >> 63);
  constexpr std::uint64_t kMask63 = (std::uint64_t{1} << 63) - 1;
  return vbp | (((z & kMask63) + kMask63) >> 63);
}

struct Decimal {
  std::uint64_t digits;  // no trailing zero, unless the value is 0
  int exponent;          // value = digits * 10**exponent
};

// c * 2**q, a positive normal double, as its shortest digits.
inline Decimal to_decimal(int q, std::uint64_t c) {
  constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  const std::uint64_t out = c & 1;
  const std::uint64_t cb = c << 2, cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kHidden || q == -1074) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;  // the interval below a power of two is half as wide
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const Scale& g = kScales[static_cast<std::size_t>(k - kMinK)];
  const std::uint64_t vb = round_to_odd(g, cb << h), vbl = round_to_odd(g, cbl << h),
                      vbr = round_to_odd(g, cbr << h);
  const std::uint64_t s = vb >> 2;
  std::uint64_t d;
  int e = k;
  bool found = false;
  if (s >= 100) {
    // One digit fewer, where exactly one such candidate is inside.
    const std::uint64_t sp10 = s / 10 * 10, tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2, wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) {
      d = upin ? sp10 : tp10;
      found = true;
    }
  }
  if (!found) {
    const std::uint64_t t = s + 1;
    const bool uin = vbl + out <= s << 2, win = (t << 2) + out <= vbr;
    if (uin != win) {
      d = uin ? s : t;
    } else {
      // Both or neither: the nearer, an even one on a tie.
      const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
      d = cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t;
    }
  }
  while (d % 10 == 0) {
    d /= 10;
    ++e;
  }
  return {d, e};
}

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr std::array<std::uint64_t, 20> kPowers10 = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The number of decimal digits of d > 0: from its bit length, then one
// comparison.
inline int digit_count(std::uint64_t d) {
  const int guess = ((64 - std::countl_zero(d)) * 1233) >> 12;  // floor(log10(2**bits))
  return guess + (d >= kPowers10[static_cast<std::size_t>(guess)] ? 1 : 0);
}

// Exactly eight digits of v < 10**8 at p[0..8), in pairs worked out apart.
inline void put8(char* p, std::uint32_t v) {
  const std::uint32_t high = v / 10000, low = v % 10000;
  std::memcpy(p, kPairs + high / 100 * 2, 2);
  std::memcpy(p + 2, kPairs + high % 100 * 2, 2);
  std::memcpy(p + 4, kPairs + low / 100 * 2, 2);
  std::memcpy(p + 6, kPairs + low % 100 * 2, 2);
}

// The `n` digits of `d` at o[0..n): eight at a time from the right.
inline void put_digits(char* o, std::uint64_t d, int n) {
  char* p = o + n;
  while (n > 8) {
    p -= 8;
    put8(p, static_cast<std::uint32_t>(d % 100000000));
    d /= 100000000;
    n -= 8;
  }
  auto v = static_cast<std::uint32_t>(d);
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + v % 100 * 2, 2);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + v * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
}

}  // namespace detail

// Writes float.__repr__ of a finite x at `o` (room for 32 bytes) and
// returns the end: the shortest digits, positional for 1e-4 <= |x| < 1e16
// (".0" when there is no fraction), else d.ddde+XX with at least two
// exponent digits.
inline char* repr(char* o, double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) {
    if (fraction == 0) {
      if (bits >> 63) *o++ = '-';
      std::memcpy(o, "0.0", 3);
      return o + 3;
    }
    // Subnormals are rare: the library's own digits, in the same forms.
    return std::to_chars(o, o + 32, x, std::chars_format::scientific).ptr;
  }
  if (bits >> 63) *o++ = '-';
  const std::uint64_t c = fraction | (std::uint64_t{1} << 52);
  const int q = biased - 1075;
  detail::Decimal dec;
  if (q < 0 && q > -53 && (c & ((std::uint64_t{1} << -q) - 1)) == 0) {
    dec = {c >> -q, 0};  // an integer below 2**53: its digits as they are
    while (dec.digits % 10 == 0) {
      dec.digits /= 10;
      ++dec.exponent;
    }
  } else {
    dec = detail::to_decimal(q, c);
  }
  const int n = detail::digit_count(dec.digits);
  const int point = n + dec.exponent;  // value = 0.digits * 10**point
  if (point >= -3 && point <= 16) {
    if (point <= 0) {
      // 0.000ddd
      std::memcpy(o, "0.000", 2 + static_cast<std::size_t>(-point));
      o += 2 - point;
      detail::put_digits(o, dec.digits, n);
      return o + n;
    }
    if (point < n) {
      // ddd.ddd
      detail::put_digits(o + 1, dec.digits, n);
      std::memmove(o, o + 1, static_cast<std::size_t>(point));
      o[point] = '.';
      return o + n + 1;
    }
    // ddd000.0
    detail::put_digits(o, dec.digits, n);
    o += n;
    std::memset(o, '0', static_cast<std::size_t>(point - n));
    o += point - n;
    std::memcpy(o, ".0", 2);
    return o + 2;
  }
  // d.ddde+XX
  detail::put_digits(o + 1, dec.digits, n);
  o[0] = o[1];
  if (n > 1) {
    o[1] = '.';
    o += n + 1;
  } else {
    o += 1;
  }
  int exp10 = point - 1;
  *o++ = 'e';
  *o++ = exp10 < 0 ? '-' : '+';
  if (exp10 < 0) exp10 = -exp10;
  if (exp10 >= 100) {
    *o++ = static_cast<char>('0' + exp10 / 100);
    exp10 %= 100;
  }
  std::memcpy(o, detail::kPairs + exp10 * 2, 2);
  return o + 2;
}

}  // namespace shortest_double
