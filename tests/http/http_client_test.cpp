#include "http/http_client.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace velquoran {

namespace {

// The caller's time while the reply is on its way comes once a call, after the request has
// gone out and before the reply's body is seen, redirections or not, with a check that holds
// until the reply is there; a call that never sends gives none.
TEST(HttpPostWaitingTest, ComesOnceBeforeTheReply) {
  struct Case {
    const char* name;
    bool redirected;
  };
  for (const Case c : {Case{"answered", false}, Case{"redirected first", true}}) {
    std::vector<FakeConnection> script;
    if (c.redirected) script.push_back(redirect_to(302, "/next"));
    FakeConnection later = answer(200, "{\"code\":0}");
    later.steps[0].pause = std::chrono::milliseconds(300);
    script.push_back(std::move(later));
    FakeHttpServer server(std::move(script));
    std::vector<std::string> seen;
    const HttpBodyWatch watch{
        .start = [&](const char*, std::size_t) { seen.emplace_back("start"); },
        .waiting =
            [&](const AnswerPending& pending) {
              seen.emplace_back(pending() ? "waiting" : "waiting after the reply");
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (pending() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              seen.emplace_back(pending() ? "still waiting" : "arrived");
            },
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/first";
    const auto reply = http_post(url, {}, "{}", 30, &watch);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(std::string_view(reply->body), "{\"code\":0}") << c.name;
    EXPECT_EQ(seen, (std::vector<std::string>{"waiting", "arrived", "start"})) << c.name;
    EXPECT_EQ(server.finish().size(), c.redirected ? 2u : 1u) << c.name;
  }

  const RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  int waited = 0;
  const HttpBodyWatch watch{.waiting = [&](const AnswerPending&) { ++waited; }};
  const auto refused =
      http_post("http://127.0.0.1:" + std::to_string(refusing.port) + "/", {}, "{}", 30, &watch);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(waited, 0);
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
    if (c.cancel_after != 0ms) EXPECT_EQ(server.finish().size(), 1u) << c.name;
  }
}

}  // namespace velquoran
