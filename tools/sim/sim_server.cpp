#include "sim/sim_server.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <random>
#include <vector>

#include "common/console.h"

namespace velquoran {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A client that connects and sends nothing, or sends slowly, is let go after this long.
constexpr std::chrono::seconds REQUEST_READ_LIMIT{10};
// A client that stops reading is let go after this long; a reply of gigabytes still fits.
constexpr std::chrono::seconds REPLY_SEND_LIMIT{120};
constexpr std::chrono::seconds IPC_LIMIT{5};
constexpr std::size_t IPC_REQUEST_LIMIT = 64 << 10;
// After a failed accept that is not about one connection (out of descriptors, say): the
// clients wait in the backlog this long before the next try.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};
// Reads of one connection before the others get their turn.
constexpr int READS_PER_TURN = 16;

// What every connection shares. It outlives the event loop, whose end destroys the
// connections still open.
struct Shared {
  SimServing& serving;
  // One read buffer for all: bytes are taken out of it before the next read, so an idle
  // connection holds none.
  std::vector<char> chunk = std::vector<char>(std::size_t{64} << 10);
  std::uint64_t pending_body_bytes = 0;
  std::mt19937_64 random{std::random_device{}()};
};

// One accepted connection: reads while `reading_`, reads and drops while `holding_` (until the
// client goes), and ends by sending and closing, closing, or a reset. Its one timer bounds
// whatever it waits for.
template <typename Protocol>
class Connection : public std::enable_shared_from_this<Connection<Protocol>> {
 public:
  using Socket = typename Protocol::socket;

  Connection(Socket socket, Shared& shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  void start(Clock::duration read_limit) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    reading_ = true;
    after(read_limit, [](Connection& connection) { connection.close(); });
    listen();
  }

 protected:
  // Bytes that arrived while reading.
  virtual void on_bytes(std::string_view bytes) = 0;
  // The client sent all it will, while reading.
  virtual void on_end() = 0;

  // Runs `then` once `wait` has passed, unless the connection closed first; replaces the
  // previous wait.
  void after(Clock::duration wait, std::function<void(Connection&)> then) {
    timer_.expires_after(wait);
    timer_.async_wait([self = this->shared_from_this(), then = std::move(then)](error_code error) {
      if (error || !self->socket_.is_open()) return;
      try {
        then(*self);
      } catch (const std::exception&) {
        self->close();  // one connection's failure (out of memory, say) ends it alone
      }
    });
  }

  void stop_timer() { timer_.cancel(); }

  // Reads again, or goes on reading, once bytes arrive.
  void listen() {
    if (waiting_) return;
    waiting_ = true;
    socket_.async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code error) {
      self->waiting_ = false;
      if (!error) self->read_ready();
    });
  }

  // From now on what the client sends is dropped, and its going closes the connection.
  void hold_until_gone() {
    reading_ = false;
    holding_ = true;
    listen();
  }

  void send_then_close(std::string head, std::string body, Clock::duration limit) {
    reading_ = false;
    holding_ = false;
    head_ = std::move(head);
    body_ = std::move(body);
    after(limit, [](Connection& connection) { connection.close(); });
    const std::array buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers,
                      [self = this->shared_from_this()](error_code error, std::size_t) {
                        if (!error) {
                          error_code ignored;
                          self->socket_.shutdown(Socket::shutdown_send, ignored);
                        }
                        self->close();
                      });
  }

  void close() {
    reading_ = false;
    holding_ = false;
    timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
  }

  // The peer sees its connection reset instead of closed.
  void reset() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
  }

  Socket socket_;
  asio::steady_timer timer_;
  Shared& shared_;
  bool reading_ = false;

 private:
  void read_ready() {
    try {
      for (int turn = 0; turn < READS_PER_TURN && (reading_ || holding_); ++turn) {
        error_code error;
        const std::size_t n = socket_.read_some(asio::buffer(shared_.chunk), error);
        if (error == asio::error::would_block || error == asio::error::try_again) break;
        if (error == asio::error::eof && reading_) {
          on_end();
          return;
        }
        if (error) {
          close();
          return;
        }
        if (reading_) on_bytes(std::string_view(shared_.chunk.data(), n));
      }
    } catch (const std::exception&) {
      close();
      return;
    }
    if ((reading_ || holding_) && socket_.is_open()) listen();
  }

  bool holding_ = false;
  bool waiting_ = false;
  std::string head_;
  std::string body_;
};

void report(SimServing& serving, const std::string& console_line, SimLogRecord record) {
  if (serving.report.console) (void)write_stdout(console_line + "\n");
  // Best effort, as the console line: a log that cannot be written does not stop the serving.
  if (serving.report.log_fd >= 0)
    (void)write_all(serving.report.log_fd, sim_log_line(record) + "\n");
  keep_request(serving.runtime, std::move(record));
}

