#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "common/deadline.h"
#include "http/url.h"

namespace velquoran {

// The addresses a URL host stands for, as the system resolver gives them.

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

IpAddressBytes address_bytes(const SocketAddress& address);

enum class LookupFailure {
  kTimedOut,  // the deadline passed first
  kNotFound,  // the name has no address
};

// An IP host at once; a name through the resolver, waited for until the deadline. Names under
// "invalid", which are reserved never to resolve, are not asked for.
std::expected<std::vector<SocketAddress>, LookupFailure> look_up_host(const UrlHost& host,
                                                                      std::uint16_t port,
                                                                      const Deadline& deadline);

}  // namespace velquoran
