#include "localapi/local_api_call.h"

#include <utility>
#include <vector>

#include "common/console.h"
#include "common/unicode_text.h"
#include "http/http_client.h"
#include "json/json_reply.h"

namespace velquoran {

namespace {

// Bodies from this size on are read while they arrive, by two readers (json_read_ahead.cpp):
// at 1 MB that saved 1.4 to 1.6 ms of about 7, at 2 MB about 2 ms of 10, and at 500 KB it
// still paid for the threads' start, on two cores as on many.
constexpr std::size_t READ_AHEAD_BODY_BYTES = std::size_t{256} << 10;
// And from this size on their UTF-8 is checked as they arrive: a smaller body is still in the
// cache when its last byte comes, and checking it in pieces showed no gain there (at 4 MB none
// beyond the noise; at 8 MB it saved about 1 ms, at 16 MB 0.6 to 0.9 ms, at 64 MB 6 ms).
constexpr std::size_t PIECEWISE_UTF8_BODY_BYTES = std::size_t{8} << 20;

constexpr std::string_view REQUEST_FAILED_HINT =
    "请求失败：请确认 Velquoran 主程序已启动、Local API 已就绪且已登录；若端口非默认，请使用 -p "
    "指定。\n";

std::string request_failure(std::string_view client_text) {
  return std::string(REQUEST_FAILED_HINT) + std::string(client_text);
}

std::string failure_message(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::kSetup:
      return "创建 HTTP 客户端失败: builder error";
    case HttpFailureKind::kBuilder:
      return request_failure("builder error");
    case HttpFailureKind::kSend:
      return request_failure("error sending request for url (" + failure.url + ")");
    case HttpFailureKind::kRedirect:
      return request_failure("error following redirect for url (" + failure.url + ")");
    case HttpFailureKind::kBody:
    case HttpFailureKind::kTimeout:
      break;
  }
  return "读取响应失败: error decoding response body";
}

// The host and port texts go into the URL unescaped. A port that is not all digits, or a host
// holding a character that ends the authority, still makes a URL, but one that names another
// host, port or path than the texts do: "-p 6873@elsewhere" would send the key to elsewhere.
// Tabs and line breaks do not count: the URL rules drop them before reading anything.
bool names_only_host_and_port(std::string_view host, std::string_view port) {
  const auto dropped = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  bool has_digit = false;
  for (const char c : port) {
    if (dropped(c)) continue;
    if (c < '0' || c > '9') return false;
    has_digit = true;
  }
  return has_digit && host.find_first_of("/?#\\") == std::string_view::npos;
}

RunOutcome print_timeout_object(std::uint64_t timeout_secs, bool coloured) {
  JsonObject object;
  object.set("code", JsonValue(TIMEOUT_REPLY_CODE));
  object.set("msg", JsonValue("CLI request timeout after " + std::to_string(timeout_secs) +
                              "s. The Local API operation may still be running in Velquoran "
                              "client."));
  const JsonValue value(std::move(object));
  auto written =
      write_stdout((coloured ? to_coloured_pretty_json(value) : to_pretty_json(value)) + "\n");
  if (!written) return std::unexpected(std::move(written.error()));
  return TIMEOUT_EXIT_STATUS;
}

}  // namespace

std::string build_local_api_url(std::string_view host, std::string_view port,
                                std::string_view path) {
  std::string url = "http://";
  url += host;
  url += ":";
  url += port;
  if (!path.starts_with('/')) url += "/";
  url += path;
  return url;
}

LocalApiCallResult call_local_api(const LocalApiRequest& request) {
  std::vector<HttpHeader> headers = {{"content-type", "application/json"}};
  const std::string_view key = trim_white_space(request.key_text);
  if (!key.empty()) {
    if (!is_valid_header_value(key)) {
      return std::string("Local API Key 不合法: failed to parse header value");
    }
    headers.push_back({"authorization", std::string(key)});
  }
  headers.push_back({"accept", "*/*"});
  if (!names_only_host_and_port(request.host, request.port)) {
    return request_failure("builder error");
  }

  // A large body is read for printing while it arrives, on a thread of its own (a small one
  // would not repay starting it). A larger one has its UTF-8 checked as it comes too, while the
  // bytes are still in the cache, rather than once the last has come, when the readers need
  // both cores.
  JsonReadAheadHandle read_ahead;
  const char* watched_body = nullptr;
  Utf8ArrivalCheck utf8;
  const HttpBodyWatch watch{
      .start =
          [&](const char* data, std::size_t size) {
            if (size >= READ_AHEAD_BODY_BYTES) read_ahead = start_json_read_ahead(data, size);
            if (size >= PIECEWISE_UTF8_BODY_BYTES) watched_body = data;
          },
      .arrived =
          [&](std::size_t arrived) {
            if (read_ahead) report_json_arrival(*read_ahead, arrived);
            if (watched_body != nullptr) check_arrived_utf8(utf8, {watched_body, arrived});
          },
      .give_up =
          [&] {
            read_ahead.reset();
            watched_body = nullptr;
          },
      // The printer's first use costs page faults and cold caches that the wait for the reply
      // can absorb.
      .waiting = [](const AnswerPending& pending) { warm_json_reply_printing(pending); },
  };
  auto reply = http_post(build_local_api_url(request.host, request.port, request.path), headers,
                         to_compact_json(request.body), request.timeout_secs, &watch);
  if (read_ahead) end_json_arrival(*read_ahead);
  if (!reply) {
    if (reply.error().kind == HttpFailureKind::kTimeout) {
      return LocalApiTimeout{.timeout_secs = request.timeout_secs};
    }
    return failure_message(reply.error());
  }
  LargeString body = std::move(reply->body);
  // Checked while the read-ahead, if any, finishes; what it read of other bytes is dropped.
  const std::string_view text = body;
  if (!(text.data() == watched_body ? finish_utf8_check(utf8, text) : is_valid_utf8(text))) {
    read_ahead.reset();
    body = LargeString(decode_utf8_lossy(std::string(body)));
  }
  return LocalApiReply{.connection = std::move(reply->connection),
                       .status = reply->status,
                       .body = std::move(body),
                       .read_ahead = std::move(read_ahead)};
}

void warm_local_api_call(const AnswerPending& answer_pending) {
  warm_http_client();
  if (answer_pending()) warm_json_reply_printing(answer_pending);
}

RunOutcome finish_local_api_call(const LocalApiCallResult& result, bool coloured) {
  if (const auto* reply = std::get_if<LocalApiReply>(&result))
    return render_reply(*reply, coloured);
  if (const auto* timeout = std::get_if<LocalApiTimeout>(&result)) {
    return print_timeout_object(timeout->timeout_secs, coloured);
  }
  return std::unexpected(std::get<std::string>(result));
}

}  // namespace velquoran
