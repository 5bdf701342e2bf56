// RpcError, the one failure type of every operation, and Result<T>: a T or an RpcError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "expected.h"
#include "json.h"

namespace ivra {

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // only io failures carry data

  // "[{code}] {message}", for diagnostics on standard error; data is never shown.
  std::string text() const;
};

template <typename T>
using Result = Expected<T, RpcError>;

using Status = Result<void>;

}  // namespace ivra

#define IVRA_CONCAT_INNER_(a, b) a##b
#define IVRA_CONCAT_(a, b) IVRA_CONCAT_INNER_(a, b)

// Returns the error of `expr` (any Expected) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                   \
  if (auto ivra_status_ = (expr); !ivra_status_.ok()) {         \
    return std::move(ivra_status_).error();                     \
  } else                                                        \
    (void)0

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(IVRA_CONCAT_(ivra_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