std::string reply_head(int status, std::size_t body_size, bool raw) {
  return http_head(status, {raw ? "content-type: application/octet-stream"
                                : "content-type: application/json; charset=utf-8",
                            "content-length: " + std::to_string(body_size), "connection: close"});
}

class HttpConnection final : public Connection<asio::ip::tcp> {
 public:
  HttpConnection(Socket socket, Shared& shared)
      : Connection(std::move(socket), shared), arrived_(std::chrono::system_clock::now()) {}
  ~HttpConnection() override { release_budget(); }

 private:
  void on_bytes(std::string_view bytes) override {
    anything_came_ = true;
    if (const auto failure = framer_.take(bytes)) {
      unreadable(*failure);
    } else if (admitted() && framer_.done()) {
      answer();
    }
  }

  void on_end() override { unreadable(framer_.at_end(anything_came_)); }

  // Holds what the request's body takes or announces against the budget of all connections;
  // past it the request is answered at once.
  bool admitted() {
    const std::uint64_t held = framer_.body_bytes_held();
    if (held <= reserved_) return true;
    if (shared_.pending_body_bytes + (held - reserved_) > SIM_PENDING_BODY_BUDGET) {
      reading_ = false;
      release_budget();
      const SimHttpAnswer busy = busy_answer();
      report(shared_.serving, busy.log_line,
             {.time = arrived_, .status = busy.status, .code = busy.code});
      send_answer(busy);
      return false;
    }
    shared_.pending_body_bytes += held - reserved_;
    reserved_ = held;
    return true;
  }

  void release_budget() {
    shared_.pending_body_bytes -= reserved_;
    reserved_ = 0;
  }

  static SimHttpAnswer busy_answer() {
    const JsonValue reply = mark_simulated(sim_failure(
        503, "[velquoran-sim] too many request bodies are being received at once; try again"));
    return {.status = 503,
            .body = to_compact_json(reply),
            .code = *reply.find_member("code"),
            .log_line = "(request refused: too many request bodies at once) -> 503"};
  }

  void unreadable(HttpRequestFailure failure) {
    reading_ = false;
    const auto answer = answer_unreadable_request(failure);
    if (!answer) {
      close();
      return;
    }
    report(shared_.serving, answer->log_line,
           {.time = arrived_, .status = answer->status, .code = answer->code});
    send_answer(*answer);
  }

  void answer() {
    reading_ = false;
    HttpRequest request = framer_.request();
    release_budget();
    SimServing& serving = shared_.serving;
    std::string path = request_target_path(request.target);
    if (serving.admin && is_admin_path(path)) {
      answer_admin(request);
      return;
    }
    answer_ = answer_http_request(serving.runtime.model, serving.runtime.rules, serving.catalogue,
                                  serving.settings, request);
    const bool replies = answer_.end == SimExchangeEnd::kReply;
    report(serving, answer_.log_line,
           {.time = arrived_,
            .method = request.method,
            .path = std::move(path),
            .authorization = request.header("authorization") != nullptr,
            .body = std::move(request.body),
            .status = replies ? std::optional<int>(answer_.status) : std::nullopt,
            .code = answer_.code});
    if (answer_.end == SimExchangeEnd::kStall) {
      stop_timer();
      hold_until_gone();
      return;
    }
    const Clock::duration wait = drawn_latency();
    if (wait <= Clock::duration::zero()) {
      finish();
      return;
    }
    // The client may give up meanwhile: its going ends the wait.
    hold_until_gone();
    after(wait, [](auto& connection) { static_cast<HttpConnection&>(connection).finish(); });
  }

  Clock::duration drawn_latency() {
    if (answer_.jitter.count() == 0) return answer_.latency;
    std::uniform_int_distribution<std::int64_t> spread(-answer_.jitter.count(),
                                                       answer_.jitter.count());
    return std::max(std::chrono::milliseconds(0),
                    answer_.latency + std::chrono::milliseconds(spread(shared_.random)));
  }

  void finish() {
    switch (answer_.end) {
      case SimExchangeEnd::kDrop:
        close();
        return;
      case SimExchangeEnd::kReset:
        reset();
        return;
      default:
        send_answer(answer_);
    }
  }

  void send_answer(const SimHttpAnswer& answer) {
    send_then_close(reply_head(answer.status, answer.body.size(), answer.raw), answer.body,
                    REPLY_SEND_LIMIT);
  }

  void answer_admin(const HttpRequest& request) {
    error_code error;
    const auto peer = socket_.remote_endpoint(error);
    SimAdminAnswer answer;
    if (error || !peer.address().is_loopback()) {
      answer = {.status = 403,
                .body = "{\"error\":\"[velquoran-sim] the admin API answers this machine only\"}"};
    } else {
      answer = answer_admin_request(shared_.serving.runtime, shared_.serving.catalogue, request);
    }
    std::string head = reply_head(answer.status, answer.body.size(), false);
    send_then_close(std::move(head), std::move(answer.body), REPLY_SEND_LIMIT);
  }

