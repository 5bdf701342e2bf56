// The greeting: what this host and build are, and where the host can be reached.
#pragma once

#include <string>

#include "json.h"

namespace ivra {

// The host name from gethostname, or "unknown" when it is empty, unreadable or not UTF-8.
std::string read_hostname();

// The text of an IPv6 address (16 bytes) in the canonical form of RFC 5952.
std::string ipv6_text(const unsigned char (&bytes)[16]);

// hello: version, platform, capabilities, host name and addresses. Never fails.
json::Value hello();

}  // namespace ivra
