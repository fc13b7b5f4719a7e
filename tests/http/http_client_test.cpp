#include "http/http_client.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace velquoran {

namespace {

using namespace std::chrono_literals;

std::string sized_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
}

// What a body reader saw: the place, and the counts `receive` gave, asking one byte at a time.
struct SeenBody {
  int calls = 0;
  const char* place = nullptr;
  std::size_t size = 0;
  std::vector<std::size_t> counts;
  std::string bytes;  // as they stood in the place when the reader was done
};

HttpBodyReader recording_reader(SeenBody& seen) {
  return [&seen](std::string_view place, const HttpBodyReceive& receive) {
    ++seen.calls;
    seen.place = place.data();
    seen.size = place.size();
    // What is in place already, then each wait.
    for (std::size_t have = 0, rounds = 0; have < place.size() && rounds < 10'000; ++rounds) {
      const std::size_t now = receive(rounds == 0 ? 0 : 1);
      if (now == have) break;  // nothing more comes
      have = now;
      seen.counts.push_back(now);
    }
    const std::size_t have = seen.counts.empty() ? 0 : seen.counts.back();
    seen.bytes.assign(place.data(), have);
  };
}

// The reader sees the body come in the pieces the server sends, in the place the reply's body
// then holds; it is not shown a redirection's body, nor a body of another framing, and one cut
// short ends the call as a body failure.
TEST(HttpBodyReaderTest, SeesTheFinalBodyArriveInItsOwnPlace) {
  const std::string body = std::string(3000, 'a') + std::string(3000, 'b') + "end";
  const auto in_pieces = [&] {
    return FakeConnection{.steps = {{.bytes = sized_head(body.size()) + body.substr(0, 3000)},
                                    {.pause = 60ms, .bytes = body.substr(3000, 3000)},
                                    {.pause = 60ms, .bytes = body.substr(6000)}}};
  };
  for (const bool redirected : {false, true}) {
    std::vector<FakeConnection> script;
    if (redirected) script.push_back(redirect_to(307, "/next"));
    script.push_back(in_pieces());
    FakeHttpServer server(std::move(script));
    SeenBody seen;
    const auto reply = http_post("http://127.0.0.1:" + std::to_string(server.port()) + "/", {},
                                 "{}", 30, recording_reader(seen));
    ASSERT_TRUE(reply.has_value()) << redirected;
    EXPECT_EQ(std::string_view(reply->body), body);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.place, reply->body.data());
    EXPECT_EQ(seen.size, body.size());
    EXPECT_EQ(seen.bytes, body);
    // The piece that came with the head, then the other two, counted up to the whole.
    ASSERT_GE(seen.counts.size(), 3u);
    EXPECT_LE(seen.counts.front(), 3000u);
    EXPECT_EQ(seen.counts.back(), body.size());
    EXPECT_TRUE(std::is_sorted(seen.counts.begin(), seen.counts.end()));
  }

  {
    FakeHttpServer server({FakeConnection{.steps = {{.bytes = "HTTP/1.1 200 OK\r\n"
                                                              "transfer-encoding: chunked\r\n\r\n"
                                                              "3\r\nabc\r\n0\r\n\r\n"}}}});
    SeenBody seen;
    const auto reply = http_post("http://127.0.0.1:" + std::to_string(server.port()) + "/", {},
                                 "{}", 30, recording_reader(seen));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::string_view(reply->body), "abc");
    EXPECT_EQ(seen.calls, 0);
  }

  {
    FakeHttpServer server(
        {FakeConnection{.steps = {{.bytes = sized_head(body.size()) + body.substr(0, 4000)}}}});
    SeenBody seen;
    const auto reply = http_post("http://127.0.0.1:" + std::to_string(server.port()) + "/", {},
                                 "{}", 30, recording_reader(seen));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpFailureKind::kBody);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bytes, body.substr(0, 4000));
  }
}

// A reader that stops early or throws leaves the body to be read to its end as without it.
TEST(HttpBodyReaderTest, TheBodyIsReadOnWhateverTheReaderDoes) {
  const std::string body(20'000, 'x');
  const HttpBodyReader readers[] = {
      [](std::string_view, const HttpBodyReceive&) {},
      [](std::string_view, const HttpBodyReceive& receive) {
        receive(10);
        throw std::runtime_error("the reader's own trouble");
      },
  };
  for (const HttpBodyReader& reader : readers) {
    FakeHttpServer server(
        {FakeConnection{.steps = {{.bytes = sized_head(body.size()) + body.substr(0, 100)},
                                  {.pause = 30ms, .bytes = body.substr(100)}}}});
    const auto reply =
        http_post("http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, "{}", 30, reader);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::string_view(reply->body), body);
  }
}

}  // namespace

// A readable cancel descriptor ends the call in whatever wait it is, head or body; one that
// stays quiet changes nothing.
TEST(HttpPostCancelTest, AReadableDescriptorEndsTheCallInAnyWait) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    FakeConnection connection;
    std::optional<std::chrono::milliseconds> cancel_after;  // none: never
    std::optional<HttpFailureKind> failure;                 // none: the reply
  };
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n";
  Case cases[] = {
      {"waiting for the head",
       {.steps = {{.pause = 8s, .bytes = head + "{\"code\":0}"}}},
       200ms,
       HttpFailureKind::kSend},
      {"cancelled before the call",
       {.steps = {{.pause = 8s, .bytes = head + "{\"code\":0}"}}},
       0ms,
       HttpFailureKind::kSend},
      {"reading the body",
       {.steps = {{.bytes = head + "{\"co"}, {.pause = 8s, .bytes = "de\":0}"}}},
       200ms,
       HttpFailureKind::kBody},
      {"never cancelled",
       {.steps = {{.pause = 100ms, .bytes = head + "{\"code\":0}"}}},
       std::nullopt,
       std::nullopt},
  };
  for (Case& c : cases) {
    FakeHttpServer server({std::move(c.connection)});
    const int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel_fd, 0);
    const auto cancel = [&] {
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(cancel_fd, &one, sizeof one), 8);
    };
    if (c.cancel_after == 0ms) cancel();
    std::thread canceller;
    if (c.cancel_after > 0ms) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(*c.cancel_after);
        cancel();
      });
    }
    const auto begun = std::chrono::steady_clock::now();
    const auto reply = http_post("http://127.0.0.1:" + std::to_string(server.port()) + "/", {},
                                 "{}", 30, nullptr, cancel_fd);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (canceller.joinable()) canceller.join();
    ::close(cancel_fd);
    if (c.failure) {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error().kind, *c.failure) << c.name;
      EXPECT_LT(took, 3s) << c.name;
    } else {
      ASSERT_TRUE(reply.has_value()) << c.name;
      EXPECT_EQ(std::string_view(reply->body), "{\"code\":0}") << c.name;
    }
    // Cancelled before the call, it may end before the connection is made, or after.
    if (c.cancel_after != 0ms) {
      EXPECT_EQ(server.finish().size(), 1u) << c.name;
    }
  }
}

}  // namespace velquoran
