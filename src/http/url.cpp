#include "http/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "common/ascii.h"

namespace velquoran {

namespace {

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 0xF]);
}

bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix). Values
// are capped just above 2^32, enough for every range check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit;
    if (radix == 16 && hex_digit_value(c) >= 0) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("too many IPv4 parts");
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected("invalid IPv4 number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("IPv4 part out of range");
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::unexpected("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// The byte of `text` at `i`, or -1 past its end.
int byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
}

// Reads the dotted IPv4 address that ends an IPv6 address, from `pointer` to the end of `text`,
// into the two pieces from `piece_index` on, which it moves past them.
bool read_embedded_ipv4(std::string_view text, std::size_t pointer, Ipv6Address& address,
                        std::size_t& piece_index) {
  const auto at = [&](std::size_t i) { return byte_at(text, i); };
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (at(pointer) != -1) {
    if (numbers_seen > 0) {
      if (at(pointer) != '.' || numbers_seen == 4) return false;
      ++pointer;
    }
    if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) {
      return false;
    }
    std::optional<unsigned> number;
    while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
      const auto digit = static_cast<unsigned>(at(pointer) - '0');
      // A leading zero is no part of a number here.
      if (number == 0u) return false;
      number = number.value_or(0) * 10 + digit;
      if (*number > 255) return false;
      ++pointer;
    }
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *number);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// Moves the pieces read after the "::" at piece `compress` to the end of the address, with
// zeros where they stood.
void expand_compressed(Ipv6Address& address, std::size_t compress, std::size_t piece_index) {
  std::size_t swaps = piece_index - compress;
  piece_index = 7;
  while (piece_index != 0 && swaps > 0) {
    std::swap(address[piece_index], address[compress + swaps - 1]);
    --piece_index;
    --swaps;
  }
}

std::expected<Ipv6Address, std::string> parse_ipv6(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  const auto at = [&](std::size_t i) { return byte_at(text, i); };
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail();
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return fail();
    if (at(pointer) == ':') {
      if (compress) return fail();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(pointer) != -1 &&
           hex_digit_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0 || !read_embedded_ipv4(text, pointer - length, address, piece_index)) {
        return fail();
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) return fail();
    } else if (at(pointer) != -1) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    expand_compressed(address, *compress, piece_index);
  } else if (piece_index != 8) {
    return fail();
  }
  return address;
}

// A name with non-ASCII characters in its ASCII form. The flags are those browsers use: no
// transitional mapping (so "ß" stays itself), no STD3 rules, checks of right-to-left labels
// and joiners. The library adds the IDNA2008 tests of hyphens and disallowed code points, so a
// few names that browsers accept are refused here.
std::expected<std::string, std::string> unicode_domain_to_ascii(const std::string& domain) {
  if (domain.find('\0') != std::string::npos) return std::unexpected("forbidden host code point");
  char* mapped = nullptr;
  const int status = ::idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, decltype(&::idn2_free)> owner(mapped, &::idn2_free);
  if (status != IDN2_OK || mapped == nullptr) {
    return std::unexpected(std::string("international host name: ") + ::idn2_strerror(status));
  }
  return std::string(mapped);
}

std::expected<UrlHost, std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected("unclosed IPv6 bracket");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return UrlHost{.kind = UrlHostKind::kIpv6, .ipv6 = *address};
  }
  std::string domain = percent_decode(input);
  // ASCII names, nearly every host, never reach the mapping tables.
  if (std::ranges::any_of(domain, [](unsigned char c) { return c >= 0x80; })) {
    auto ascii = unicode_domain_to_ascii(domain);
    if (!ascii) return std::unexpected(std::move(ascii.error()));
    domain = std::move(*ascii);
  }
  for (char& c : domain) c = ascii_lower(c);
  if (domain.empty()) return std::unexpected("empty host");
  if (std::ranges::any_of(domain, [](unsigned char c) { return is_forbidden_domain_byte(c); })) {
    return std::unexpected("forbidden host code point");
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(address.error());
    return UrlHost{.kind = UrlHostKind::kIpv4, .ipv4 = *address};
  }
  return UrlHost{.kind = UrlHostKind::kDomain, .domain = std::move(domain)};
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  std::string lowered(segment);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Tab and line breaks anywhere, and C0 controls and spaces at both ends, are not part of a URL.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kQuery,
  kFragment,
};

}  // namespace

