// Checks the JSON reader and writer of today's json.cpp against an earlier one on many doubles and
// number texts, byte for byte: the written text of each double, and the kind, bits or refusal
// (message, line, column) of each text read. Accepted doubles are also checked against the C
// library's strtod, which rounds correctly on its own. Then times both sides on typical numbers.
// Built and run by number_compare.sh; prints counts and figures, exits 1 on any difference.
//   number_compare [millions-of-random-cases]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "number_compare.h"

namespace {

constexpr int KIND_DOUBLE = 4;  // ivra::json::Value::Kind::Double

std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// splitmix64: deterministic, so a difference found once is found again.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  char digit() { return static_cast<char>('0' + below(10)); }
  char nonzero_digit() { return static_cast<char>('1' + below(9)); }
};

struct Tally {
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  std::uint64_t refused = 0;
  std::uint64_t strtod_checks = 0;
  std::uint64_t differences = 0;
};

void report(Tally& t, const char* what, std::string_view input, const std::string& old_side,
            const std::string& new_side) {
  if (++t.differences <= 20) {
    std::printf("DIFFERENCE (%s) for %.*s\n  old: %s\n  new: %s\n", what,
                static_cast<int>(input.size() > 200 ? 200 : input.size()), input.data(), old_side.c_str(),
                new_side.c_str());
  }
}

std::string describe(const Reading& r) {
  if (!r.error.empty()) return r.error;
  char buf[64];
  std::snprintf(buf, sizeof buf, "kind %d bits %016llx", r.kind, static_cast<unsigned long long>(r.bits));
  return buf;
}

// Reads `text` on both sides (as it is, and sometimes inside an array on a second line, which
// moves the columns of refusals) and compares; accepted doubles also against strtod.
void check_read(const std::string& text, Tally& t, bool wrap) {
  ++t.reads;
  const Reading a = old_impl::read(text);
  const Reading b = new_impl::read(text);
  if (!(a == b)) report(t, "read", text, describe(a), describe(b));
  if (!b.error.empty()) ++t.refused;
  if (b.kind == KIND_DOUBLE || b.error.rfind("number out of range", 0) == 0) {
    ++t.strtod_checks;
    const double s = std::strtod(text.c_str(), nullptr);
    const bool agrees = std::isinf(s) ? !b.error.empty() : (b.error.empty() && b.bits == bits_of(s));
    if (!agrees) {
      Reading c;
      c.kind = KIND_DOUBLE;
      c.bits = bits_of(s);
      report(t, "strtod", text, describe(c), describe(b));
    }
  }
  if (wrap) {
    ++t.reads;
    const std::string wrapped = "[0,\n  " + text + " ]";
    const Reading wa = old_impl::read(wrapped);
    const Reading wb = new_impl::read(wrapped);
    if (!(wa == wb)) report(t, "read in array", wrapped, describe(wa), describe(wb));
  }
}

// Writes `d` on both sides and compares; the text is then read back on both sides, and must give
// `d` again.
void check_write(double d, Tally& t) {
  ++t.writes;
  const std::string a = old_impl::write(d);
  const std::string b = new_impl::write(d);
  if (a != b) {
    char in[40];
    std::snprintf(in, sizeof in, "%016llx", static_cast<unsigned long long>(bits_of(d)));
    report(t, "write", in, a, b);
  }
  if (!std::isfinite(d)) return;
  check_read(b, t, false);
  const Reading back = new_impl::read(b);
  if (back.kind != KIND_DOUBLE || back.bits != bits_of(d)) report(t, "round trip", b, a, describe(back));
}

void check_both_signs(double d, Tally& t) {
  check_write(d, t);
  check_write(-d, t);
}

