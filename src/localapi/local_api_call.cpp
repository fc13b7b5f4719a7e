#include "localapi/local_api_call.h"

#include <algorithm>
#include <utility>

#include "common/console.h"
#include "common/environment.h"
#include "common/unicode_text.h"
#include "http/http_exchange.h"
#include "http/proxy_selection.h"
#include "http/url.h"

namespace velquoran {

namespace {

constexpr std::string_view REQUEST_FAILED_HINT =
    "请求失败：请确认 Velquoran 主程序已启动、Local API 已就绪且已登录；若端口非默认，请使用 -p "
    "指定。\n";

// Redirections followed for one call; the next one ends it.
constexpr int MAX_REDIRECTS = 10;

RunOutcome request_failure(std::string_view client_text) {
  return std::unexpected(std::string(REQUEST_FAILED_HINT) + std::string(client_text));
}

RunOutcome sending_failure(const HttpUrl& url) {
  return request_failure("error sending request for url (" + display_url(url) + ")");
}

RunOutcome redirect_failure(const HttpUrl& url) {
  return request_failure("error following redirect for url (" + display_url(url) + ")");
}

// Header values may hold a tab and any byte from 0x20 up, except DEL.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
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

RunOutcome print_timeout_object(std::uint64_t timeout_secs) {
  JsonObject object;
  object.set("code", JsonValue(TIMEOUT_REPLY_CODE));
  object.set("msg", JsonValue("CLI request timeout after " + std::to_string(timeout_secs) +
                              "s. The Local API operation may still be running in Velquoran "
                              "client."));
  auto written = write_stdout(to_pretty_json(JsonValue(std::move(object))) + "\n");
  if (!written) return std::unexpected(std::move(written.error()));
  return TIMEOUT_EXIT_STATUS;
}

struct PendingRequest {
  HttpUrl url;
  bool is_post = true;  // else a GET without body, after a redirection that asks for one
  std::optional<std::string> authorization;
};

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_host_and_port(const HttpUrl& a, const HttpUrl& b) {
  return a.host == b.host && effective_port(a) == effective_port(b);
}

// The request line and headers, names in lower case and in this order, nothing else.
std::string request_head(const PendingRequest& request, const std::optional<HttpProxy>& proxy,
                         std::size_t body_length) {
  std::string head = request.is_post ? "POST " : "GET ";
  head += proxy ? absolute_form(request.url) : origin_form(request.url);
  head += " HTTP/1.1\r\n";
  if (request.is_post) head += "content-type: application/json\r\n";
  if (request.authorization) head += "authorization: " + *request.authorization + "\r\n";
  head += "accept: */*\r\n";
  if (request.is_post) head += "content-length: " + std::to_string(body_length) + "\r\n";
  head += "host: " + host_and_port(request.url) + "\r\n";
  if (proxy && proxy->authorization) {
    head += "proxy-authorization: " + *proxy->authorization + "\r\n";
  }
  head += "\r\n";
  return head;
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
  const std::string url_text = build_local_api_url(request.host, request.port, request.path);

  PendingRequest pending;
  const std::string_view key = trim_white_space(request.key_text);
  if (!key.empty()) {
    if (!is_valid_header_value(key)) {
      return RunOutcome(std::unexpected("Local API Key 不合法: failed to parse header value"));
    }
    pending.authorization = std::string(key);
  }

  auto client = create_http_client();
  if (!client) return RunOutcome(std::unexpected("创建 HTTP 客户端失败: builder error"));

  auto url = parse_http_url(url_text);
  if (!url || !names_only_host_and_port(request.host, request.port)) {
    return request_failure("builder error");
  }
  pending.url = std::move(*url);
  const HttpUrl original_url = pending.url;

  const std::string body = to_compact_json(request.body);
  const ProxySettings proxy_settings = read_proxy_settings(read_env_text);
  // One allowance from the first lookup to the final reply head, redirections included.
  const Deadline head_deadline = deadline_after(request.timeout_secs);

  for (int redirects = 0;; ++redirects) {
    const auto proxy = select_proxy(pending.url, proxy_settings);
    if (!proxy) return request_failure("builder error");
    const std::string_view request_body = pending.is_post ? std::string_view(body) : "";
    const std::string head = request_head(pending, *proxy, request_body.size());
    const UrlHost& connect_host = *proxy ? (*proxy)->host : pending.url.host;
    const std::uint16_t connect_port = *proxy ? (*proxy)->port : effective_port(pending.url);

    const auto reply_head =
        send_request(*client, connect_host, connect_port, head, request_body, head_deadline);
    if (!reply_head) {
      if (reply_head.error() == TransportFailure::kTimedOut) {
        return print_timeout_object(request.timeout_secs);
      }
      return sending_failure(pending.url);
    }

    if (is_redirect_status(reply_head->status) && reply_head->location) {
      if (redirects == MAX_REDIRECTS) return redirect_failure(pending.url);
      auto next = parse_http_url(*reply_head->location, &pending.url);
      if (!next) return redirect_failure(pending.url);
      // 301, 302 and 303 turn the POST into a GET, as browsers do; 307 and 308 repeat it.
      if (reply_head->status != 307 && reply_head->status != 308) pending.is_post = false;
      // The key is for the Local API alone: once the chain leaves it, it stays dropped.
      if (!same_host_and_port(*next, original_url)) pending.authorization.reset();
      pending.url = std::move(*next);
      continue;
    }

    auto reply_body = read_reply_body(*client, deadline_after(request.timeout_secs));
    if (!reply_body) {
      return RunOutcome(std::unexpected("读取响应失败: error decoding response body"));
    }
    LargeString body = std::move(*reply_body);
    if (!is_valid_utf8(body)) {
      const std::string decoded = decode_utf8_lossy(std::string(body.begin(), body.end()));
      body.assign(decoded.begin(), decoded.end());
    }
    return LocalApiReply{.status = reply_head->status, .body = std::move(body)};
  }
}

}  // namespace velquoran
