// Reading a text while its bytes arrive must be indistinguishable from reading it whole: the
// same events in the same order, the same message at the same place, the same outline and the
// same printed bytes, however the bytes come.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/detail/json_outline.h"
#include "json/detail/json_reader.h"
#include "json/json.h"
#include "json/json_reply.h"

namespace velquoran {

namespace {

using json_text::ArrivingText;
using json_text::JsonLiteral;
using json_text::JsonToken;

// Writes down every event of the reader, with the bytes and offsets it was given.
struct RecordingHandler {
  const char* begin;
  std::string events;

  std::string at(const char* p) const { return std::to_string(p - begin); }
  bool begin_container(bool is_object, const char* bracket) {
    events += (is_object ? "{@" : "[@") + at(bracket) + " ";
    return true;
  }
  bool end_container(bool is_object, const char* past) {
    events += (is_object ? "}@" : "]@") + at(past) + " ";
    return true;
  }
  bool key(const JsonToken& token) {
    events += "k:" + std::string(token.value) + "@" + at(token.quote) + "-" + at(token.past) + " ";
    return true;
  }
  bool string(const JsonToken& token) {
    events += "s:" + std::string(token.value) + "@" + at(token.quote) + "-" + at(token.past) + " ";
    return true;
  }
  bool number(const char* first, const char* last, bool exact_integer) {
    events += "n:" + std::string(first, last) + (exact_integer ? "i " : "d ");
    return true;
  }
  bool literal(JsonLiteral which, const char* first, const char* last) {
    events += "l" + std::to_string(static_cast<int>(which)) + ":" + std::string(first, last) + " ";
    return true;
  }
};

// Bytes that come `step` at a time. With `as_asked`, each wait brings at least what the reader
// asks for, as the HTTP client does; without, only `step`, which a reader must survive too.
struct Arrival {
  std::string_view text;
  std::size_t step;
  bool as_asked;
  int waits = 0;

  ArrivingText waiting() {
    return [this](const char* end, std::size_t wanted) {
      ++waits;
      const char* const text_end = text.data() + text.size();
      const std::size_t more = as_asked ? std::max(wanted, step) : step;
      return end + std::min(more, static_cast<std::size_t>(text_end - end));
    };
  }
};

// The events and the outcome of reading `text`, whole or arriving.
std::string read_recorded(std::string_view text, Arrival* arrival) {
  json_text::Reader r = json_text::make_reader(text);
  const ArrivingText arriving = arrival != nullptr ? arrival->waiting() : ArrivingText();
  if (arrival != nullptr) {
    r.arriving = &arriving;
    r.end = text.data();
  }
  RecordingHandler handler{text.data(), {}};
  const bool read = json_text::read_json(r, handler);
  return handler.events + (read ? "=ok" : "=" + json_text::failure_message(r));
}

std::string printed(std::string_view text, const json_text::JsonTextOutline& outline) {
  std::string out;
  const auto written =
      json_text::write_pretty_json_text(outline, "\n", 1 << 16, [&](std::string_view block) {
        out += block;
        return std::expected<void, std::string>();
      });
  EXPECT_TRUE(written.has_value()) << text;
  return out;
}

void expect_same_outline(std::string_view text, Arrival& arrival) {
  const auto whole = json_text::outline_json_text(text);
  const ArrivingText arriving = arrival.waiting();
  const auto arrived = json_text::outline_arriving_json_text(text, arriving);
  ASSERT_EQ(arrived.has_value(), whole.has_value()) << text;
  if (!whole) {
    EXPECT_EQ(arrived.error(), whole.error()) << text;
    return;
  }
  EXPECT_EQ(arrived->root_at, whole->root_at) << text;
  EXPECT_EQ(arrived->objects.size(), whole->objects.size()) << text;
  EXPECT_EQ(arrived->members.size(), whole->members.size()) << text;
  EXPECT_EQ(arrived->root_members.size(), whole->root_members.size()) << text;
  EXPECT_EQ(arrived->decoded_keys, whole->decoded_keys) << text;
  EXPECT_EQ(printed(text, *arrived), printed(text, *whole)) << text;
}

// Every kind of token and every message, cut wherever the bytes may stop.
std::vector<std::string> short_texts() {
  const std::vector<std::string> documents = {
      R"({"a":[1,-0,2.5e-3,1E+2,-12345678901234567890123,18446744073709551615,true,false,null],)"
      R"("b\u00e9":"x\"y\\z\n\u0041\ud83d\ude00","c":{},"d":[],"e":{"k":"v","a":[{}]},"a":7})",
      " \r\n\t[ 1 , \"two\" , { \"3\" : 4 , \"1\" : [ ] } ] \n",
      R"(["\udc41", 1e99999999999, 0.4e00669999999999999, 1e400, -0.0, 0e99999999999])",
      "{\"z\":{\"y\":{\"x\":[[[\"deep\"]]]}},\"m\":123456789012345678901234.5e-3}",
  };
  std::vector<std::string> texts;
  for (const std::string& document : documents) {
    // Every prefix: each ends in the middle of something.
    for (std::size_t n = 0; n <= document.size(); ++n) texts.push_back(document.substr(0, n));
  }
  for (const char* faulty : {"{x}",
                             "[1,2",
                             "1 2",
                             "[1,]",
                             "{\"a\":1,}",
                             "trux",
                             "nul\n",
                             "True",
                             "[1 2]",
                             "{\"a\" 1}",
                             "\"a\x01\"",
                             "\"\\x\"",
                             "\"\\u12G4\"",
                             "\"\\u12G\"",
                             "\"\\uD800\\n\"",
                             "\"\\uD800\\u0041\"",
                             "01",
                             "-a",
                             "1.e5",
                             "+1",
                             "[1e\n]",
                             "{\"a\":1,  ",
                             "\f1",
                             "1\xC2\xA0",
                             "[\"a\nb\"]",
                             "\"\\ud800\\\n",
                             "[0.001e2147483648]",
                             "1e2147483647"}) {
    texts.push_back(faulty);
  }
  return texts;
}

