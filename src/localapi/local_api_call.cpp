#include "localapi/local_api_call.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/unicode_text.h"
#include "http/http_client.h"
#include "json/json_reply.h"
#include "localapi/detail/reply_printing.h"

namespace velquoran {

namespace {

// Bodies from this size on are read for printing while they arrive; for a smaller one the
// reading's threads would cost more than they save.
constexpr std::size_t ARRIVING_BODY_BYTES = std::size_t{256} << 10;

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

namespace {

// The call, with `read_body` reading the final reply's body as it arrives, if given. The body
// is as it came.
LocalApiCallResult make_call(const LocalApiRequest& request, const HttpBodyReader& read_body) {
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
  auto reply =
      http_post(build_local_api_url(request.host, request.port, request.path), headers,
                to_compact_json(request.body), request.timeout_secs, read_body, request.cancel_fd);
  if (!reply) {
    if (reply.error().kind == HttpFailureKind::kTimeout) {
      return LocalApiTimeout{.timeout_secs = request.timeout_secs};
    }
    return failure_message(reply.error());
  }
  return LocalApiReply{.status = reply->status, .body = std::move(reply->body)};
}

// Invalid UTF-8 in a reply's body is replaced by U+FFFD.
void decode_body(LocalApiCallResult& result) {
  auto* reply = std::get_if<LocalApiReply>(&result);
  if (reply != nullptr && !is_valid_utf8(reply->body)) {
    reply->body = TextBuffer(decode_utf8_lossy(std::string(reply->body)));
  }
}

}  // namespace

LocalApiCallResult call_local_api(const LocalApiRequest& request) {
  LocalApiCallResult result = make_call(request, {});
  decode_body(result);
  return result;
}

namespace {

JsonValue timeout_object(std::uint64_t timeout_secs) {
  JsonObject object;
  object.set("code", JsonValue(TIMEOUT_REPLY_CODE));
  object.set("msg", JsonValue("CLI request timeout after " + std::to_string(timeout_secs) +
                              "s. The Local API operation may still be running in Velquoran "
                              "client."));
  return JsonValue(std::move(object));
}

}  // namespace

std::string format_timeout_object(std::uint64_t timeout_secs) {
  return to_pretty_json(timeout_object(timeout_secs)) + "\n";
}

RunOutcome finish_local_api_call(const LocalApiCallResult& result, bool coloured) {
  if (const auto* reply = std::get_if<LocalApiReply>(&result)) {
    return render_reply(*reply, coloured);
  }
  if (const auto* timeout = std::get_if<LocalApiTimeout>(&result)) {
    const std::string text = coloured
                                 ? to_coloured_pretty_json(timeout_object(timeout->timeout_secs)) + "\n"
                                 : format_timeout_object(timeout->timeout_secs);
    auto written = write_stdout(text);
    if (!written) return std::unexpected(std::move(written.error()));
    return TIMEOUT_EXIT_STATUS;
  }
  return std::unexpected(std::get<std::string>(result));
}

RunOutcome call_and_print_local_api(const LocalApiRequest& request, bool coloured) {
  // A reply for a terminal is read whole into a value, and the reading would be in vain.
  if (coloured) return finish_local_api_call(call_local_api(request), true);
  // The reading looks at the body until it is dropped, so it goes first.
  std::optional<LocalApiCallResult> result;
  JsonReplyReadingHandle reading;
  const HttpBodyReader read_body = [&](std::string_view place, const HttpBodyReceive& receive) {
    if (place.size() >= ARRIVING_BODY_BYTES)
      reading = read_json_reply_as_it_arrives(place, receive);
  };
  result = make_call(request, read_body);
  // The body is checked while the reading finishes. One that is decoded again goes elsewhere,
  // and the printing reads it anew.
  auto* reply = std::get_if<LocalApiReply>(&*result);
  if (reply != nullptr && !is_valid_utf8(reply->body)) {
    reading.reset();
    decode_body(*result);
  }
  if (reply != nullptr) return render_read_reply(*reply, reading.get());
  return finish_local_api_call(*result);
}

}  // namespace velquoran
