// The greeting: what this host and build are, and where the host can be reached.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace ivra {

// The text of an IPv6 address (16 bytes) in the canonical form of RFC 5952.
std::string ipv6_text(const unsigned char (&bytes)[16]);

// The texts in their order, each only where it first occurs.
json::Array first_occurrences(std::vector<std::string> texts);

// hello: version, platform, capabilities ("shim" when `shim_installed`), host name and
// addresses. Never fails.
json::Value hello(bool shim_installed);

}  // namespace ivra