// A number text for the value 0.D * 10^(x + 1), that is D[0].D[1...] * 10^x, in one of several
// spellings: scientific, the point moved, leading zeros after "0.", or plain without exponent.
std::string spell(Rng& rng, bool negative, const std::string& digits, long long x) {
  std::string out = negative ? "-" : "";
  const auto exponent = [&](long long e, bool may_omit) {
    if (may_omit && e == 0 && rng.below(2) == 0) return;
    out += rng.below(2) == 0 ? 'e' : 'E';
    if (e < 0) {
      out += '-';
    } else if (rng.below(3) == 0) {
      out += '+';
    }
    if (rng.below(16) == 0) out.append(static_cast<std::size_t>(rng.between(1, 30)), '0');
    out += std::to_string(e < 0 ? -e : e);
  };
  const long long len = static_cast<long long>(digits.size());
  switch (rng.below(4)) {
    case 0:  // D.DDDe±X
      out += digits[0];
      if (len > 1) {
        out += '.';
        out.append(digits, 1);
      }
      exponent(x, false);
      break;
    case 1: {  // DDD.DDe±X, the point after k digits
      const long long k = rng.between(1, static_cast<int>(len));
      out.append(digits, 0, static_cast<std::size_t>(k));
      if (k < len) {
        out += '.';
        out.append(digits, static_cast<std::size_t>(k));
      }
      exponent(x - (k - 1), true);
      break;
    }
    case 2: {  // 0.000DDDe±X
      const int zeros = rng.below(8) == 0 ? rng.between(0, 400) : rng.between(0, 5);
      out += "0.";
      out.append(static_cast<std::size_t>(zeros), '0');
      out += digits;
      exponent(x + 1 + zeros, true);
      break;
    }
    default:  // plain, when the point lands near the digits
      if (x >= 0 && x < len - 1 && x < 400) {
        out.append(digits, 0, static_cast<std::size_t>(x + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(x + 1));
      } else if (x >= 0 && x < 400) {
        out += digits;
        out.append(static_cast<std::size_t>(x + 1 - len), '0');
        if (rng.below(2) == 0) out += ".0";
      } else if (x < 0 && x > -400) {
        out += "0.";
        out.append(static_cast<std::size_t>(-x - 1), '0');
        out += digits;
      } else {
        out += digits[0];
        if (len > 1) {
          out += '.';
          out.append(digits, 1);
        }
        exponent(x, false);
      }
  }
  return out;
}

// The exact decimal digits of a long double (which holds every double midpoint exactly): the
// first digit nonzero, trailing zeros dropped; `x` gets the power of ten of the first digit.
std::string exact_digits(long double v, long long& x) {
  static char buf[1024];
  std::snprintf(buf, sizeof buf, "%.*Le", 800, v);
  std::string digits;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  x = std::strtoll(p + 1, nullptr, 10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// Texts around the midpoint `mid` of two neighbouring doubles: exactly on it, just above (a
// trailing 1 far out), and cut short below it at several lengths.
void check_around(long double mid, Rng& rng, Tally& t) {
  long long x = 0;
  const std::string digits = exact_digits(mid, x);
  const bool negative = rng.below(2) == 0;
  check_read(spell(rng, negative, digits, x), t, rng.below(8) == 0);
  check_read(spell(rng, negative, digits + std::string(static_cast<std::size_t>(rng.between(1, 40)), '0') + "1", x), t,
             false);
  for (const std::size_t keep : {16, 17, 18, 19, 20, 24, 40}) {
    if (keep >= digits.size()) break;
    std::string cut = digits.substr(0, keep);
    while (cut.size() > 1 && cut.back() == '0') cut.pop_back();
    check_read(spell(rng, negative, cut, x), t, false);
  }
}

long double midpoint_above(double d) {
  const double up = std::nextafter(d, std::numeric_limits<double>::infinity());
  if (std::isinf(up)) return static_cast<long double>(d) + std::ldexp(1.0L, 970);
  return (static_cast<long double>(d) + static_cast<long double>(up)) / 2;
}

void doubles(Rng& rng, Tally& t, long long random_count) {
  for (long long i = 0; i < random_count; ++i) check_write(from_bits(rng.next()), t);
  check_both_signs(0.0, t);
  for (int k = -1074; k <= 1023; ++k) {
    const double p = std::ldexp(1.0, k);
    for (double d = p, j = 0; j < 3; ++j) d = std::nextafter(d, 0.0), check_both_signs(d, t);
    for (double d = p, j = 0; j < 3; ++j) check_both_signs(d, t), d = std::nextafter(d, 2 * p);
  }
  for (int k = -330; k <= 310; ++k) {
    const double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    if (p == 0 || std::isinf(p)) continue;
    double d = p;
    for (int j = 0; j < 5; ++j) d = std::nextafter(d, 0.0);
    for (int j = 0; j < 11; ++j) check_both_signs(d, t), d = std::nextafter(d, 1e308 * 10);
  }
  for (std::uint64_t b = 1; b <= 200000; ++b) {
    check_both_signs(from_bits(b), t);                          // smallest subnormals
    check_both_signs(from_bits(0x0010000000000000ULL - b), t);  // largest subnormals
    check_both_signs(from_bits(0x0010000000000000ULL + b), t);  // smallest normals
    check_both_signs(from_bits(0x7FF0000000000000ULL - b), t);  // up to DBL_MAX
  }
  for (long long i = 0; i < random_count / 8; ++i) {
    check_write(from_bits(rng.next() & 0x800FFFFFFFFFFFFFULL), t);  // random subnormals
  }
  for (long long k = -2000; k <= 2000; ++k) {
    check_both_signs(9007199254740992.0 + static_cast<double>(k), t);  // around 2^53
  }
  for (long long i = 0; i < random_count / 4; ++i) {
    check_write(static_cast<double>(rng.next() >> rng.below(64)), t);  // integers
  }
  // Short decimals around the switch between plain and exponent form (1e-5, 1e16).
  for (long long i = 0; i < random_count / 2; ++i) {
    std::string text(1, rng.nonzero_digit());
    const int len = rng.between(1, 17);
    for (int j = 1; j < len; ++j) text += rng.digit();
    text += "e" + std::to_string(rng.between(-30, 30));
    check_write(std::strtod(text.c_str(), nullptr), t);
  }
}

void texts(Rng& rng, Tally& t, long long random_count) {
  // Random digits, any length up to a few hundred, any exponent near and past the range.
  for (long long i = 0; i < random_count; ++i) {
    const int len = rng.below(4) == 0 ? rng.between(20, 800) : rng.between(1, 25);
    std::string digits(1, rng.nonzero_digit());
    for (int j = 1; j < len; ++j) digits += rng.below(4) == 0 ? '0' : rng.digit();
    const long long x = rng.below(4) == 0 ? rng.between(-345, 330) : rng.between(-30, 30);
    check_read(spell(rng, rng.below(2) == 0, digits, x), t, rng.below(16) == 0);
  }
  // Midpoints between random neighbouring doubles, and at the ends of the range.
  for (long long i = 0; i < random_count / 10; ++i) {
    const double d = from_bits(rng.next() & 0x7FFFFFFFFFFFFFFFULL);
    if (std::isfinite(d)) check_around(midpoint_above(d), rng, t);
  }
  for (int k = -1074; k <= 1023; ++k) {
    const double p = std::ldexp(1.0, k);
    check_around(midpoint_above(p), rng, t);
    check_around(midpoint_above(std::nextafter(p, 0.0)), rng, t);
  }
  for (std::uint64_t b = 0; b < 2000; ++b) {
    check_around(midpoint_above(from_bits(b)), rng, t);                          // from 0 up
    check_around(midpoint_above(from_bits(0x7FEFFFFFFFFFFFFFULL - b)), rng, t);  // to DBL_MAX
  }
  // Exponents past every limit, on zero and non-zero digits.
  static const char* const fixed[] = {"1e308",
                                      "1e309",
                                      "-1e309",
                                      "1e-323",
                                      "1e-324",
                                      "3e-324",
                                      "2.4703282292062327e-324",
                                      "2.4703282292062328e-324",
                                      "1.7976931348623157e308",
                                      "1.7976931348623158e308",
                                      "1.7976931348623159e308",
                                      "0e999999999999999999999",
                                      "-0.0e-999999999999999999999",
                                      "0.0000000000000000000000000000000000000000e400",
                                      "1e-999999999999999999999",
                                      "-1e999999999999999999999",
                                      "1E+0000000000000000000000000000308",
                                      "1E+0000000000000000000000000000309",
                                      "0.1e310",
                                      "0.1e309",
                                      "10e307",
                                      "100e307",
                                      "0.00001e-319",
                                      "123456789e-332",
                                      "1e-0",
                                      "-0",
                                      "-0.0",
                                      "0.0",
                                      "0e0",
                                      "-0e-0",
                                      "18446744073709551616",
                                      "-9223372036854775809",
                                      "9007199254740993.0",
                                      "9007199254740993",
                                      "1e23",
                                      "8.98846567431158e307",
                                      "4.9406564584124654e-324",
                                      "2.2250738585072011e-308",
                                      "2.2250738585072012e-308",
                                      "1.7976931348623157e+308",
                                      "1.7976931348623158079e308",
                                      "1.797693134862315807937289714053e308",
                                      "179769313486231580793728971405301e276"};
  for (const char* f : fixed) check_read(f, t, true);
  for (int e = -400; e <= 400; ++e) {
    for (const char* m : {"1", "9", "4.9", "2.47", "2.48", "1.8", "1.79", "0.1", "0.0"}) {
      check_read(std::string(m) + "e" + std::to_string(e), t, true);
      check_read("-" + std::string(m) + "e" + std::to_string(e), t, false);
    }
  }
  // Short strings of number characters: the syntax refusals and their columns.
  static const char alphabet[] = "0123456789.-+eE";
  for (long long i = 0; i < random_count / 4; ++i) {
    std::string s;
    const int len = rng.between(1, 12);
    for (int j = 0; j < len; ++j) s += alphabet[rng.below(sizeof alphabet - 1)];
    check_read(s, t, rng.below(4) == 0);
  }
}

// Typical doubles: measurements with a few digits, and random bit patterns.
void timing(Rng& rng) {
  std::vector<double> values;
  std::vector<std::string> texts;
  for (int i = 0; i < 500000; ++i) {
    const double d = i % 2 == 0 ? static_cast<double>(rng.next() % 10000000) / 1000.0
                                : from_bits(rng.next() & 0x7FEFFFFFFFFFFFFFULL);
    values.push_back(d);
    texts.push_back(new_impl::write(d));
  }
  std::uint64_t sum_old = 0;
  std::uint64_t sum_new = 0;
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    best[0] = std::min(best[0], old_impl::time_writes(values, 1, sum_old));
    best[1] = std::min(best[1], new_impl::time_writes(values, 1, sum_new));
    best[2] = std::min(best[2], old_impl::time_reads(texts, 1, sum_old));
    best[3] = std::min(best[3], new_impl::time_reads(texts, 1, sum_new));
  }
  const double n = static_cast<double>(values.size());
  std::printf("write_double: old %.1f ns, new %.1f ns per value (best of 5, %zu values)\n", best[0] / n * 1e9,
              best[1] / n * 1e9, values.size());
  std::printf("parse:        old %.1f ns, new %.1f ns per number text\n", best[2] / n * 1e9, best[3] / n * 1e9);
  if (sum_old != sum_new) std::printf("DIFFERENCE in the timing checksums\n");
}

}  // namespace

int main(int argc, char** argv) {
  const long long millions = argc > 1 ? std::atoll(argv[1]) : 8;
  Rng rng{0x1D0C0FFEEULL};
  Tally t;
  doubles(rng, t, millions * 1000000);
  texts(rng, t, millions * 1000000);
  std::printf("doubles written: %llu; texts read: %llu (%llu refused); checked against strtod: %llu\n",
              static_cast<unsigned long long>(t.writes), static_cast<unsigned long long>(t.reads),
              static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.strtod_checks));
  std::printf("differences: %llu\n", static_cast<unsigned long long>(t.differences));
  timing(rng);
  return t.differences == 0 ? 0 : 1;
}