std::optional<IpAddressBytes> ip_address_bytes(const UrlHost& host) {
  IpAddressBytes bytes{};
  switch (host.kind) {
    case UrlHostKind::kDomain:
      return std::nullopt;
    case UrlHostKind::kIpv4:
      bytes[10] = 0xFF;
      bytes[11] = 0xFF;
      for (int i = 0; i < 4; ++i) {
        bytes[12 + i] = static_cast<std::uint8_t>(host.ipv4 >> (24 - 8 * i));
      }
      return bytes;
    case UrlHostKind::kIpv6:
      for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(host.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(host.ipv6[i] & 0xFF);
      }
      return bytes;
  }
  return std::nullopt;
}

std::optional<UrlHost> parse_ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) return std::nullopt;
  if (text.find(':') != std::string_view::npos) {
    auto address = parse_ipv6(text);
    if (!address) return std::nullopt;
    return UrlHost{.kind = UrlHostKind::kIpv6, .ipv6 = *address};
  }
  if (!ends_in_a_number(text)) return std::nullopt;
  auto address = parse_ipv4(text);
  if (!address) return std::nullopt;
  return UrlHost{.kind = UrlHostKind::kIpv4, .ipv4 = *address};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::expected<HttpUrl, std::string> parse_http_url(std::string_view raw_input,
                                                   const HttpUrl* base) {
  const std::string input = clean_input(raw_input);
  const auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  constexpr int END = -1;

  HttpUrl url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // A state may step `pointer` back to re-read a character, even to one before the start, so
  // it is signed; each pass ends by moving it one forward, and the pass that leaves it on the
  // end of the input is the last.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = at(static_cast<std::size_t>(pointer));
    const auto remaining_starts_with = [&](char next) {
      return at(static_cast<std::size_t>(pointer) + 1) == static_cast<unsigned char>(next);
    };
    switch (state) {
      case State::kSchemeStart:
        if (c != END && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;
      case State::kScheme:
        if (c != END &&
            (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
             c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          if (buffer != "http") return fail("not an http URL");
          buffer.clear();
          state = base != nullptr ? State::kSpecialRelativeOrAuthority
                                  : State::kSpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::kNoScheme;
          pointer = -1;
        }
        break;
      case State::kNoScheme:
        if (base == nullptr) return fail("relative URL without a base");
        state = State::kRelative;
        --pointer;
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;
      case State::kRelative:
        if (c == '/' || c == '\\') {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != END) {
            url.query.reset();
            if (!url.path.empty()) url.path.pop_back();
            state = State::kPath;
            --pointer;
          }
        }
        break;
      case State::kRelativeSlash:
        if (c == '/' || c == '\\') {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --pointer;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;
      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == END || c == '/' || c == '?' || c == '#' || c == '\\') {
          --pointer;
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::kPort:
        if (c != END && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == END || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail("port out of range");
            }
            if (port == HTTP_DEFAULT_PORT) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return fail("invalid port");
        }
        break;
      case State::kPathStart:
        state = State::kPath;
        if (c != '/' && c != '\\') --pointer;
        break;
      case State::kPath:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      case State::kQuery:
        if (c == '#' || c == END) {
          for (const char b : buffer) {
            append_encoded(*url.query, static_cast<unsigned char>(b), EncodeSet::kSpecialQuery);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::kFragment:
        if (c != END)
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        break;
    }
    if (pointer >= 0 && static_cast<std::size_t>(pointer) >= input.size()) break;
  }
  return url;
}

std::string serialize_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHostKind::kDomain:
      return host.domain;
    case UrlHostKind::kIpv4:
      return std::to_string(host.ipv4 >> 24) + "." + std::to_string((host.ipv4 >> 16) & 0xFF) +
             "." + std::to_string((host.ipv4 >> 8) & 0xFF) + "." + std::to_string(host.ipv4 & 0xFF);
    case UrlHostKind::kIpv6:
      break;
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (host.ipv6[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && host.ipv6[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && host.ipv6[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const std::uint16_t piece = host.ipv6[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(HEX[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::string host_and_port(const HttpUrl& url) {
  std::string out = serialize_host(url.host);
  if (url.port) {
    out += ':';
    out += std::to_string(*url.port);
  }
  return out;
}

std::uint16_t effective_port(const HttpUrl& url) {
  return url.port.value_or(HTTP_DEFAULT_PORT);
}

std::string origin_form(const HttpUrl& url) {
  std::string out;
  for (const std::string& segment : url.path) out += "/" + segment;
  if (url.query) out += "?" + *url.query;
  return out;
}

std::string absolute_form(const HttpUrl& url) {
  return "http://" + host_and_port(url) + origin_form(url);
}

std::string display_url(const HttpUrl& url) {
  std::string out = absolute_form(url);
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string serialize_url(const HttpUrl& url) {
  std::string out = "http://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += host_and_port(url) + origin_form(url);
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace velquoran
