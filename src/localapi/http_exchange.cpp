/*
 * Carries out one HTTP exchange at a time over a plain TCP connection, blocking the caller until
 * it completes, fails or runs past its deadline. Sending resolves the host, connects, writes the
 * request and reads the reply head; the connection and parser then stay in the client's state,
 * where the body read picks them up. The body is therefore read after a successful send on the
 * same client, and reading it closes the connection. A new send drops whatever the previous
 * exchange left behind.
 */
#include "localapi/http_exchange.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A reply head larger than this is not a Local API reply.
constexpr std::uint32_t MAX_REPLY_HEAD_BYTES = 1 << 20;

// Room reserved for a body before it arrives. The announced length only says what the server
// claims: reserving all of a "content-length: 100000000000" threw std::bad_alloc from inside
// the parser, where nothing can catch it, and the process aborted.
constexpr std::size_t RESERVED_BODY_BYTES_AT_MOST = 1 << 20;

// A string body, as http::string_body, except that it reserves no more than the bound above
// and that running out of memory fails the read instead of throwing through the parser.
struct ReplyBody {
  using value_type = std::string;

  // The parser calls init once before the body, put for each piece that arrives, and finish at the
  // end. Errors are reported through the error argument, which stops the read.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& error) {
      error = {};
      // No length is known for a chunked body or one that ends when the server closes; the string
      // then simply grows as data comes in.
      if (!length) return;
      try {
        body_.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(*length, RESERVED_BODY_BYTES_AT_MOST)));
      } catch (const std::exception&) {
        error = http::error::buffer_overflow;
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& error) {
      // The old size is where the new bytes go: with 10 bytes held and 5 arriving, the string
      // grows to 15 and the copy starts at offset 10.
      const std::size_t size = body_.size();
      const std::size_t extra = beast::buffer_bytes(buffers);
      try {
        body_.resize(size + extra);
      } catch (const std::exception&) {
        error = http::error::buffer_overflow;
        return 0;
      }
      net::buffer_copy(net::buffer(body_.data() + size, extra), buffers);
      error = {};
      // Reporting every byte as consumed lets the parser move on; a smaller number would have it
      // offer the rest again.
      return extra;
    }

    void finish(error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

// What one exchange keeps between sending and reading the body. The context is declared first so
// that it is destroyed last, after the stream that refers to it.
struct HttpClientState {
  net::io_context io{1};
  std::optional<beast::tcp_stream> stream;
  // Holds bytes received but not yet parsed, which may include the start of the body or of a
  // following head, so it has to outlive each single read.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<ReplyBody>> parser;
};

// Defaulted here, below the definition of HttpClientState, because destroying the owned state
// needs the complete type.
HttpClient::HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

// Each step starts one asynchronous operation and runs the context until it has completed,
// which keeps the call sequential while the stream's timer bounds every wait.
void run_to_completion(net::io_context& io) {
  // A context that has run out of work counts as stopped, and run would return at once without
  // this restart. Since run returns after the handler has finished, handlers may capture the
  // caller's locals by reference.
  io.restart();
  io.run();
}

void apply_deadline(beast::tcp_stream& stream, const Deadline& deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

bool has_passed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

TransportFailure classify(const error_code& error) {
  // The first code comes from the stream's own timer, the second from the operating system giving
  // up on the connection; callers see both as a timeout.
  if (error == beast::error::timeout || error == net::error::timed_out) {
    return TransportFailure::kTimedOut;
  }
  return TransportFailure::kFailed;
}

struct LookupResult {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
};

// The system resolver cannot be interrupted, so it runs on a thread of its own that the call
// leaves behind when the deadline passes first; the thread only touches the shared result.
std::expected<std::vector<tcp::endpoint>, TransportFailure> look_up(const std::string& name,
                                                                    std::uint16_t port,
                                                                    const Deadline& deadline) {
  auto result = std::make_shared<LookupResult>();
  // Name and port are captured by value and the result by shared pointer, because the thread may
  // outlive this call and its arguments.
  std::thread([result, name, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets alone avoids getting the same address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<tcp::endpoint> endpoints;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Other address families could not be represented by a tcp endpoint.
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // The port was passed to getaddrinfo as the service, so the copied address already
        // contains it; resize then records the real length for its family.
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
      }
      ::freeaddrinfo(found);
    }
    const std::lock_guard lock(result->mutex);
    result->endpoints = std::move(endpoints);
    result->done = true;
    result->finished.notify_all();
  }).detach();

  std::unique_lock lock(result->mutex);
  if (deadline) {
    // Testing done covers both spurious wake-ups and a lookup that finished before the wait began.
    if (!result->finished.wait_until(lock, *deadline, [&] { return result->done; })) {
      return std::unexpected(TransportFailure::kTimedOut);
    }
  } else {
    result->finished.wait(lock, [&] { return result->done; });
  }
  // A failed lookup and one without usable addresses both arrive here as an empty list.
  if (result->endpoints.empty()) return std::unexpected(TransportFailure::kFailed);
  return std::move(result->endpoints);
}

