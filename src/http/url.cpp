/*
 * Turns the text of an http URL, absolute or relative to a base, into an HttpUrl, and writes an
 * HttpUrl back in the forms that requests and messages need. parse_http_url strips stray
 * characters and drives a state machine over the bytes; url_step hands each one to the step
 * function of the current state, and all of them share one UrlParsing. Text gathers in its buffer
 * until a delimiter or the end of the input completes a host, a port or a path segment. Hosts
 * become a domain, an IPv4 number or eight IPv6 pieces, so different spellings of one address
 * compare and print alike. Components are stored percent-encoded already, which lets the
 * serializers simply join them.
 */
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

// Whether `c` must be written as %XX. Control and non-ASCII bytes are settled first, so the cases
// deal with printable ASCII only. "%" is in no set: an escape already in the input, such as "%41",
// passes through unchanged and is not encoded twice.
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
      // The range from '[' to '^' takes in the backslash and ']' as well.
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Works on single bytes, so a UTF-8 character comes out as one escape for each of its bytes: "é"
// (C3 A9) becomes "%C3%A9".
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

// Bytes that no domain may hold. The test runs on the decoded name, so a "%2F" in a host is caught
// as '/', and a '%' still there is a malformed or doubly encoded escape.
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

// The result has at least one part, which lets callers use back() unchecked: "" gives one empty
// part and "a." gives "a" and "". The parts are views into `text` and must not outlive it.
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
  // An empty part comes from two dots in a row, as in "1..2".
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left at this point and counts as 0. A lone "0" was kept as decimal,
  // with the same result.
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
    // The cap also prevents overflow: 2^33 * 16 + 15 still fits in 64 bits, so a part may have any
    // number of digits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Whether a host has to be an IPv4 address. The last part decides, one trailing dot aside:
// "1.2.3.4." and "a.0x1f" qualify, "1.2.3.a" does not.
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
  // With n parts the last one covers 5 - n bytes: below 256 for four parts, below 2^32 for a
  // single one. An empty part has already failed, so n is between 1 and 4 and the shift stays in
  // range.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::unexpected("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // The first part goes to the top byte (shift 24), the second to shift 16, the third to shift
    // 8.
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Bytes are read as 0 to 255, so -1 cannot be mistaken for one of them.
constexpr int END = -1;

// The byte of `text` at `i`, or END outside it.
int byte_at(std::string_view text, std::ptrdiff_t i) {
  return i >= 0 && static_cast<std::size_t>(i) < text.size()
             ? static_cast<unsigned char>(text[static_cast<std::size_t>(i)])
             : END;
}

// Reads the dotted IPv4 address that ends an IPv6 address, from `pointer` to the end of `text`,
// into the two pieces from `piece_index` on, which it moves past them.
bool read_embedded_ipv4(std::string_view text, std::size_t pointer, Ipv6Address& address,
                        std::size_t& piece_index) {
  const auto at = [&](std::size_t i) { return byte_at(text, static_cast<std::ptrdiff_t>(i)); };
  // The four numbers need two free pieces, so index 6 is the last place they can start.
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (at(pointer) != -1) {
    // Each number after the first needs a dot before it, and after the fourth nothing more may
    // follow.
    if (numbers_seen > 0) {
      if (at(pointer) != '.' || numbers_seen == 4) return false;
      ++pointer;
    }
    if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) {
      return false;
    }
    // Empty until a digit is read, which tells "no digit yet" from a value of 0.
    std::optional<unsigned> number;
    while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
      const auto digit = static_cast<unsigned>(at(pointer) - '0');
      // A leading zero is no part of a number here.
      if (number == 0u) return false;
      number = number.value_or(0) * 10 + digit;
      if (*number > 255) return false;
      ++pointer;
    }
    // Two numbers share a piece, the first as its high byte: 192 and 168 give 192 * 256 + 168 =
    // 0xC0A8. The index therefore moves on after the second and the fourth number only.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *number);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// Moves the pieces read after the "::" at piece `compress` to the end of the address, with
