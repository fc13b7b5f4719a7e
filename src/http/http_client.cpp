#include "http/http_client.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "common/environment.h"
#include "http/http_exchange.h"
#include "http/name_lookup.h"
#include "http/proxy_selection.h"
#include "http/url.h"

namespace velquoran {

namespace {

// Redirections followed for one call; the next one ends it.
constexpr int MAX_REDIRECTS = 10;

struct PendingRequest {
  HttpUrl url;
  bool is_post = true;  // else a GET without body, after a redirection that asks for one
  bool keeps_authorization = true;
};

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_host_and_port(const HttpUrl& a, const HttpUrl& b) {
  return a.host == b.host && effective_port(a) == effective_port(b);
}

// The request line and headers: the caller's, then content-length, host and the proxy's
// credentials, nothing else.
std::string request_head(const PendingRequest& request, std::span<const HttpHeader> headers,
                         const std::optional<HttpProxy>& proxy, std::size_t body_length) {
  std::string head = request.is_post ? "POST " : "GET ";
  head += proxy ? absolute_form(request.url) : origin_form(request.url);
  head += " HTTP/1.1\r\n";
  for (const HttpHeader& header : headers) {
    if (!request.is_post && header.name.starts_with("content-")) continue;
    if (!request.keeps_authorization && header.name == "authorization") continue;
    head += header.name + ": " + header.value + "\r\n";
  }
  if (request.is_post) head += "content-length: " + std::to_string(body_length) + "\r\n";
  head += "host: " + host_and_port(request.url) + "\r\n";
  if (proxy && proxy->authorization) {
    head += "proxy-authorization: " + *proxy->authorization + "\r\n";
  }
  head += "\r\n";
  return head;
}

HttpFailure failure(HttpFailureKind kind, const HttpUrl* url = nullptr) {
  return HttpFailure{.kind = kind, .url = url ? display_url(*url) : std::string()};
}

// Where the request goes: the proxy and the addresses to connect to. A destination given by
// name whose addresses include one of this machine is reached directly even when a proxy
// applies: the name leads home as surely as "localhost" does, and what the request carries
// must not pass through a proxy on its way there.
struct Route {
  std::optional<HttpProxy> proxy;
  std::vector<SocketAddress> addresses;
};

std::expected<Route, HttpFailure> choose_route(const HttpUrl& url, const ProxySettings& settings,
                                               const Deadline& deadline) {
  auto proxy = select_proxy(url, settings);
  if (!proxy) return std::unexpected(failure(HttpFailureKind::kBuilder));
  Route route{.proxy = std::move(*proxy)};
  if (route.proxy && url.host.kind == UrlHostKind::kDomain) {
    auto found = look_up_host(url.host, effective_port(url), deadline);
    if (!found && found.error() == LookupFailure::kTimedOut) {
      return std::unexpected(failure(HttpFailureKind::kTimeout));
    }
    if (found && std::ranges::any_of(*found, [](const SocketAddress& address) {
          return is_local_address(address_bytes(address));
        })) {
      route.proxy.reset();
      route.addresses = std::move(*found);
      return route;
    }
  }
  const UrlHost& host = route.proxy ? route.proxy->host : url.host;
  const std::uint16_t port = route.proxy ? route.proxy->port : effective_port(url);
  auto found = look_up_host(host, port, deadline);
  if (!found) {
    return std::unexpected(failure(found.error() == LookupFailure::kTimedOut
                                       ? HttpFailureKind::kTimeout
                                       : HttpFailureKind::kSend,
                                   &url));
  }
  route.addresses = std::move(*found);
  return route;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::expected<HttpReply, HttpFailure> http_post(std::string_view url_text,
                                                std::span<const HttpHeader> headers,
                                                std::string_view body, std::uint64_t timeout_secs,
                                                const HttpBodyReader& read_body, int cancel_fd) {
  PendingRequest pending;
  ProxySettings proxy_settings;
  try {
    if (!std::ranges::all_of(headers,
                             [](const HttpHeader& h) { return is_valid_header_value(h.value); })) {
      return std::unexpected(failure(HttpFailureKind::kBuilder));
    }
    auto url = parse_http_url(url_text);
    if (!url) return std::unexpected(failure(HttpFailureKind::kBuilder));
    pending.url = std::move(*url);
    proxy_settings = read_proxy_settings(read_env_text);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(HttpFailureKind::kSetup));
  }
  const HttpUrl original_url = pending.url;
  HttpConnection connection;
  connection.cancel_fd = cancel_fd;
  // One allowance from the first lookup to the final reply head, redirections included.
  const Deadline head_deadline = deadline_after(timeout_secs);

  for (int redirects = 0;; ++redirects) {
    auto route = choose_route(pending.url, proxy_settings, head_deadline);
    if (!route) return std::unexpected(std::move(route.error()));
    if (has_passed(head_deadline)) return std::unexpected(failure(HttpFailureKind::kTimeout));
    const std::string_view request_body = pending.is_post ? body : std::string_view();
    const std::string head = request_head(pending, headers, route->proxy, request_body.size());

    const auto reply_head =
        send_request(connection, route->addresses, head, request_body, head_deadline);
    if (!reply_head) {
      if (reply_head.error() == ExchangeFailure::kTimedOut) {
        return std::unexpected(failure(HttpFailureKind::kTimeout));
      }
      return std::unexpected(failure(HttpFailureKind::kSend, &pending.url));
    }

    if (is_redirect_status(reply_head->status) && reply_head->location) {
      if (redirects == MAX_REDIRECTS) {
        return std::unexpected(failure(HttpFailureKind::kRedirect, &pending.url));
      }
      auto next = parse_http_url(*reply_head->location, &pending.url);
      if (!next) return std::unexpected(failure(HttpFailureKind::kRedirect, &pending.url));
      // 301, 302 and 303 turn the POST into a GET, as browsers do; 307 and 308 repeat it.
      if (reply_head->status != 307 && reply_head->status != 308) pending.is_post = false;
      // Credentials are for the first destination alone: once the chain leaves it, they stay
      // dropped.
      if (!same_host_and_port(*next, original_url)) pending.keeps_authorization = false;
      pending.url = std::move(*next);
      continue;
    }

    auto reply_body = read_reply_body(connection, deadline_after(timeout_secs), read_body);
    if (!reply_body) return std::unexpected(failure(HttpFailureKind::kBody));
    return HttpReply{.status = reply_head->status, .body = std::move(*reply_body)};
  }
}

}  // namespace velquoran