std::expected<std::vector<tcp::endpoint>, TransportFailure> endpoints_of(const UrlHost& host,
                                                                         std::uint16_t port,
                                                                         const Deadline& deadline) {
  switch (host.kind) {
    case UrlHostKind::kIpv4:
      return std::vector{tcp::endpoint(net::ip::address_v4(host.ipv4), port)};
    case UrlHostKind::kIpv6: {
      net::ip::address_v6::bytes_type bytes;
      for (std::size_t i = 0; i < 8; ++i) {
        // Each 16-bit piece is split high byte first, as network order requires: 0x12AB in piece 0
        // becomes bytes 0x12 and 0xAB.
        bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
      }
      return std::vector{tcp::endpoint(net::ip::address_v6(bytes), port)};
    }
    case UrlHostKind::kDomain:
      break;
  }
  return look_up(host.domain, port, deadline);
}

// A Beast parser handles a single message, so each head needs a new one. The body limit is lifted
// because the default would reject large replies; the buffer is left alone, as it may already hold
// the next head.
void reset_parser(HttpClientState& state) {
  state.parser.emplace();
  state.parser->body_limit(boost::none);
  state.parser->header_limit(MAX_REPLY_HEAD_BYTES);
}

void close_connection(HttpClientState& state) {
  if (state.stream) {
    error_code ignored;
    // The overload with an error code keeps a failed close from throwing; the connection is being
    // dropped either way.
    state.stream->socket().close(ignored);
    state.stream.reset();
  }
  state.parser.reset();
  // Leftover bytes would otherwise be parsed as the beginning of the next reply.
  state.buffer.clear();
}

}  // namespace

// Zero means no deadline, and so does a wait too long for the clock. With a nanosecond clock
// counting in 64 bits the range ends near 9.2 billion seconds, so 10000000000 yields none instead
// of overflowing in the addition.
Deadline deadline_after(std::uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::expected<HttpClient, std::string> create_http_client() {
  try {
    HttpClient client;
    client.state = std::make_unique<HttpClientState>();
    return client;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The client must hold a state, as one from create_http_client does. The head is sent exactly as
// given, so it must already include its closing blank line. On success the body is still unread.
std::expected<ReplyHead, TransportFailure> send_request(HttpClient& client, const UrlHost& host,
                                                        std::uint16_t port, std::string_view head,
                                                        std::string_view body,
                                                        const Deadline& deadline) {
  HttpClientState& state = *client.state;
  close_connection(state);

  auto endpoints = endpoints_of(host, port, deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  // Literal addresses skip the lookup and its timed wait, so a deadline already past is caught
  // here, before a socket is opened.
  if (has_passed(deadline)) return std::unexpected(TransportFailure::kTimedOut);

  state.stream.emplace(state.io);
  // Set once as an absolute time, it covers connecting, writing and reading the head together
  // rather than granting each step the full wait.
  apply_deadline(*state.stream, deadline);
  error_code error;
  state.stream->async_connect(*endpoints,
                              [&](const error_code& e, const tcp::endpoint&) { error = e; });
  run_to_completion(state.io);
  if (error) return std::unexpected(classify(error));

  const std::array<net::const_buffer, 2> request = {net::buffer(head), net::buffer(body)};
  net::async_write(*state.stream, request, [&](const error_code& e, std::size_t) { error = e; });
  run_to_completion(state.io);
  if (error) return std::unexpected(classify(error));

  // Skips interim replies: a 100 followed by a 200 takes two rounds, and the 200 is returned.
  while (true) {
    reset_parser(state);
    http::async_read_header(*state.stream, state.buffer, *state.parser,
                            [&](const error_code& e, std::size_t) { error = e; });
    run_to_completion(state.io);
    if (error) return std::unexpected(classify(error));
    const unsigned status = state.parser->get().result_int();
    // "101 Switching Protocols" ends the exchange like a final head: nothing asked for it.
    if (status >= 100 && status < 200 && status != 101) continue;

    ReplyHead reply{.status = static_cast<std::uint16_t>(status)};
    const auto& fields = state.parser->get();
    if (const auto location = fields.find(http::field::location); location != fields.end()) {
      reply.location = std::string(location->value());
    }
    return reply;
  }
}

std::expected<std::string, TransportFailure> read_reply_body(HttpClient& client,
                                                             const Deadline& deadline) {
  HttpClientState& state = *client.state;
  // Both are gone once a body has been read, so a second call fails here, as does a call before
  // any send.
  if (!state.stream || !state.parser) return std::unexpected(TransportFailure::kFailed);
  // A reply without a body, such as a 204 or one with content length 0, is complete as soon as its
  // head is parsed.
  if (!state.parser->is_done()) {
    apply_deadline(*state.stream, deadline);
    error_code error;
    http::async_read(*state.stream, state.buffer, *state.parser,
                     [&](const error_code& e, std::size_t) { error = e; });
    run_to_completion(state.io);
    if (error) {
      close_connection(state);
      return std::unexpected(classify(error));
    }
  }
  // The body has to be moved out before closing, which destroys the parser that owns it.
  std::string body = state.parser->release().body();
  close_connection(state);
  return body;
}
