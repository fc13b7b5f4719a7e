/*
 * Carries one accepted connection from request to reply, for the HTTP server and the IPC server.
 * An HTTP request is read, answered from the shared model, reported, held for its latency and then
 * sent, in that order. An IPC request is one line, and the mode decides its reply. Waits on the
 * peer have a deadline, except the silent mode's hold, and get the stop signal too.
 */
#include "sim/sim_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/console.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// A client that connects and sends nothing, or sends slowly, is let go after this long.
constexpr std::chrono::seconds REQUEST_READ_LIMIT{10};
// A client that stops reading is let go after this long; a reply of gigabytes still fits.
constexpr std::chrono::seconds REPLY_SEND_LIMIT{120};
constexpr std::chrono::seconds IPC_READ_LIMIT{5};
constexpr std::size_t IPC_REQUEST_LIMIT = 64 << 10;

// One lock covers both outputs, so the console and the log list requests in the same order. A
// failed write is not passed on, and the reply still goes out.
void report(SimRequestReport& report, const std::string& console_line, const SimLogRecord& record) {
  const std::lock_guard lock(report.mutex);
  if (report.console) (void)write_stdout(console_line + "\n");
  if (report.log_fd >= 0) {
    // One write per line on a file opened for appending: each line lands whole, at once.
    const std::string line = sim_log_line(record) + "\n";
    std::string_view rest = line;
    // A short write leaves the tail in rest for the next turn.
    while (!rest.empty()) {
      const ssize_t n = ::write(report.log_fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

void send_answer(int fd, const SimHttpAnswer& answer, const StopSignal& stop) {
  const std::string head =
      http_head(answer.status,
                {answer.raw ? "content-type: application/octet-stream"
                            : "content-type: application/json; charset=utf-8",
                 "content-length: " + std::to_string(answer.body.size()), "connection: close"});
  const std::string_view parts[] = {head, answer.body};
  // The deadline starts here, after any latency, so a long hold uses up no sending time. Once
  // everything is sent, SHUT_WR tells the client that no more follows.
  if (send_all(fd, parts, Clock::now() + REPLY_SEND_LIMIT, stop)) ::shutdown(fd, SHUT_WR);
}

}  // namespace

void serve_sim_http_connection(const SimHttpService& service, int fd, const StopSignal& stop) {
  const auto arrived = std::chrono::system_clock::now();
  HttpRequestRead read =
      read_http_request(fd, HttpRequestLimits{}, false, Clock::now() + REQUEST_READ_LIMIT, stop);
  if (!read.request) {
    const auto answer = answer_unreadable_request(read.request.error());
    // A read error that has no answer ends the connection with neither a report nor a reply.
    if (!answer) return;
    report(service.report, answer->log_line,
           {.time = arrived, .status = answer->status, .code = answer->code});
    send_answer(fd, *answer, stop);
    return;
  }
  const HttpRequest& request = *read.request;
  const SimHttpAnswer answer =
      answer_http_request(service.model, service.catalogue, service.settings, request);
  // Reporting comes before the hold, so a request is logged even if its client leaves while
  // waiting. A dropped one is logged without a status.
  report(service.report, answer.log_line,
         {.time = arrived,
          .method = request.method,
          .path = request_target_path(request.target),
          .authorization = request.header("authorization") != nullptr,
          .body = request.body,
          .status = answer.drop ? std::nullopt : std::optional<int>(answer.status),
          .code = answer.code});
  // The hold comes before the drop test, so a dropped request waits out its latency too.
  if (answer.latency.count() > 0 &&
      !hold_while_connected(fd, Clock::now() + answer.latency, stop)) {
    return;
  }
  if (!answer.drop) send_answer(fd, answer, stop);
}

void serve_sim_ipc_connection(const SimIpcService& service, int fd, const StopSignal& stop) {
  const std::string request = read_line(fd, IPC_REQUEST_LIMIT, Clock::now() + IPC_READ_LIMIT, stop);
  if (request.empty()) return;
  const Deadline send_until = Clock::now() + IPC_READ_LIMIT;
  switch (service.mode) {
    case SimIpcMode::kSilent:
      // Holds the connection until the client gives up or the simulator stops.
      hold_while_connected(fd, std::nullopt, stop);
      return;
    case SimIpcMode::kGarbage:
      send_all(fd, SIM_IPC_GARBAGE, send_until, stop);
      return;
    default:
      // kNormal and kPort both end up here. The mode is not passed on, so any difference in their
      // answers has to come from service.identity.
      send_all(fd, answer_ipc_request(service.identity, request), send_until, stop);
      return;
  }
}

}  // namespace velquoran
