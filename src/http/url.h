#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

// Absolute "http" URLs, read and written the way web browsers do (the WHATWG URL rules for
// special schemes), since the host and port reach the URL as raw user text. A host holding
// non-ASCII characters is mapped to its ASCII form ("xn--" labels) by UTS #46 processing.

enum class UrlHostKind { kDomain, kIpv4, kIpv6 };

struct UrlHost {
  UrlHostKind kind = UrlHostKind::kDomain;
  std::string domain;                   // kDomain: ASCII, lower case
  std::uint32_t ipv4 = 0;               // kIpv4
  std::array<std::uint16_t, 8> ipv6{};  // kIpv6, most significant piece first

  friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

struct HttpUrl {
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  UrlHost host;
  std::optional<std::uint16_t> port;  // absent when not given or when it is 80
  std::vector<std::string> path;      // percent-encoded segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

inline constexpr std::uint16_t HTTP_DEFAULT_PORT = 80;

// Parses `input` as an http URL, relative to `base` when one is given. Any other scheme fails.
// The error is a short reason, meant for tests; callers report their own text.
std::expected<HttpUrl, std::string> parse_http_url(std::string_view input,
                                                   const HttpUrl* base = nullptr);

// The standard serialisation, user information and fragment included.
std::string serialize_url(const HttpUrl& url);

// The serialisation without user information, for messages: credentials never reach a
// terminal or a log through an error text.
std::string display_url(const HttpUrl& url);

// "/path?query", the request target sent to the server itself.
std::string origin_form(const HttpUrl& url);

// The URL without user information and fragment, the request target sent to a proxy.
std::string absolute_form(const HttpUrl& url);

// The host as written in a URL ("[...]" around an IPv6 address).
std::string serialize_host(const UrlHost& host);

// The value of the "host" header: the host, then ":" and the port unless it is the default.
std::string host_and_port(const HttpUrl& url);

std::uint16_t effective_port(const HttpUrl& url);

// Decodes %XX escapes; anything else, a lone "%" included, stays as it is.
std::string percent_decode(std::string_view text);

// An IP host as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form so that one comparison
// serves both families; nothing for a domain.
using IpAddressBytes = std::array<std::uint8_t, 16>;
std::optional<IpAddressBytes> ip_address_bytes(const UrlHost& host);

// An IP address written on its own ("10.0.0.1", "::1", "[::1]"), read the way a URL host is;
// nothing when the text is no address.
std::optional<UrlHost> parse_ip_address(std::string_view text);

}  // namespace velquoran