TEST(JsonArriving, ReadsAsTheWholeTextDoesHoweverItsBytesCome) {
  for (const std::string& text : short_texts()) {
    const std::string whole = read_recorded(text, nullptr);
    for (const std::size_t step : {1, 2, 3, 64}) {
      for (const bool as_asked : {false, true}) {
        Arrival arrival{text, step, as_asked};
        EXPECT_EQ(read_recorded(text, &arrival), whole)
            << "text " << text << " step " << step << (as_asked ? " as asked" : "");
        Arrival again{text, step, as_asked};
        expect_same_outline(text, again);
      }
    }
  }
}

// Tokens far longer than what arrives at once are read again only a few times.
TEST(JsonArriving, LongTokensCostFewWaits) {
  const std::string long_string = "[\"" + std::string(300'000, 'a') + "\\n" +
                                  std::string(300'000, 'b') + "\"," + std::string(200'000, ' ') +
                                  "0." + std::string(200'000, '1') + "]";
  const std::string whole = read_recorded(long_string, nullptr);
  ASSERT_TRUE(whole.ends_with("=ok"));
  Arrival arrival{long_string, 1, true};
  EXPECT_EQ(read_recorded(long_string, &arrival), whole);
  EXPECT_LT(arrival.waits, 60);
  for (const std::string& cut : {long_string.substr(0, 400'000), long_string.substr(0, 700'123)}) {
    Arrival cut_arrival{cut, 4096, true};
    EXPECT_EQ(read_recorded(cut, &cut_arrival), read_recorded(cut, nullptr));
  }
}

// A text read in two parts, the latter by a second reader from a comma past `from`, gives the
// outline of one reader, or fails as one reader does: wherever the part starts, whether the
// comma lies between array elements, inside a string or between object members, whatever
// follows it, and however deep the part goes below the first reader's containers.
TEST(JsonArriving, TwoReadersOutlineAsOneDoes) {
  std::string list = R"({"msg":"ok","data":{"list":[)";
  for (int i = 0; i < 12; ++i) {
    // A decoded key of its own in each element, so that one taken for another shows.
    list += (i > 0 ? (i % 3 == 0 ? "} ,\n {" : "},{") : "{") + std::string(R"("z":)") +
            std::to_string(i) + R"(,"k\u00e9)" + std::to_string(i) +
            R"(":"},{","a":[{"y":1,"b":[{"q":2,"p":3}]},{}],"e":{"b":"}, {","a":[]})";
  }
  list += R"(}],"page":1},"code":0})";
  // Elements whose keys are in order, with a few out of order, so that few have tables.
  std::string plain = R"({"code":0,"list":[)";
  for (int i = 0; i < 40; ++i) {
    plain += (i > 0 ? "}, {" : "{") + std::string(R"("a":)") + std::to_string(i) +
             R"(,"b":"a long enough text","c":[1,2,{"x":"},{"}],)" +
             (i % 7 == 3 ? R"("e":1,"d":2)" : R"("d":{"p":[]},"e":null)");
  }
  plain += "}]}";
  std::vector<std::string> texts = {
      list,
      plain,
      // The root an array; an array closing early, with more of them after it.
      R"([{"b":1,"a":2},{"d":[{"c":1},{"a":"x"}]},{},{"b":{"c":{}}}])",
      R"({"l":[{"b":1},{"a":2}],"m":[{"y":[{"b":0},{"a":1}]},{"x":2}],"a":[{},{}]})",
      // Commas between members and inside strings that look like those between elements.
      R"({"a":{"b":1},"c":{"d":2},"e":["},{","} , {"]})",
      R"({"a":{}, {"b":1}})",
  };
  // Faults after the comma, and a part read without fault past the end of the document.
  for (const char* tail : {R"({"a":tru}])", R"({"a":1},])", R"({"a":1}, {"b":2})", R"({"a":1}]}])",
                           R"({"a":"\x"}])", R"({"a":1}] trailing)"}) {
    texts.push_back(R"([{"a":0},{"b":[{"c":1},)" + std::string(tail));
  }
  // Nesting that fits the part alone but not below the first reader's containers, and nesting
  // that fits both.
  for (const std::size_t outer : {JSON_MAX_DEPTH - 3, JSON_MAX_DEPTH - 6}) {
    texts.push_back(std::string(outer, '[') + R"({},{"a":[[[1]]]},{})" + std::string(outer, ']'));
  }

  for (const std::string& text : texts) {
    const auto whole = json_text::outline_json_text(text);
    std::size_t taken = 0;
    for (std::size_t from = 0; from <= text.size(); ++from) {
      const auto two = json_text::outline_json_text_in_two(text, from);
      taken += two && !two->part_members.empty();
      ASSERT_EQ(two.has_value(), whole.has_value()) << text << " from " << from;
      if (!whole) {
        EXPECT_EQ(two.error(), whole.error()) << text << " from " << from;
        continue;
      }
      EXPECT_EQ(two->objects.size(), whole->objects.size()) << text << " from " << from;
      EXPECT_EQ(two->members.size() + two->part_members.size(), whole->members.size())
          << text << " from " << from;
      EXPECT_EQ(two->decoded_keys, whole->decoded_keys) << text << " from " << from;
      EXPECT_EQ(printed(text, *two), printed(text, *whole)) << text << " from " << from;
      for (const std::string_view key : {"code", "data", "l", "a"}) {
        EXPECT_EQ(json_text::outline_top_level_member(*two, key),
                  json_text::outline_top_level_member(*whole, key))
            << text << " from " << from;
      }
    }
    // The long list's elements have tables, so a part taken over brings some. Looked for right
    // before a comma between its elements, the part is taken; elsewhere the first candidate
    // may lie inside a string or between the elements of a short inner array.
    if (&text == &texts.front()) {
      EXPECT_GT(taken, 0u);
      const auto two = json_text::outline_json_text_in_two(text, text.find(R"(},{"z":7)"));
      ASSERT_TRUE(two.has_value());
      EXPECT_FALSE(two->part_members.empty());
    }
  }
}

