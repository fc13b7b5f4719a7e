#include "sim/sim_http.h"

#include <algorithm>

#include "common/unicode_text.h"

namespace velquoran {

namespace {

constexpr std::uint64_t UNAUTHORIZED_CODE = 401;
constexpr std::size_t LOGGED_BODY_LIMIT = 200;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "/a/b?x=1" -> "/a/b"; an absolute-form target ("http://host:port/a/b") loses its authority.
std::string target_path(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    const std::size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

const CommandSpec* find_by_path(const CommandCatalogue& catalogue, std::string_view path) {
  const auto at = std::ranges::find(catalogue.entries, path, &CommandSpec::path);
  return at == catalogue.entries.end() ? nullptr : &*at;
}

std::string shortened(std::string text) {
  if (text.size() <= LOGGED_BODY_LIMIT) return text;
  // Cut on a character boundary so the log stays valid UTF-8.
  std::size_t cut = LOGGED_BODY_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

std::string reply_code_text(const JsonValue& reply) {
  const JsonValue* code = reply.find_member("code");
  return code == nullptr ? "none" : to_compact_json(*code);
}

}  // namespace

std::expected<HttpRequestHead, std::string> parse_http_request(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected("incomplete request head");
  const std::string_view head = raw.substr(0, head_end);
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view request_line = head.substr(0, line_end);

  HttpRequestHead request;
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || last_space == first_space) {
    return std::unexpected("malformed request line");
  }
  request.method = std::string(request_line.substr(0, first_space));
  request.path = target_path(request_line.substr(first_space + 1, last_space - first_space - 1));

  std::optional<std::size_t> content_length;
  std::string_view rest = line_end < head.size() ? head.substr(line_end + 2) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find("\r\n"), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 2) : std::string_view();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower_ascii(trim_blanks(line.substr(0, colon)));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (name == "authorization") {
      request.authorization = std::string(value);
    } else if (name == "content-length") {
      std::size_t n = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return std::unexpected("malformed content-length");
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      content_length = n;
    } else if (name == "transfer-encoding") {
      request.chunked = lower_ascii(value).find("chunked") != std::string::npos;
    }
  }
  const std::string_view body = raw.substr(head_end + 4);
  request.body = std::string(body.substr(0, content_length.value_or(body.size())));
  return request;
}

SimHttpAnswer answer_http_request(SimModel& model, const CommandCatalogue& catalogue,
                                  const SimHttpSettings& settings, std::string_view raw) {
  SimHttpAnswer answer;
  JsonValue reply;
  std::string logged_request = "(unreadable request)";

  const auto request = parse_http_request(raw);
  if (!request) {
    answer.status = 400;
    reply = sim_failure(400, "[velquoran-sim] " + request.error());
  } else {
    logged_request = request->method + " " + request->path;
    const std::string key(trim_white_space(request->authorization.value_or("")));
    if (request->method != "POST") {
      answer.status = 405;
      reply = sim_failure(405, "[velquoran-sim] the Local API takes POST requests only");
    } else if (!settings.api_key.empty() && key != settings.api_key) {
      answer.status = 401;
      reply = sim_failure(UNAUTHORIZED_CODE,
                          request->authorization
                              ? "[velquoran-sim] wrong API key in the authorization header"
                              : "[velquoran-sim] this simulator requires an API key in the "
                                "authorization header (--local-api-key)");
    } else if (request->chunked) {
      answer.status = 411;
      reply = sim_failure(411, "[velquoran-sim] send the body with a content-length");
    } else if (const CommandSpec* command = find_by_path(catalogue, request->path);
               command == nullptr) {
      answer.status = 404;
      reply =
          sim_failure(404, "[velquoran-sim] no velquoran-cli subcommand posts to " + request->path);
    } else if (!is_valid_utf8(request->body)) {
      answer.status = 400;
      reply = sim_failure(400, "[velquoran-sim] the request body is not UTF-8");
    } else {
      const std::string_view text = trim_white_space(request->body);
      auto body = text.empty() ? std::expected<JsonValue, std::string>(JsonValue(JsonObject()))
                               : parse_json(text);
      if (!body) {
        answer.status = 400;
        reply = sim_failure(400, "[velquoran-sim] the request body is not JSON: " + body.error());
      } else {
        logged_request += ' ';
        logged_request += shortened(to_compact_json(*body));
        reply = answer_local_api(model, *command, *body);
      }
    }
  }
  if (settings.forced_status) answer.status = *settings.forced_status;
  answer.body = to_compact_json(reply);
  answer.log_line =
      logged_request + " -> " + std::to_string(answer.status) + " code " + reply_code_text(reply);
  return answer;
}

}  // namespace velquoran
