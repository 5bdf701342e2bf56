/*
 * Builds the error for a failed OS call, keeping its parts both as message text and as fields.
 */
#include "error.h"

namespace ivra {

Error Error::os_call(std::string_view op, std::string_view path, const OsError& error) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += error.text();
  return Error(Kind::failed, std::move(message), OsCallFailure{std::string(op), std::string(path), error});
}

}  // namespace ivra
