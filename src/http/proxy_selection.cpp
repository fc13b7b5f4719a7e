/*
 * Decides whether a request goes straight to its destination or through a proxy, from settings
 * read out of the environment. read_proxy_settings picks the first non-empty variable, and
 * select_proxy weighs the result against a destination: loopback hosts and those matched by the
 * exclusion list go direct, otherwise the proxy URL is parsed and its credentials become a Basic
 * authorization value. Addresses are compared as 16 bytes with IPv4 in mapped form, so one prefix
 * test serves both families.
 */
#include "http/proxy_selection.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/ascii.h"

namespace velquoran {

namespace {

// A variable set to nothing counts as unset, which lets the next name in the order be tried.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool prefix_equal(const IpAddressBytes& a, const IpAddressBytes& b, unsigned prefix_bits) {
  for (unsigned i = 0; i < 16 && prefix_bits > 0; ++i) {
    const unsigned bits = prefix_bits >= 8 ? 8 : prefix_bits;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix_bits -= bits;
  }
  return true;
}

// An address entry of NO_PROXY ("10.0.0.1", "::1", "[::1]", "10.0.0.0/8", "fd00::/8") as
// mapped bytes and a prefix length; nothing for an entry that is a host name.
std::optional<std::pair<IpAddressBytes, unsigned>> parse_address_entry(std::string_view entry) {
  std::optional<unsigned> prefix;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits keeps the value below 1000, so it cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    prefix = value;
    entry = entry.substr(0, slash);
  }
  const auto address = parse_ip_address(entry);
  if (!address) return std::nullopt;
  const bool v4 = address->kind == UrlHostKind::kIpv4;
  if (prefix && *prefix > (v4 ? 32u : 128u)) return std::nullopt;
  // An IPv4 prefix is counted past the 96 mapped bits: /8 becomes 104, and no prefix becomes 128,
  // an exact match.
  const unsigned bits = v4 ? 96 + prefix.value_or(32) : prefix.value_or(128);
  return std::pair{*ip_address_bytes(*address), bits};
}

// Both "example.com" and ".example.com" match example.com and api.example.com, but not
// badexample.com, because a dot must stand before the suffix. The comparison is case-sensitive;
// the caller lowercases the entry.
bool domain_matches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit digits: "Man" gives "TWFu". A rest of two
// bytes gives three digits and one "=" ("Ma" is "TWE="), a rest of one gives two and "==" ("M" is
// "TQ=="). The unsigned char casts keep bytes from 0x80 up from sign-extending into their
// neighbours' bits.
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(BASE64_ALPHABET[(n >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 12) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 6) & 63]);
    out.push_back(BASE64_ALPHABET[n & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(BASE64_ALPHABET[(n >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 12) & 63]);
    out.push_back(rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

ProxySettings read_proxy_settings(const EnvironmentLookup& lookup) {
  ProxySettings settings;
  // Under CGI a request's "Proxy" header arrives as HTTP_PROXY, so there that name may be the
  // remote client's word and not a local setting. The lower-case name cannot come from a header
  // and is still read.
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  if (!cgi) settings.proxy = non_empty(lookup("HTTP_PROXY"));
  if (!settings.proxy) settings.proxy = non_empty(lookup("http_proxy"));
  if (!settings.proxy) settings.proxy = non_empty(lookup("ALL_PROXY"));
  if (!settings.proxy) settings.proxy = non_empty(lookup("all_proxy"));
  settings.no_proxy = non_empty(lookup("NO_PROXY"));
  if (!settings.no_proxy) settings.no_proxy = non_empty(lookup("no_proxy"));
  return settings;
}

bool is_local_address(const IpAddressBytes& address) {
  static constexpr IpAddressBytes V6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr IpAddressBytes UNSPECIFIED{};
  static constexpr IpAddressBytes V4_MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address == V6_LOOPBACK || address == UNSPECIFIED) return true;
  if (!prefix_equal(address, V4_MAPPED, 96)) return false;
  const std::uint8_t first = address[12];
  return first == 127 || (first == 0 && address[13] == 0 && address[14] == 0 && address[15] == 0);
}

bool is_loopback_host(const UrlHost& host) {
  if (host.kind == UrlHostKind::kDomain) {
    return host.domain == "localhost" || host.domain == "localhost.";
  }
  return is_local_address(*ip_address_bytes(host));
}

bool no_proxy_matches(std::string_view no_proxy, const UrlHost& host) {
  const auto host_bytes = ip_address_bytes(host);
  const std::string host_text =
      host.kind == UrlHostKind::kDomain ? host.domain : serialize_host(host);
  while (true) {
    const std::size_t comma = no_proxy.find(',');
    const std::string entry = ascii_lowercase(trim_blanks(no_proxy.substr(0, comma)));
    if (entry == "*") return true;
    if (!entry.empty()) {
      // An entry that parses as an address is tested only against IP hosts, and other entries only
      // against names; no name is resolved to see whether it falls in a range.
      if (const auto address = parse_address_entry(entry)) {
        if (host_bytes && prefix_equal(*host_bytes, address->first, address->second)) return true;
      } else if (host.kind == UrlHostKind::kDomain && domain_matches(host_text, entry)) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    no_proxy.remove_prefix(comma + 1);
  }
}

// An empty optional means a direct connection. The proxy address is parsed only after the
// exclusions, so an unusable one does not fail a request that would not use it.
std::expected<std::optional<HttpProxy>, std::string> select_proxy(const HttpUrl& destination,
                                                                  const ProxySettings& settings) {
  if (is_loopback_host(destination.host)) return std::nullopt;
  if (!settings.proxy) return std::nullopt;
  if (settings.no_proxy && no_proxy_matches(*settings.no_proxy, destination.host)) {
    return std::nullopt;
  }
  const std::string& text = *settings.proxy;
  // A bare "proxy.example:3128" is read as an http URL.
  const std::string with_scheme = text.find("://") == std::string::npos ? "http://" + text : text;
  auto address = parse_http_url(with_scheme);
  if (!address) return std::unexpected("unusable proxy address: " + address.error());
  HttpProxy proxy{.host = address->host, .port = effective_port(*address)};
  if (!address->username.empty() || !address->password.empty()) {
    // Credentials are percent-encoded in a URL, so "p%40ss" must become "p@ss" before encoding.
    // The colon stays even when one side is empty.
    proxy.authorization = "Basic " + base64(percent_decode(address->username) + ":" +
                                            percent_decode(address->password));
  }
  return proxy;
}

}  // namespace velquoran
