// Arbitrary bytes as the Local API's answer, through the real call: a loopback listener of
// this process answers every connection with the input and ends the stream. The first byte chooses
// a direct request or one through an HTTP proxy (the same listener). Whatever comes back, the call
// ends without waiting, the outcome is a reply or one of the call's messages, and neither the key
// nor a password shows in a message.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "common/unicode_text.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "localapi/local_api_call.h"
#include "localapi/reply_rendering.h"

namespace velquoran {

namespace {

constexpr std::string_view KEY = "fuzz-key-Zq8";
constexpr std::string_view HOST_PASSWORD = "host-secret-Zq8";
constexpr std::string_view PROXY_PASSWORD = "proxy-secret-Zq8";

int listener = -1;
std::uint16_t listener_port = 0;
std::string_view reply;
// The server's ends of this input's connections, closed once the call is over. Fixed room:
// libFuzzer runs its slow leak check after inputs that seem to allocate more than they free.
constexpr std::size_t MAX_CONNECTIONS = 32;
int server_ends[MAX_CONNECTIONS];
std::size_t server_end_count = 0;

bool is_listener(const sockaddr* address, socklen_t length) {
  if (address == nullptr || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) {
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == listener_port;
}

// Takes the connection the client just opened and answers it in full at once: the reply and
// the end of the stream wait in the client's receive buffer, so no server thread is needed.
void answer_new_connection() {
  pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&waiting, 1, 5000) != 1) return;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string_view pending = reply;
  while (!pending.empty()) {
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  if (server_end_count == MAX_CONNECTIONS) {
    ::close(fd);
  } else {
    server_ends[server_end_count++] = fd;
  }
}

}  // namespace

// The call connects through here. Only the listener is ever reached, whatever address a
// redirection names, so the fuzzer neither waits on the network nor meets other servers of
// this machine; and a connection to the listener is answered before the call reads it.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto real_connect = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (!is_listener(address, length)) {
    errno = ECONNREFUSED;
    return -1;
  }
  const int result = real_connect(fd, address, length);
  const int saved_errno = errno;
  if (result == 0 || errno == EINPROGRESS) answer_new_connection();
  errno = saved_errno;
  return result;
}

// Names are never sent to a resolver: a redirection to "localhost." would otherwise ask the
// network's DNS and wait on it. Every name but localhost is unknown.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** found) {
  using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real_getaddrinfo =
      reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  const std::string_view text = name == nullptr ? "" : name;
  if (text != "localhost" && text != "localhost.") return EAI_NONAME;
  return real_getaddrinfo("127.0.0.1", service, hints, found);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("fuzz_http_reply: cannot listen on 127.0.0.1");
    std::exit(1);
  }
  listener_port = ntohs(address.sin_port);
  // Requests to hosts other than the loopback ones go through this "proxy".
  const std::string proxy =
      "http://fuzz:" + std::string(PROXY_PASSWORD) + "@127.0.0.1:" + std::to_string(listener_port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  for (const char* name :
       {"HTTP_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    ::unsetenv(name);
  }
  return 0;
}

}  // namespace velquoran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  if (size == 0) return 0;
  const bool through_proxy = (data[0] & 1) != 0;
  reply = as_text(data + 1, size - 1);
  LocalApiRequest request{
      .host = through_proxy ? "fuzz.invalid" : "user:" + std::string(HOST_PASSWORD) + "@127.0.0.1",
      .port = through_proxy ? "6873" : std::to_string(listener_port),
      .path = "/api/v1/browser/start",
      .body = JsonValue(JsonObject{}),
      .key_text = std::string(KEY),
      .timeout_secs = 20,
  };
  const LocalApiCallResult result = call_local_api(request);
  for (std::size_t i = 0; i < server_end_count; ++i) ::close(server_ends[i]);
  server_end_count = 0;

  if (const auto* reply = std::get_if<LocalApiReply>(&result)) {
    FUZZ_CHECK(is_valid_utf8(reply->body));
    // Interim heads are skipped, never taken for the reply.
    FUZZ_CHECK(reply->status == 101 || reply->status < 100 || reply->status >= 200);
    const RenderedReply rendered = format_reply(*reply);
    FUZZ_CHECK(rendered.exit_status == 0 || rendered.exit_status == 1);
    FUZZ_CHECK(rendered.text.ends_with('\n'));
    return 0;
  }
  // The listener always ends its answer, so running into the time limit means a hang.
  FUZZ_CHECK(!std::holds_alternative<LocalApiTimeout>(result));
  const std::string& message = std::get<std::string>(result);
  FUZZ_CHECK(message.starts_with("请求失败：") || message.starts_with("读取响应失败: "));
  // A server may write the same text into a location it redirects to (with tabs and line
  // breaks inside, which the URL rules drop); only what it did not send itself can have come
  // from the secrets.
  std::string answer;
  for (const char c : as_text(data + 1, size - 1)) {
    if (c != '\t' && c != '\n' && c != '\r') answer += c;
  }
  for (const std::string_view secret : {KEY, HOST_PASSWORD, PROXY_PASSWORD}) {
    FUZZ_CHECK(message.find(secret) == std::string::npos ||
               answer.find(secret) != std::string::npos);
  }
  return 0;
}
