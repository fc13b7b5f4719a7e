#include "http/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace velquoran {

namespace {

// The caller's time while the reply is on its way comes once a call, after the request has
// gone out and before the reply's body is seen, redirections or not; a call that never sends
// gives none.
TEST(HttpPostWaitingTest, ComesOnceBeforeTheReply) {
  struct Case {
    const char* name;
    bool redirected;
  };
  for (const Case c : {Case{"answered", false}, Case{"redirected first", true}}) {
    std::vector<FakeConnection> script;
    if (c.redirected) script.push_back(redirect_to(302, "/next"));
    script.push_back(answer(200, "{\"code\":0}"));
    FakeHttpServer server(std::move(script));
    std::vector<std::string> seen;
    const HttpBodyWatch watch{
        .start = [&](const char*, std::size_t) { seen.emplace_back("start"); },
        .waiting = [&] { seen.emplace_back("waiting"); },
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/first";
    const auto reply = http_post(url, {}, "{}", 30, &watch);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(std::string_view(reply->body), "{\"code\":0}") << c.name;
    EXPECT_EQ(seen, (std::vector<std::string>{"waiting", "start"})) << c.name;
    EXPECT_EQ(server.finish().size(), c.redirected ? 2u : 1u) << c.name;
  }

  const RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  int waited = 0;
  const HttpBodyWatch watch{.waiting = [&] { ++waited; }};
  const auto refused =
      http_post("http://127.0.0.1:" + std::to_string(refusing.port) + "/", {}, "{}", 30, &watch);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(waited, 0);
}

}  // namespace

}  // namespace velquoran