// Through the public face: a text read on the reading's threads while its bytes come in pieces
// of every size into the place they keep prints what printing the whole text does, with one
// reader and with two; a reading of other bytes is not used, and bytes that stop coming end the
// reading.
TEST(JsonArriving, ReadingAsItArrivesPrintsWhatTheWholeTextPrints) {
  const auto make_list = [](std::size_t size) {
    std::string list = "{\"msg\":\"ok\",\"list\":[";
    for (int i = 0; list.size() < size; ++i) {
      list += (i > 0 ? "," : "") + std::string(R"({"z":)") + std::to_string(i) +
              R"(,"名":"a\"b","a":[1.50,-0,true,null,{"y":1,"b":2}]})";
    }
    return list + "],\"code\":0}";
  };
  static constexpr std::string_view KEYS[] = {"code"};

  const auto print = [&](std::string_view text, JsonReplyReading* reading) {
    std::string out;
    const TextSink into_out{.write = [&](std::string_view block) {
      out += block;
      return std::expected<void, std::string>();
    }};
    const auto reply = print_pretty_json_reply(text, "\n", KEYS, into_out, reading);
    EXPECT_TRUE(reply.has_value());
    return std::make_pair(reply->was_json, out);
  };
  // Fills `place` from `text` as the reader asks, `piece` bytes at least each time, up to
  // `stop`; what has not come yet is zeros, as in fresh memory.
  const auto read_arriving = [](std::string& place, std::string_view text, std::size_t piece,
                                std::size_t stop) {
    place.assign(text.size(), '\0');
    std::size_t arrived = 0;
    return read_json_reply_as_it_arrives(place, [&](std::size_t wanted) {
      const std::size_t more = std::min(std::max(wanted, piece), stop - arrived);
      place.replace(arrived, more, text.substr(arrived, more));
      arrived += more;
      return arrived;
    });
  };
  const std::string list = make_list(300'000);
  const std::string two_readers_list = make_list(std::size_t{9} << 19);
  // Keys in order and long strings: objects without tables.
  std::string plain_list = "{\"code\":0,\"list\":[";
  for (int i = 0; plain_list.size() < 300'000; ++i) {
    plain_list += (i > 0 ? "," : "") + std::string(R"({"a":)") + std::to_string(i) +
                  R"(,"b":"环境 \"一\" and some more text to be long","c":[true,{"k":-0.5e3}]})";
  }
  plain_list += "]}";
  std::vector<std::string> texts = {list, two_readers_list, plain_list};
  // Not JSON: at the end, after the part a second reader takes, and before it.
  texts.push_back(list.substr(0, list.size() - 1) + "]");
  texts.push_back(two_readers_list.substr(0, two_readers_list.size() - 1) + "]");
  texts.push_back("{\"x\":nul," + two_readers_list.substr(1));
  for (const std::string& text : texts) {
    const auto expected = print(text, nullptr);
    for (const std::size_t piece : {std::size_t{1} << 10, std::size_t{7777}, text.size()}) {
      std::string place;
      JsonReplyReadingHandle reading = read_arriving(place, text, piece, text.size());
      ASSERT_NE(reading, nullptr);
      EXPECT_EQ(print(place, reading.get()), expected) << "piece " << piece;
    }
  }

  // The list is read by two: the outline holds tables the second reader built.
  {
    std::string place;
    JsonReplyReadingHandle reading =
        read_arriving(place, two_readers_list, 65'536, two_readers_list.size());
    ASSERT_NE(reading, nullptr);
    const auto outline = json_text::finish_json_reading(*reading, place);
    ASSERT_TRUE(outline.has_value() && outline->has_value());
    EXPECT_FALSE((*outline)->part_members.empty());
  }

  // Bytes that stopped coming halfway end the reading; a reading of a copy is not used.
  const auto expected = print(list, nullptr);
  std::string halfway;
  EXPECT_EQ(read_arriving(halfway, list, 4096, list.size() / 2), nullptr);
  std::string place;
  JsonReplyReadingHandle other = read_arriving(place, list, 4096, list.size());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(print(list, other.get()), expected);
}

