#include "http/http_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquoran {

namespace {

// A connected pair: the client's end for the exchange, the server's for the test to play.
struct SocketPair {
  OwnedDescriptor client;
  OwnedDescriptor server;
};

SocketPair socket_pair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  return {OwnedDescriptor(ends[0]), OwnedDescriptor(ends[1])};
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string read_body(HttpConnection& connection) {
  auto body = read_reply_body(connection, deadline_after(5));
  EXPECT_TRUE(body.has_value());
  return body ? std::string(*body) : std::string();
}

// Heads as servers write them, each already waiting when the request goes out: the final head's
// status and what comes after it.
TEST(HttpExchangeTest, ReadsTheFinalHeadOfEachForm) {
  struct Case {
    const char* label;
    std::string reply;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"no reason phrase", "HTTP/1.1 200\r\ncontent-length: 2\r\n\r\n{}", 200, "{}"},
      {"interim heads skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nx-a: b\r\n\r\n"
       "HTTP/1.1 201 Created\r\ncontent-length: 3\r\n\r\nabc",
       201, "abc"},
      {"an interim head without reason phrase",
       "HTTP/1.1 103\r\nlink: </a>\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 200, ""},
      {"a body to the end of the stream", "HTTP/1.0 200 OK\r\n\r\ntill the end", 200,
       "till the end"},
  };
  for (const Case& c : cases) {
    SocketPair pair = socket_pair();
    ASSERT_NO_FATAL_FAILURE(send_text(pair.server.get(), c.reply));
    ::shutdown(pair.server.get(), SHUT_WR);
    HttpConnection connection;
    const auto head = send_request_on(connection, std::move(pair.client), "POST / HTTP/1.1\r\n\r\n",
                                      "{}", deadline_after(5));
    ASSERT_TRUE(head.has_value()) << c.label;
    EXPECT_EQ(head->status, c.status) << c.label;
    EXPECT_EQ(read_body(connection), c.body) << c.label;
  }
}

// A server that answers before it has read the request, and reads no more, has answered: the
// client stops sending a body that would never fit instead of blocking in its write.
TEST(HttpExchangeTest, AReplyThatComesWhileTheBodyGoesOutEndsTheSending) {
  SocketPair pair = socket_pair();
  ASSERT_NO_FATAL_FAILURE(send_text(
      pair.server.get(), "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 4\r\n\r\nbig!"));
  const std::string body(std::size_t{16} << 20, 'x');
  HttpConnection connection;
  const auto head = send_request_on(connection, std::move(pair.client), "POST / HTTP/1.1\r\n\r\n",
                                    body, deadline_after(5));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 413);
  EXPECT_EQ(read_body(connection), "big!");
}

// What is not a reply head fails the exchange, and a server that says nothing meets the time
// limit.
TEST(HttpExchangeTest, NoReplyHeadIsAFailure) {
  for (const std::string_view reply : {std::string_view("SSH-2.0-OpenSSH\r\n\r\n"),
                                       std::string_view("HTTP/1.1 200 OK\r\ncontent-le")}) {
    SocketPair pair = socket_pair();
    ASSERT_NO_FATAL_FAILURE(send_text(pair.server.get(), reply));
    ::shutdown(pair.server.get(), SHUT_WR);
    HttpConnection connection;
    const auto head = send_request_on(connection, std::move(pair.client), "POST / HTTP/1.1\r\n\r\n",
                                      "", deadline_after(5));
    ASSERT_FALSE(head.has_value()) << reply;
    EXPECT_EQ(head.error(), ExchangeFailure::kFailed) << reply;
  }
  SocketPair silent = socket_pair();
  HttpConnection connection;
  const auto head = send_request_on(connection, std::move(silent.client), "POST / HTTP/1.1\r\n\r\n",
                                    "", deadline_after(1));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error(), ExchangeFailure::kTimedOut);
}

}  // namespace

}  // namespace velquoran