// zeros where they stood.
void expand_compressed(Ipv6Address& address, std::size_t compress, std::size_t piece_index) {
  // For "1::2" the pieces read are 1, 0, 2 with `compress` 2 and `piece_index` 3: one swap
  // exchanges pieces 2 and 7. Going from the last piece backwards keeps the moved pieces in order.
  std::size_t swaps = piece_index - compress;
  piece_index = 7;
  while (piece_index != 0 && swaps > 0) {
    std::swap(address[piece_index], address[compress + swaps - 1]);
    --piece_index;
    --swaps;
  }
}

// Takes the address without its brackets. Pieces are stored from the front as they are read; if a
// "::" was seen, expand_compressed then moves those after it to the back.
std::expected<Ipv6Address, std::string> parse_ipv6(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  const auto at = [&](std::size_t i) { return byte_at(text, static_cast<std::ptrdiff_t>(i)); };
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail();
    pointer += 2;
    // The "::" uses up one piece, which stays zero, so it stands for at least one. In "::1" the 1
    // is first stored as piece 1 and later moved to piece 7.
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return fail();
    if (at(pointer) == ':') {
      // A second "::" would leave the number of zeros in each undecided.
      if (compress) return fail();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Four hex digits at most; a fifth is neither ':' nor the end and fails below.
    while (length < 4 && at(pointer) != -1 &&
           hex_digit_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // The digits just read as hex were the first decimal number of an IPv4 tail, so reading goes
      // back over them. A dot with no digits before it is refused.
      if (length == 0 || !read_embedded_ipv4(text, pointer - length, address, piece_index)) {
        return fail();
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon may not end the address: "1:" fails here, while "1::" still has its second
      // colon to read.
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
    // Without a "::" exactly eight pieces are needed; this also refuses empty text.
    return fail();
  }
  return address;
}

// A name with non-ASCII characters in its ASCII form. The flags are those browsers use: no
// transitional mapping (so "ß" stays itself), no STD3 rules, checks of right-to-left labels
// and joiners. The library adds the IDNA2008 tests of hyphens and disallowed code points, so a
// few names that browsers accept are refused here.
std::expected<std::string, std::string> unicode_domain_to_ascii(const std::string& domain) {
  // The library takes a C string and would stop at a NUL, converting only the part before it. A
  // "%00" in the host can put one there.
  if (domain.find('\0') != std::string::npos) return std::unexpected("forbidden host code point");
  char* mapped = nullptr;
  const int status = ::idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL);
  // Frees the library's string on every return; the result below is a copy made before that.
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
  // From here the host is an IPv4 address or an error, with no falling back to a domain:
  // "1.2.3.4.5" is refused.
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(address.error());
    return UrlHost{.kind = UrlHostKind::kIpv4, .ipv4 = *address};
  }
  return UrlHost{.kind = UrlHostKind::kDomain, .domain = std::move(domain)};
}

// Segments arrive with their escapes intact, so the encoded spellings of a dot have to be
// recognized too.
bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  // The longest spelling, "%2e%2e", has six characters; longer segments are not worth a copy.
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
    // Removed inside the text as well, so a URL broken over two lines is joined again.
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

// What the state machine of parse_http_url keeps between characters. A state may step `pointer`
// back to re-read a character, even to one before the start, so it is signed; each pass ends by
// moving it one forward, and the pass that leaves it on the end of the input is the last.
struct UrlParsing {
  // A view of the string that parse_http_url holds, which has to outlive this object.
  std::string_view input;  // cleaned
  // Null when there is no base; relative input then fails.
  const HttpUrl* base = nullptr;
  HttpUrl url;
  State state = State::kSchemeStart;
  // The scheme, authority, host, port, path segment or query being read. It must be empty when the
  // next of them begins, so whoever consumes it clears it.
  std::string buffer;
  bool at_sign_seen = false;
  // Within "[...]" a colon belongs to the IPv6 address and does not start a port.
  bool inside_brackets = false;
  // Stays set across further "@" signs, so what follows the first colon goes to the password to
  // the end of the credentials.
  bool password_token_seen = false;
  std::ptrdiff_t pointer = 0;

  int at(std::ptrdiff_t i) const { return byte_at(input, i); }
  bool next_is(char c) const { return at(pointer + 1) == static_cast<unsigned char>(c); }
  // Takes the parts of the base up to its path.
  void take_base_authority() {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  }
};

using UrlStep = std::expected<void, std::string>;