// Replies of lists of random objects: keys out of order and repeated, escapes in keys and
// values, numbers of every form, nesting, long strings and large objects, white space or none.
struct ListGenerator {
  std::mt19937_64 random;
  bool spaced = false;

  std::size_t below(std::size_t n) { return random() % n; }
  void space(std::string& out) {
    if (spaced && below(3) == 0) out += below(2) ? "\n  " : " ";
  }
  void string(std::string& out, std::size_t most) {
    static const char* const PLAIN[] = {"a", "Z", "0", " ", "中", "é", "😀", "key"};
    static const char* const ESCAPES[] = {"\\n",     "\\\"",           "\\\\",    "\\/", "\\u00e9",
                                          "\\u4E2D", "\\ud83d\\ude00", "\\u0001", "\\t"};
    const bool escaped = below(3) == 0;
    out += '"';
    // Now and then one longer than the writer's space for a token.
    for (std::size_t n = below(500) == 0 ? 3000 + below(6000) : below(most); n > 0; --n) {
      out += escaped && below(3) == 0 ? ESCAPES[below(std::size(ESCAPES))]
                                      : PLAIN[below(std::size(PLAIN))];
    }
    out += '"';
  }
  void value(std::string& out, int depth) {
    static const char* const SCALARS[] = {"0",
                                          "-1",
                                          "123456789012345678901234",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "3.14",
                                          "1.50",
                                          "-0",
                                          "-0.0",
                                          "6.02E+23",
                                          "-1.5e-7",
                                          "2.5E-308",
                                          "4.9e-324",
                                          "0.1000000000000000055511151231257827",
                                          "123456789012345.6",
                                          "true",
                                          "false",
                                          "null"};
    const std::size_t kind = depth > 5 ? 2 + below(3) : below(5);
    if (kind == 0) {
      object(out, depth + 1);
    } else if (kind == 1) {
      out += '[';
      for (std::size_t i = 0, n = below(5); i < n; ++i) {
        if (i > 0) out += ',';
        space(out);
        value(out, depth + 1);
      }
      out += ']';
    } else if (kind == 2) {
      string(out, 40);
    } else {
      out += SCALARS[below(std::size(SCALARS))];
    }
  }
  void object(std::string& out, int depth) {
    static const char* const KEYS[] = {
        "\"containerCode\"", "\"containerName\"", "\"a\"", "\"zz\"", "\"id\"", "\"名\""};
    out += '{';
    // Now and then one of more members than are ranked by their prefixes alone.
    for (std::size_t i = 0, n = below(60) == 0 ? 33 + below(150) : below(9); i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      if (below(2) == 0) {
        out += KEYS[below(std::size(KEYS))];
      } else {
        string(out, 12);
      }
      space(out);
      out += ':';
      space(out);
      value(out, depth);
    }
    space(out);
    out += '}';
  }
  std::string reply(std::size_t size) {
    std::string out = R"({"code":0,"data":{"list":[)";
    // Objects only: a list that holds anything else is written by one writer.
    for (std::size_t i = 0; out.size() < size; ++i) {
      if (i > 0) out += ',';
      space(out);
      object(out, 1);
    }
    return out + R"(]},"msg":"ok"})";
  }
};

