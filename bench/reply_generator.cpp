#include "reply_generator.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace velquoran {

namespace {

// splitmix64: tiny, fast and the same everywhere, so every run benchmarks the same text.
struct Random {
  std::uint64_t state;

  std::uint64_t next() {
    // The step and the multiplications below rely on unsigned arithmetic wrapping at 64 bits.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, so n must not be zero. The remainder favours small values very slightly,
  // which does not matter for test text.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }
};

constexpr std::array<std::string_view, 12> CHINESE_WORDS = {
    "店铺", "账号", "运营", "测试环境", "美国节点", "日本站",
    "备用", "主号", "客服", "广告投放", "云手机",   "批量导入"};
// These are already escaped for JSON, because quoted() escapes nothing. The C++ source doubles
// each backslash: \\n here puts the two characters \n into the reply, not a line feed.
constexpr std::array<std::string_view, 6> REMARKS = {
    "备注：用于日常运营，请勿删除",         "第二批导入的环境（来自旧系统）",
    "含 \\\"引号\\\" 与反斜杠 \\\\ 的备注", "多行备注\\n第二行\\t制表符",
    "Café \\u00e9t\\u00e9 — 混合文本 ✓",    "路径 https:\\/\\/example.invalid\\/a\\/b",
};
constexpr std::array<std::string_view, 4> USER_AGENTS = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Mobile Safari/537.36"};
// Kept as text, so that each spelling, such as the capital E or the run of leading zeros, reaches
// the reply unchanged.
constexpr std::array<std::string_view, 5> DOUBLES = {"3.14159", "-0.0000123", "6.02e23", "1E-7",
                                                     "1234.5"};

// One "key":value member, written into a list that is shuffled before it is joined.
using Member = std::pair<std::string_view, std::string>;

// Adds the quotation marks and nothing else. A bare quote or line feed in the text would break the
// JSON.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Takes its own copy of the members and shuffles it from the back: place i - 1 is swapped with one
// of the places 0 to i - 1. Six members cost five draws, and one or none costs no draw. Keys are
// not checked for duplicates.
std::string object_of(std::vector<Member> members, Random& random) {
  for (std::size_t i = members.size(); i > 1; --i) {
    std::swap(members[i - 1], members[random.below(i)]);
  }
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += quoted(members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

// The two words may be the same; the number at the end keeps the names of different records apart.
std::string chinese_name(Random& random, std::uint64_t n) {
  std::string name(random.pick(CHINESE_WORDS));
  name += '-';
  name += random.pick(CHINESE_WORDS);
  name += ' ';
  name += std::to_string(n);
  return name;
}

// The nested objects are finished first and then inserted as raw values. Passing them through
// quoted() would turn them into broken strings.
std::string environment_record(Random& random, std::uint64_t n) {
  const std::string proxy = object_of(
      {
          {"type", quoted(random.below(2) ? "socks5" : "http")},
          {"host", quoted("10." + std::to_string(random.below(256)) + "." +
                          std::to_string(random.below(256)) + ".7")},
          {"port", std::to_string(1024 + random.below(60000))},
          {"user", quoted("user" + std::to_string(n))},
          {"latency", std::to_string(random.below(900)) + "." + std::to_string(random.below(10))},
          {"country", quoted("美国")},
      },
      random);
  const std::string screen = object_of(
      {
          {"width", "1920"},
          {"height", "1080"},
          {"ratio", "1.25"},
      },
      random);
  // The shift gives 2, 4, 8 or 16 for hardwareConcurrency. The seed is 2^64 - 1, the largest value
  // an unsigned 64-bit integer holds.
  const std::string fingerprint = object_of(
      {
          {"ua", quoted(random.pick(USER_AGENTS))},
          {"timezone", quoted("Asia/Shanghai")},
          {"languages", R"(["zh-CN","zh","en-US"])"},
          {"screen", screen},
          {"hardwareConcurrency", std::to_string(2 << random.below(4))},
          {"noise", std::string(random.pick(DOUBLES))},
          {"seed", "18446744073709551615"},
          {"webglVendor", quoted("Google Inc. (NVIDIA)")},
      },
      random);
  // The code counts up with n, so it differs between records. The balance runs from -1 down to
  // -100000 and is never zero, and the 24 digits of wideId exceed 64 bits.
  return object_of(
      {
          {"containerCode", std::to_string(11895682 + n)},
          {"containerName", quoted(chinese_name(random, n))},
          {"remark", quoted(random.pick(REMARKS))},
          {"createTime", quoted("2024-05-01 12:00:00")},
          {"tagName", R"(["标签A","tag-b"])"},
          {"proxy", proxy},
          {"fingerprint", fingerprint},
          {"balance", std::to_string(-1 - static_cast<long long>(random.below(100000)))},
          {"score", std::to_string(random.below(100)) + "." + std::to_string(random.below(100))},
          {"wideId", "123456789012345678901234"},
          {"offset", "-0"},
          {"enabled", random.below(2) ? "true" : "false"},
          {"groupId", "null"},
          {"cookies", "[]"},
          {"extra", "{}"},
      },
      random);
}

// Records made by `record` in a JSON array of at least `min_bytes`; `count` tells how many.
template <typename Record>
std::string array_of_records(std::size_t min_bytes, Random& random, Record record,
                             std::uint64_t& count) {
  std::string list = "[";
  list.reserve(min_bytes + 4096);
  while (list.size() < min_bytes) {
    if (count > 0) list += ',';
    list += record(random, count);
    ++count;
  }
  list += ']';
  return list;
}

// The reply around a list of `count` records: {"msg", "code", "data": {"list", "total",
// "page", and with `page_size` "pageSize"}}, members in an order drawn from `random`.
std::string list_envelope(std::string list, std::uint64_t count, std::string msg, bool page_size,
                          Random& random) {
  std::vector<Member> members;
  members.emplace_back("list", std::move(list));
  members.emplace_back("total", std::to_string(count));
  members.emplace_back("page", "1");
  if (page_size) members.emplace_back("pageSize", std::to_string(count));
  const std::string data = object_of(std::move(members), random);
  return object_of({{"msg", std::move(msg)}, {"code", "0"}, {"data", data}}, random);
}

}  // namespace

std::string generate_list_reply(std::size_t min_bytes) {
  Random random{42};
  std::uint64_t count = 0;
  std::string list = array_of_records(min_bytes, random, environment_record, count);
  return list_envelope(std::move(list), count, quoted("成功"), true, random);
}

namespace {

// Text of every kind a reply's strings hold, as UTF-8 with its quotes, backslashes and control
// characters as they are; json_string() writes it as JSON.
constexpr std::array<std::string_view, 16> ESCAPED_TEXTS = {
    "云手机-美国节点",
    "广告投放账号（第二批）",
    "测试环境 🚀 主号",
    "客服 😀👍 备用",
    "日本站 東京 🎉",
    "Кабинет продавца №7",
    "Café été — naïve façade ✓",
    "He said \"ok\" and left",
    "C:\\Users\\shop\\profile",
    "line one\nline two\ttabbed",
    "bell\x07 and escape\x1b[0m",
    "unit\x1f separator\x01 start",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36",
    "https://example.invalid/a/b?q=1&r=2",
    "한국어 상점 🛒 장바구니",
    "𝄞 music 𝄢 clefs and ½ ⅓ ¼"};

// Numbers of every form: small and wide integers, negative ones, fractions, exponents, -0.
constexpr std::array<std::string_view, 20> NUMBERS = {"0",
                                                      "7",
                                                      "42",
                                                      "-1",
                                                      "-987654",
                                                      "12345678901234567890123",
                                                      "-98765432109876543210",
                                                      "18446744073709551616",
                                                      "3.25",
                                                      "-0.5",
                                                      "0.000123",
                                                      "1e10",
                                                      "6.02E+23",
                                                      "-1.5e-7",
                                                      "-0",
                                                      "-0.0",
                                                      "123456.789012345678",
                                                      "2.5E-308",
                                                      "1234567890.0987654321",
                                                      "100"};

// The code point at `i` of valid UTF-8 text, and its length.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : (lead >= 0xE0 ? 3 : 2);
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

void append_u_escape(std::string& out, unsigned unit, bool upper) {
  char hex[8];
  std::snprintf(hex, sizeof hex, upper ? "\\u%04X" : "\\u%04x", unit);
  out += hex;
}

// `text` as a JSON string, quotes included. With `ascii_only` every character past ASCII is
// escaped, as a pair of surrogates past U+FFFF, with upper-case digits where `upper`.
std::string json_string(std::string_view text, bool ascii_only, bool upper) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const char32_t c = code_point_at(text, i, length);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      append_u_escape(out, static_cast<unsigned>(c), upper);
    } else if (c >= 0x80 && ascii_only) {
      if (c >= 0x10000) {
        append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10), upper);
        append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF), upper);
      } else {
        append_u_escape(out, static_cast<unsigned>(c), upper);
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  out += '"';
  return out;
}

