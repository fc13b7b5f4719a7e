/*
 * Turns a URL host and port into socket addresses ready for connect(), and converts such addresses
 * back to the 16-byte form used for comparing them. An IP host is answered on the spot without the
 * resolver. A name goes to getaddrinfo on a detached thread, which publishes its list under a
 * mutex while the caller waits on a condition variable, with or without a deadline.
 */
#include "http/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velquoran {

namespace {

// Owned jointly by the waiting caller and the resolver thread, so it lives until the later of the
// two lets go. `done` and `addresses` are touched only with `mutex` held.
struct LookupResult {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::vector<SocketAddress> addresses;
};

// One trailing dot is dropped first, so "a.invalid." matches, while "notinvalid" does not because
// the suffix includes its dot.
bool is_reserved_invalid_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name == "invalid" || name.ends_with(".invalid");
}

// The host must be an IP address, since the optional bytes are dereferenced unchecked. An IPv4
// address occupies the last four of the 16 bytes. Address bytes are already in network order; only
// the port needs htons.
SocketAddress socket_address_of(const UrlHost& host, std::uint16_t port) {
  SocketAddress address;
  const IpAddressBytes bytes = *ip_address_bytes(host);
  if (host.kind == UrlHostKind::kIpv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, bytes.data() + 12, 4);
    std::memcpy(&address.storage, &in, sizeof in);
    address.length = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, bytes.data(), 16);
    std::memcpy(&address.storage, &in6, sizeof in6);
    address.length = sizeof in6;
  }
  return address;
}

}  // namespace

IpAddressBytes address_bytes(const SocketAddress& address) {
  IpAddressBytes bytes{};
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &in->sin_addr, 4);
  } else if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
  }
  return bytes;
}

// The system resolver cannot be interrupted, so it runs on a thread of its own that the call
// leaves behind when the deadline passes first; the thread only touches the shared result.
std::expected<std::vector<SocketAddress>, LookupFailure> look_up_host(const UrlHost& host,
                                                                      std::uint16_t port,
                                                                      const Deadline& deadline) {
  if (host.kind != UrlHostKind::kDomain) return std::vector{socket_address_of(host, port)};
  if (is_reserved_invalid_name(host.domain)) return std::unexpected(LookupFailure::kNotFound);

  auto result = std::make_shared<LookupResult>();
  // The name is captured by copy because the thread may outlive the caller's `host`.
  std::thread([result, name = host.domain, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<SocketAddress> addresses;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
      }
      ::freeaddrinfo(found);
    }
    // Taken only after the resolver has returned, so a slow lookup never holds the mutex the
    // caller needs to wake at its deadline.
    const std::lock_guard lock(result->mutex);
    result->addresses = std::move(addresses);
    result->done = true;
    result->finished.notify_all();
  }).detach();

  std::unique_lock lock(result->mutex);
  if (deadline) {
    // The predicate covers a thread that finished before the wait began, as well as spurious
    // wake-ups.
    if (!result->finished.wait_until(lock, *deadline, [&] { return result->done; })) {
      return std::unexpected(LookupFailure::kTimedOut);
    }
  } else {
    result->finished.wait(lock, [&] { return result->done; });
  }
  // A resolver error and a list without usable entries both end here.
  if (result->addresses.empty()) return std::unexpected(LookupFailure::kNotFound);
  return std::move(result->addresses);
}

}  // namespace velquoran