UrlStep url_failure(std::string reason) {
  return std::unexpected(std::move(reason));
}

bool ends_authority(int c) {
  return c == END || c == '/' || c == '?' || c == '#' || c == '\\';
}

// The scheme and the slashes after it.
UrlStep scheme_step(UrlParsing& p, int c) {
  switch (p.state) {
    case State::kSchemeStart:
      if (c != END && is_ascii_alpha(static_cast<char>(c))) {
        p.buffer.push_back(ascii_lower(static_cast<char>(c)));
        p.state = State::kScheme;
      } else {
        p.state = State::kNoScheme;
        // Cancels the step forward that ends each pass, so that the next state sees this same
        // character. The other single steps back in these functions do likewise.
        --p.pointer;
      }
      break;
    case State::kScheme:
      if (c != END && (is_ascii_alpha(static_cast<char>(c)) ||
                       is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
        p.buffer.push_back(ascii_lower(static_cast<char>(c)));
      } else if (c == ':') {
        // The buffer was lowercased on the way in, so "HTTP:" passes; any other scheme, https
        // included, is refused.
        if (p.buffer != "http") return url_failure("not an http URL");
        p.buffer.clear();
        // With a base, "http:x" is relative to it; without one, "x" is the host.
        p.state = p.base != nullptr ? State::kSpecialRelativeOrAuthority
                                    : State::kSpecialAuthoritySlashes;
      } else {
        p.buffer.clear();
        p.state = State::kNoScheme;
        // What looked like a scheme had no colon, as in "foo/bar". The end of the pass moves -1 to
        // 0, and the input is read again from its start.
        p.pointer = -1;
      }
      break;
    case State::kSpecialRelativeOrAuthority:
      if (c == '/' && p.next_is('/')) {
        p.state = State::kSpecialAuthorityIgnoreSlashes;
        ++p.pointer;
      } else {
        p.state = State::kRelative;
        --p.pointer;
      }
      break;
    case State::kSpecialAuthoritySlashes:
      p.state = State::kSpecialAuthorityIgnoreSlashes;
      if (c == '/' && p.next_is('/')) {
        ++p.pointer;
      } else {
        --p.pointer;
      }
      break;
    default:
      break;
  }
  return {};
}

// At a "?" or a "#" the query or the fragment starts; whether `c` is one of them.
bool start_query_or_fragment(UrlParsing& p, int c) {
  if (c == '?') {
    // Set but empty, which keeps "/a?" distinct from "/a". The query and fragment states write
    // through the optional, so it must hold a value before they run.
    p.url.query = "";
    p.state = State::kQuery;
  } else if (c == '#') {
    p.url.fragment = "";
    p.state = State::kFragment;
  } else {
    return false;
  }
  return true;
}

// A URL without a scheme, or with one but no authority: it takes what it lacks from the base.
UrlStep relative_step(UrlParsing& p, int c) {
  switch (p.state) {
    case State::kNoScheme:
      if (p.base == nullptr) return url_failure("relative URL without a base");
      p.state = State::kRelative;
      --p.pointer;
      break;
    case State::kRelative:
      if (c == '/' || c == '\\') {
        p.state = State::kRelativeSlash;
        break;
      }
      // Start from the base's authority, path and query, then replace what the reference gives:
      // "?" puts a new query in place, "#" or empty input keeps the old one. The base's fragment
      // is not taken.
      p.take_base_authority();
      p.url.path = p.base->path;
      p.url.query = p.base->query;
      if (!start_query_or_fragment(p, c) && c != END) {
        // A relative path replaces the last segment of the base and drops its query: "c" against
        // "/a/b?q" gives "/a/c".
        p.url.query.reset();
        if (!p.url.path.empty()) p.url.path.pop_back();
        p.state = State::kPath;
        --p.pointer;
      }
      break;
    case State::kRelativeSlash:
      if (c == '/' || c == '\\') {
        // "//host/x" takes nothing from the base; "/x", below, takes its authority but not its
        // path.
        p.state = State::kSpecialAuthorityIgnoreSlashes;
      } else {
        p.take_base_authority();
        p.state = State::kPath;
        --p.pointer;
      }
      break;
    default:
      break;
  }
  return {};
}

// The host in the buffer, read at the end of the host state.
UrlStep take_host(UrlParsing& p) {
  if (p.buffer.empty()) return url_failure("empty host");
  auto host = parse_host(p.buffer);
  if (!host) return url_failure(host.error());
  p.url.host = std::move(*host);
  p.buffer.clear();
  return {};
}

// The port in the buffer, read at the end of the port state; the default port is none.
UrlStep take_port(UrlParsing& p) {
  if (p.buffer.empty()) return {};
  std::uint32_t port = 0;
  for (const char d : p.buffer) {
    port = port * 10 + static_cast<std::uint32_t>(d - '0');
    // Checked after every digit, so the number cannot overflow however long the port is. Leading
    // zeros do no harm.
    if (port > 65535) return url_failure("port out of range");
  }
  if (port == HTTP_DEFAULT_PORT) {
    p.url.port.reset();
  } else {
    p.url.port = static_cast<std::uint16_t>(port);
  }
  p.buffer.clear();
  return {};
}

// The credentials in the buffer, read at an "@" of the authority.
void take_credentials(UrlParsing& p) {
  // An earlier "@" turns out to be part of the credentials and is put back encoded: "a@b@c" gives
  // the user name "a%40b" and the host "c".
  if (p.at_sign_seen) p.buffer.insert(0, "%40");
  p.at_sign_seen = true;
  for (const char b : p.buffer) {
    // Only the first colon separates: "u:p:q" is the user "u" with the password "p%3Aq".
    if (b == ':' && !p.password_token_seen) {
      p.password_token_seen = true;
      continue;
    }
    append_encoded(p.password_token_seen ? p.url.password : p.url.username,
                   static_cast<unsigned char>(b), EncodeSet::kUserinfo);
  }
  p.buffer.clear();
}

// The authority: credentials, host and port.
UrlStep authority_step(UrlParsing& p, int c) {
  switch (p.state) {
    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        p.state = State::kAuthority;
        --p.pointer;
      }
      break;
    case State::kAuthority:
      if (c == '@') {
        take_credentials(p);
      } else if (ends_authority(c)) {
        if (p.at_sign_seen && p.buffer.empty()) return url_failure("credentials without a host");
        p.pointer -= static_cast<std::ptrdiff_t>(p.buffer.size()) + 1;
        p.buffer.clear();
        p.state = State::kHost;
      } else {
        p.buffer.push_back(static_cast<char>(c));
      }
      break;
    case State::kHost:
      if (c == ':' && !p.inside_brackets) {
        if (auto taken = take_host(p); !taken) return taken;
        p.state = State::kPort;
      } else if (ends_authority(c)) {
        // The delimiter is left for the path state, which tells a slash from "?" and "#".
        --p.pointer;
        if (auto taken = take_host(p); !taken) return taken;
        p.state = State::kPathStart;
      } else {
        if (c == '[') p.inside_brackets = true;
        if (c == ']') p.inside_brackets = false;
        p.buffer.push_back(static_cast<char>(c));
      }
      break;
    case State::kPort:
      if (c != END && is_ascii_digit(static_cast<char>(c))) {
        p.buffer.push_back(static_cast<char>(c));
      } else if (ends_authority(c)) {
        if (auto taken = take_port(p); !taken) return taken;
        p.state = State::kPathStart;
        --p.pointer;
      } else {
        return url_failure("invalid port");
      }
      break;
    default:
      break;
  }
  return {};
}