// Half the strings escaped, each from the pool.
std::string any_string(Random& random) {
  const std::uint64_t draw = random.next();
  return json_string(ESCAPED_TEXTS[draw % ESCAPED_TEXTS.size()], (draw >> 8) % 2 == 0,
                     (draw >> 9) % 4 == 0);
}

std::string any_number(Random& random) {
  return std::string(random.pick(NUMBERS));
}

// An array of `count` items, drawn in order.
std::string array_of(std::size_t count, std::string (*item)(Random&), Random& random) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item(random);
  }
  out += ']';
  return out;
}

std::string escaped_record(Random& random, std::uint64_t n) {
  const std::string owner = object_of(
      {
          {"nick", any_string(random)},
          {"city", any_string(random)},
          {"level", any_number(random)},
      },
      random);
  const std::string stats = object_of(
      {
          {"views", std::to_string(random.below(100000))},
          {"wideId", any_number(random)},
          {"delta", any_number(random)},
          {"ratio", any_number(random)},
          {"mass", any_number(random)},
          {"zero", "-0"},
      },
      random);
  return object_of(
      {
          {"id", std::to_string(70000000 + n)},
          {"name", any_string(random)},
          {"remark", any_string(random)},
          {"tags", array_of(2, any_string, random)},
          {"owner", owner},
          {"stats", stats},
          {"note", any_string(random)},
          {"scores", array_of(3, any_number, random)},
          {"active", random.below(2) ? "true" : "false"},
          {"parent", "null"},
      },
      random);
}

}  // namespace

