// The greeting: what this host and build are, and where the host can be reached.
#pragma once

#include <string>

#include "host.h"
#include "json_value.h"

namespace ivra {

// The text of an IPv6 address (16 bytes) in the canonical form of RFC 5952.
std::string ipv6_text(const unsigned char (&bytes)[16]);

// The addresses to reach the host at, from the host's addresses `list`, in its order, without
// repeats; none when they could not be listed, but std::bad_alloc when that ran out of memory.
json::Array interface_addresses(const Expected<std::vector<HostAddress>, OsError>& list);

// Keeps each of the strings `texts` only where it first occurs, in their order.
void drop_repeats(json::Array& texts);

// hello: version, platform, capabilities ("shim" when `shim_installed`), host name and
// addresses. Never fails.
json::Value hello(bool shim_installed);

}  // namespace ivra