// Where two long printed texts part, for a message that stays short (gtest's own diff of two
// such texts takes more memory than the test may have).
std::string first_difference(std::string_view printed, std::string_view expected) {
  const auto [left, right] =
      std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end());
  if (left == printed.end() && right == expected.end()) return "none";
  const auto at = static_cast<std::size_t>(left - printed.begin());
  return "at byte " + std::to_string(at) + " of " + std::to_string(printed.size()) + ": \"" +
         std::string(printed.substr(at, 40)) + "\" instead of \"" +
         std::string(expected.substr(at, 40)) + "\"";
}

// Large enough for every way a reply is read and written: two readers, and long lists shared
// by two writers.
TEST(JsonArriving, GeneratedLargeRepliesPrintAsTheirValues) {
  const auto print = [](std::string_view text, JsonReplyReading* reading) {
    std::string out;
    const TextSink into_out{.write = [&](std::string_view block) {
      out += block;
      return std::expected<void, std::string>();
    }};
    static constexpr std::string_view KEYS[] = {"code", "msg"};
    const auto reply = print_pretty_json_reply(text, "\n", KEYS, into_out, reading);
    EXPECT_TRUE(reply.has_value());
    return std::make_pair(reply->was_json, out);
  };
  for (const unsigned seed : {1u, 2u, 3u}) {
    ListGenerator generator{std::mt19937_64(seed), seed == 2};
    std::string text = generator.reply(std::size_t{1300} << 10);
    // A fault late in the list, where the second reader reads: the strings hold no braces.
    if (seed == 3) text.insert(text.find("},{", text.size() * 3 / 4) + 2, ",");
    const auto value = parse_json(text);
    ASSERT_EQ(value.has_value(), seed != 3) << seed;
    const std::string expected = value ? to_pretty_json(*value) + "\n" : std::string();
    const auto expect_printed = [&](const std::pair<bool, std::string>& printed, const char* how) {
      EXPECT_EQ(printed.first, value.has_value()) << how << ", seed " << seed;
      EXPECT_EQ(first_difference(printed.second, expected), "none") << how << ", seed " << seed;
    };
    expect_printed(print(text, nullptr), "whole");

    // As the bytes arrive, in pieces of random size.
    std::string place(text.size(), '\0');
    std::size_t arrived = 0;
    std::mt19937_64 pieces(seed);
    JsonReplyReadingHandle reading = read_json_reply_as_it_arrives(place, [&](std::size_t) {
      const std::size_t more = std::min(text.size() - arrived, 1 + pieces() % (128 << 10));
      place.replace(arrived, more, text.substr(arrived, more));
      arrived += more;
      return arrived;
    });
    ASSERT_NE(reading, nullptr);
    expect_printed(print(place, reading.get()), "as it arrived");

    if (value) {
      const auto two = json_text::outline_json_text_in_two(text, text.size() / 3);
      ASSERT_TRUE(two.has_value());
      std::string out;
      ASSERT_TRUE(json_text::write_pretty_json_text(*two, "\n", 1 << 16, [&](std::string_view b) {
        out += b;
        return std::expected<void, std::string>();
      }));
      EXPECT_EQ(first_difference(out, expected), "none") << "in two parts, seed " << seed;
    }
  }
}

