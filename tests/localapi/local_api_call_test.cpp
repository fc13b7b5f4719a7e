#include "localapi/local_api_call.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace velquoran {

namespace {

// A reply keeps its connection open until it is dropped, so that a run closes the connection
// after it has printed the reply. The server holds the connection after answering, until the
// client leaves.
TEST(CallLocalApi, ReplyHoldsItsConnectionUntilDropped) {
  constexpr auto HELD = std::chrono::seconds(6);
  FakeHttpServer server({FakeConnection{.steps = {
                                            {.bytes = "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n"
                                                      "\r\n{\"code\":0}\n"},
                                            {.pause = HELD},
                                        }}});
  const LocalApiRequest request{.host = "127.0.0.1",
                                .port = std::to_string(server.port()),
                                .path = "/api/v1/browser/start",
                                .body = JsonValue(JsonObject()),
                                .timeout_secs = 30};

  LocalApiCallResult result = call_local_api(request);

  const auto* reply = std::get_if<LocalApiReply>(&result);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string_view(reply->body), "{\"code\":0}\n");
  ASSERT_GE(reply->connection.fd, 0);
  // Still connected: nothing more to read, and no end of stream.
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(reply->connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

  const auto dropped = std::chrono::steady_clock::now();
  result = std::string();
  // The server's pause ends as soon as the client has left.
  EXPECT_EQ(server.finish().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, HELD / 2);
}

}  // namespace

}  // namespace velquoran
