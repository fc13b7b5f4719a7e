#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"

namespace velquoran {

// The proxy environment that applies to plain-HTTP requests, read once per call.
struct ProxySettings {
  std::optional<std::string> proxy;     // HTTP_PROXY / http_proxy, else ALL_PROXY / all_proxy
  std::optional<std::string> no_proxy;  // NO_PROXY / no_proxy
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Empty values count as unset. HTTP_PROXY is passed over when REQUEST_METHOD is set: under CGI
// that variable comes from the client's "Proxy:" request header.
ProxySettings read_proxy_settings(const EnvironmentLookup& lookup);

struct HttpProxy {
  UrlHost host;
  std::uint16_t port = HTTP_DEFAULT_PORT;
  std::optional<std::string> authorization;  // "Basic ..." when the proxy URL has credentials
};

// The proxy a request to `destination` goes through, or nothing for a direct connection.
// A loopback destination is always direct, whatever the environment says: the Local API key
// must not travel in clear to a proxy. (A name is judged here by its spelling only; what it
// resolves to is the caller's to check.) The error (a reason for tests) means the proxy that
// applies cannot be used: its address does not parse or its scheme is not http.
std::expected<std::optional<HttpProxy>, std::string> select_proxy(const HttpUrl& destination,
                                                                  const ProxySettings& settings);

// A destination on this machine: the name localhost, a loopback address, or the unspecified
// address (0.0.0.0, ::), which a connection takes for this machine too.
bool is_loopback_host(const UrlHost& host);
bool is_local_address(const IpAddressBytes& address);

// NO_PROXY: comma-separated host names (matching the name and its subdomains, a leading dot
// allowed), IP addresses, CIDR blocks, or "*" for everything.
bool no_proxy_matches(std::string_view no_proxy, const UrlHost& host);

}  // namespace velquoran
