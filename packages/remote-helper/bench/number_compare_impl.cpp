// One side of number_compare: the JSON module whose json.cpp is named by IVRA_JSON_CPP, behind a
// few plain functions in the namespace IMPL_NS. number_compare.sh builds this file twice, once
// over an earlier json.cpp (its namespace renamed with -Divra=ivra_old) and once over today's.
#include IVRA_JSON_CPP

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "number_compare.h"

namespace IMPL_NS {

Reading read(std::string_view text) {
  const auto parsed = ivra::json::parse(text);
  Reading r;
  if (!parsed.ok()) {
    r.error = parsed.error().text();
    return r;
  }
  const ivra::json::Value& v = parsed.value();
  r.kind = static_cast<int>(v.kind());
  if (v.is_double()) {
    const double d = v.as_double();
    std::memcpy(&r.bits, &d, sizeof d);
  } else if (v.is_u64()) {
    r.bits = v.as_u64();
  } else if (v.is_i64()) {
    r.bits = static_cast<std::uint64_t>(v.as_i64());
  }
  return r;
}

std::string write(double d) {
  std::string out;
  ivra::json::write_double(d, out);
  return out;
}

double time_reads(const std::vector<std::string>& texts, int rounds, std::uint64_t& checksum) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (const std::string& t : texts) {
      const auto parsed = ivra::json::parse(t);
      if (parsed.ok() && parsed.value().is_double()) {
        const double d = parsed.value().as_double();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof d);
        checksum += bits;
      }
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_writes(const std::vector<double>& values, int rounds, std::uint64_t& checksum) {
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (const double d : values) {
      out.clear();
      ivra::json::write_double(d, out);
      checksum += out.size() + static_cast<unsigned char>(out.back());
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace IMPL_NS