std::string generate_escaped_reply(std::size_t min_bytes) {
  Random random{27};
  std::uint64_t count = 0;
  std::string list = array_of_records(min_bytes, random, escaped_record, count);
  return list_envelope(std::move(list), count, json_string("成功", true, false), false, random);
}

std::string small_start_reply() {
  return R"({"msg":"成功","code":0,"data":{"ws":"ws://127.0.0.1:9222/devtools/browser/6d3c7b6e",)"
         R"("http":"127.0.0.1:9222","containerCode":1,"pid":4242,"coreVersion":"124"}})";
}

std::string generate_shaped_reply(std::string_view shape, std::size_t min_bytes) {
  std::string body = "{\"code\":0,\"m\":";
  // The size tested includes the 14 bytes of the envelope and the opening bracket, 15 in all. With
  // min_bytes at 15 or less the container stays empty; at 16 it gets one item.
  const auto fill = [&](char open, char close, const auto& item) {
    body += open;
    for (std::size_t i = 0; body.size() < min_bytes; ++i) {
      if (i > 0) body += ',';
      item(i);
    }
    body += close;
  };
  if (shape == "numbers") {
    fill('[', ']', [&](std::size_t i) { body += static_cast<char>('0' + i % 10); });
  } else if (shape == "members") {
    // Keys that count down, so that the object must be put in order.
    const std::size_t count = min_bytes / 8 + 1;
    // For 64 MB the count is 67108864 / 8 + 1 = 8388609, so the first keys are "800001" and
    // "800000".
    fill('{', '}', [&](std::size_t i) {
      // The longest member has 16 hex digits, two quotes and ":1", which makes 21 bytes with the
      // closing NUL.
      char key[24];
      const int n = std::snprintf(key, sizeof key, "\"%zx\":1", count - i);
      body.append(key, static_cast<std::size_t>(n));
    });
  } else if (shape == "objects") {
    fill('[', ']', [&](std::size_t) { body += "{\"b\":1,\"a\":2}"; });
  } else if (shape == "nesting") {
    constexpr std::size_t DEPTH = 120;
    std::string deep;
    // Even levels open an object and odd levels an array.
    for (std::size_t level = 0; level < DEPTH; ++level) deep += level % 2 ? "[" : "{\"a\":";
    deep += '1';
    // Closing runs from the innermost level outwards, so each bracket meets its partner. The test
    // comes before the decrement, which lets the unsigned counter reach level 0 and stop.
    for (std::size_t level = DEPTH; level-- > 0;) deep += level % 2 ? "]" : "}";
    fill('[', ']', [&](std::size_t) { body += deep; });
  } else {
    // A known shape yields at least the envelope, so an empty string can only mean an unknown
    // name. The benchmark server relies on this.
    return {};
  }
  body += '}';
  return body;
}

}  // namespace velquoran