// An object is put in key order once its closing brace has come, while the bytes after it may
// be arriving at that moment: its keys must be read only up to that brace. (The
// ThreadSanitizer run sees a read past it race with the writes of the bytes that follow.)
TEST(JsonArriving, KeysAreReadOnlyWhereTheirBytesHaveCome) {
  std::string text = R"({"list":[)";
  for (int i = 0; i < 3000; ++i) {
    // A repeated key, and two that share their first eight bytes.
    text +=
        (i > 0 ? "," : "") + std::string(R"({"containerName":1,"containerCode":2,"k":3,"k":4})");
  }
  text += "]}";
  std::string place(text.size(), '\0');
  std::size_t arrived = 0;
  JsonReplyReadingHandle reading = read_json_reply_as_it_arrives(place, [&](std::size_t) {
    // Up to the next closing brace, with it, after a pause in which the reader reaches the
    // bytes so far.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    const std::size_t brace = text.find('}', arrived);
    const std::size_t more = (brace == std::string::npos ? text.size() : brace + 1) - arrived;
    place.replace(arrived, more, text.substr(arrived, more));
    arrived += more;
    return arrived;
  });
  ASSERT_NE(reading, nullptr);
  const auto outline = json_text::finish_json_reading(*reading, place);
  ASSERT_TRUE(outline.has_value() && outline->has_value());
  std::string out;
  ASSERT_TRUE(json_text::write_pretty_json_text(**outline, "\n", 1 << 16, [&](std::string_view b) {
    out += b;
    return std::expected<void, std::string>();
  }));
  EXPECT_EQ(out, to_pretty_json(*parse_json(text)) + "\n");
}

}  // namespace

}  // namespace velquoran
