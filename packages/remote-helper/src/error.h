// The failure of an operation in the program's own terms, and Result<T>: a T or that failure.
// Handlers return these; the protocol edge (jsonrpc) and the command line (main) each show them
// in their own form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "expected.h"
#include "os.h"

namespace ivra {

// An operating-system call that failed on a path (or on a name such as a sysctl's).
struct OsCallFailure {
  std::string op;
  std::string path;  // display text
  OsError error;
};

class Error {
 public:
  enum class Kind {
    refused,  // the request asks for what the helper will not do (a bad parameter)
    failed,   // the host could not do it
  };

  // A refusal: `reason` says what was wrong with the request.
  static Error refusal(std::string reason) { return Error(Kind::refused, std::move(reason), std::nullopt); }
  // A failure on the host that no one OS call names.
  static Error failure(std::string message) { return Error(Kind::failed, std::move(message), std::nullopt); }
  // The OS call `op` failed on `path` (display text): "{op} {path}: {os text}".
  static Error os_call(std::string_view op, std::string_view path, const OsError& error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The failed call, for failures that are one.
  const std::optional<OsCallFailure>& call() const { return call_; }

 private:
  Error(Kind kind, std::string message, std::optional<OsCallFailure> call)
      : kind_(kind), message_(std::move(message)), call_(std::move(call)) {}

  Kind kind_;
  std::string message_;
  std::optional<OsCallFailure> call_;
};

template <typename T>
using Result = Expected<T, Error>;

using Status = Result<void>;

}  // namespace ivra

#define IVRA_CONCAT_INNER_(a, b) a##b
#define IVRA_CONCAT_(a, b) IVRA_CONCAT_INNER_(a, b)

// Returns the error of `expr` (any Expected) from the enclosing function.
#define IVRA_RETURN_IF_ERROR(expr)                      \
  if (auto ivra_status_ = (expr); !ivra_status_.ok()) { \
    return std::move(ivra_status_).error();             \
  } else                                                \
    (void)0

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define IVRA_ASSIGN_OR_RETURN(lhs, expr) IVRA_ASSIGN_OR_RETURN_IMPL_(IVRA_CONCAT_(ivra_result_, __LINE__), lhs, expr)
#define IVRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