// The path segment in the buffer, ended by `c`: dot segments step within the path.
void take_path_segment(UrlParsing& p, int c) {
  const bool slash = c == '/' || c == '\\';
  if (is_double_dot(p.buffer)) {
    // At the root there is nothing to drop, so ".." cannot climb above it.
    if (!p.url.path.empty()) p.url.path.pop_back();
    // A dot segment that ends the path leaves an empty segment behind, which prints as the closing
    // slash: "/a/b/.." becomes "/a/".
    if (!slash) p.url.path.emplace_back();
  } else if (is_single_dot(p.buffer)) {
    if (!slash) p.url.path.emplace_back();
  } else {
    p.url.path.push_back(p.buffer);
  }
  p.buffer.clear();
}

// The path, the query and the fragment.
void path_step(UrlParsing& p, int c) {
  switch (p.state) {
    case State::kPathStart:
      p.state = State::kPath;
      if (c != '/' && c != '\\') --p.pointer;
      break;
    case State::kPath:
      if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
        take_path_segment(p, c);
        start_query_or_fragment(p, c);
      } else {
        // Encoded on the way into the buffer, so a finished segment is stored as it stands.
        append_encoded(p.buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
      }
      break;
    case State::kQuery:
      if (c == '#' || c == END) {
        for (const char b : p.buffer) {
          append_encoded(*p.url.query, static_cast<unsigned char>(b), EncodeSet::kSpecialQuery);
        }
        p.buffer.clear();
        start_query_or_fragment(p, c);
      } else {
        p.buffer.push_back(static_cast<char>(c));
      }
      break;
    case State::kFragment:
      // Written straight to the result, so nothing is left to flush at the end; a further "#" is
      // ordinary text here.
      if (c != END) {
        append_encoded(*p.url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
      }
      break;
    default:
      break;
  }
}

// Each state belongs to one of the four step functions, so their default branches are not reached
// from here. Path steps cannot fail.
UrlStep url_step(UrlParsing& p, int c) {
  switch (p.state) {
    case State::kSchemeStart:
    case State::kScheme:
    case State::kSpecialRelativeOrAuthority:
    case State::kSpecialAuthoritySlashes:
      return scheme_step(p, c);
    case State::kNoScheme:
    case State::kRelative:
    case State::kRelativeSlash:
      return relative_step(p, c);
    case State::kSpecialAuthorityIgnoreSlashes:
    case State::kAuthority:
    case State::kHost:
    case State::kPort:
      return authority_step(p, c);
    case State::kPathStart:
    case State::kPath:
    case State::kQuery:
    case State::kFragment:
      path_step(p, c);
      return {};
  }
  return {};
}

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

// Takes an address with or without brackets; a colon selects IPv6. Unlike parse_host it decodes no
// escapes, but it accepts the same short and hex IPv4 forms, such as "127.1".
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

// Decodes once only: "%2541" gives "%41", not "A". A "%" without two hex digits after it is kept
// as it is. The result may hold any byte, NUL included.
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
  // Named, not a temporary, because the parsing state below only views it.
  const std::string input = clean_input(raw_input);
  UrlParsing p{.input = input, .base = base};
  for (;; ++p.pointer) {
    if (auto stepped = url_step(p, p.at(p.pointer)); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    // Tested after the step, so that the last state sees END and can finish its buffer. The sign
    // test comes first because -1, set to restart the input, would turn into a huge size and end
    // the loop.
    if (p.pointer >= 0 && static_cast<std::size_t>(p.pointer) >= input.size()) break;
  }
  // A member is not moved from implicitly on return, hence the explicit move.
  return std::move(p.url);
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
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the first of equally long runs.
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
    // Passes over the rest of the compressed run; the first non-zero piece ends it, so later zeros
    // are written out.
    if (ignore_zero && host.ipv6[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its own colon is already there, so one more makes the "::": 1, six
      // zeros and 2 print as "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const std::uint16_t piece = host.ipv6[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Drops leading zeros but writes the last digit regardless: 0x00A0 prints as "a0" and 0 as
      // "0".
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

// The port appears only if set, and parsing leaves the default one unset.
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

// Path and query as a request line carries them, without the fragment. The parts are encoded
// already and only joined; an empty path without a query gives an empty string.
std::string origin_form(const HttpUrl& url) {
  std::string out;
  for (const std::string& segment : url.path) out += "/" + segment;
  if (url.query) out += "?" + *url.query;
  return out;
}

// Leaves out the credentials and the fragment.
std::string absolute_form(const HttpUrl& url) {
  return "http://" + host_and_port(url) + origin_form(url);
}

// Adds the fragment but, unlike serialize_url, no user name or password.
std::string display_url(const HttpUrl& url) {
  std::string out = absolute_form(url);
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string serialize_url(const HttpUrl& url) {
  std::string out = "http://";
  // Either one is enough for the "@": a password alone is written as ":p@". Both are stored
  // encoded, so a ':' or '@' within them cannot be taken for a separator.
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