  HttpRequestFramer framer_;
  bool anything_came_ = false;
  std::uint64_t reserved_ = 0;
  std::chrono::system_clock::time_point arrived_;
  SimHttpAnswer answer_;
};

class IpcConnection final : public Connection<asio::local::stream_protocol> {
 public:
  using Connection::Connection;

 private:
  void on_bytes(std::string_view bytes) override {
    line_.append(bytes.substr(0, IPC_REQUEST_LIMIT - line_.size()));
    if (const std::size_t feed = line_.find('\n'); feed != std::string::npos) {
      line_.resize(feed + 1);
      respond();
    } else if (line_.size() >= IPC_REQUEST_LIMIT) {
      respond();
    }
  }

  void on_end() override {
    if (line_.empty()) {
      close();
    } else {
      respond();
    }
  }

  void respond() {
    const SimIpcService& ipc = shared_.serving.ipc;
    switch (ipc.mode) {
      case SimIpcMode::kSilent:
        // Holds the connection until the client gives up or the simulator stops.
        stop_timer();
        hold_until_gone();
        return;
      case SimIpcMode::kGarbage:
        send_then_close("", std::string(SIM_IPC_GARBAGE), IPC_LIMIT);
        return;
      default:
        send_then_close("", answer_ipc_request(ipc.identity, line_), IPC_LIMIT);
        return;
    }
  }

  std::string line_;
};

// An accept loop on the event loop. Clients past what the process can hold wait in the
// listen backlog, never closed.
asio::ip::tcp protocol_of(const asio::ip::tcp::acceptor&) {
  return asio::ip::tcp::v4();
}
asio::local::stream_protocol protocol_of(const asio::local::stream_protocol::acceptor&) {
  return {};
}

template <typename Protocol>
struct Listener {
  Listener(asio::io_context& io, std::function<void(typename Protocol::socket)> serve)
      : acceptor(io), backoff(io), serve(std::move(serve)) {}

  std::expected<void, std::string> take_over(const ListeningSocket& listening) {
    // The listener keeps its own descriptor, whose closing removes the socket file.
    const int fd = ::dup(listening.fd);
    error_code error;
    if (fd >= 0) acceptor.assign(protocol_of(acceptor), fd, error);
    if (fd < 0 || error) {
      if (fd >= 0) ::close(fd);
      return std::unexpected("cannot serve the listening socket: " +
                             (fd < 0 ? describe_os_error(errno) : error.message()));
    }
    accept();
    return {};
  }

  void accept() {
    acceptor.async_accept([this](error_code error, typename Protocol::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        serve(std::move(socket));
      } else if (error != asio::error::connection_aborted) {
        backoff.expires_after(ACCEPT_BACKOFF);
        backoff.async_wait([this](error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      accept();
    });
  }

  typename Protocol::acceptor acceptor;
  asio::steady_timer backoff;
  std::function<void(typename Protocol::socket)> serve;
};

}  // namespace

std::expected<int, std::string> serve_sim(SimServing& serving, const ListeningSocket& http,
                                          const ListeningSocket* ipc,
                                          std::optional<std::chrono::seconds> exit_after,
                                          const std::function<void()>& ready) {
  Shared shared{.serving = serving};
  asio::io_context io(1);

  int received = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](error_code error, int signal) {
    if (error) return;
    received = signal;
    io.stop();
  });
  // Signals that came before the handlers were in place were held back; they arrive now.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  asio::steady_timer stop_timer(io);
  if (exit_after) {
    stop_timer.expires_after(*exit_after);
    stop_timer.async_wait([&](error_code error) {
      if (!error) io.stop();
    });
  }

  Listener<asio::ip::tcp> http_listener(io, [&shared](asio::ip::tcp::socket socket) {
    std::make_shared<HttpConnection>(std::move(socket), shared)->start(REQUEST_READ_LIMIT);
  });
  if (auto taken = http_listener.take_over(http); !taken) return std::unexpected(taken.error());
  Listener<asio::local::stream_protocol> ipc_listener(
      io, [&shared](asio::local::stream_protocol::socket socket) {
        std::make_shared<IpcConnection>(std::move(socket), shared)->start(IPC_LIMIT);
      });
  if (ipc != nullptr) {
    if (auto taken = ipc_listener.take_over(*ipc); !taken) return std::unexpected(taken.error());
  }

  ready();
  io.run();
  // Held back again: a second signal must not end the process while it saves its state.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return received;
}

}  // namespace velquoran
