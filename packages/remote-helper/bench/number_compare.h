// The interface each side of number_compare offers (see number_compare_impl.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the reader made of a text: the refusal's text, or the value's kind and bits.
struct Reading {
  std::string error;       // "{message} at line L column C"; empty when read
  int kind = -1;           // ivra::json::Value::Kind
  std::uint64_t bits = 0;  // a double's bits, or the integer
  bool operator==(const Reading&) const = default;
};

#define IVRA_NUMBER_COMPARE_SIDE(ns)                                                             \
  namespace ns {                                                                                 \
  /* parse(text), described. */                                                                  \
  Reading read(std::string_view text);                                                           \
  /* write_double(d). */                                                                         \
  std::string write(double d);                                                                   \
  /* Seconds to parse every text `rounds` times; double bits are summed into `checksum`. */      \
  double time_reads(const std::vector<std::string>& texts, int rounds, std::uint64_t& checksum); \
  /* Seconds to write every value `rounds` times. */                                             \
  double time_writes(const std::vector<double>& values, int rounds, std::uint64_t& checksum);    \
  }

IVRA_NUMBER_COMPARE_SIDE(old_impl)
IVRA_NUMBER_COMPARE_SIDE(new_impl)
