#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/fake_http_server.h"

namespace velquoran {

// The Local API key and any password written into a URL never reach standard output or
// standard error, whichever way the call fails.

namespace {

using namespace std::chrono_literals;

const std::string KEY = "Key-5f0c81-distinct";
const std::string HOST_PASSWORD = "HostPw-93a1e7";
const std::string PROXY_PASSWORD = "ProxyPw-2b6d44";
const std::string LOCATION_PASSWORD = "LocPw-77e0c5";

const std::string REQUEST_FAILED = "请求失败：";

struct Failure {
  std::string label;
  std::vector<FakeConnection> script;  // served on the port that "PORT" stands for
  std::string host;                    // "PW" stands for HOST_PASSWORD
  std::string port;                    // "PORT": the script's server; "REFUSED": a refusing port
  std::vector<std::string> environment;
  std::string err_prefix;  // the run must fail this way, or the case proves nothing
  int status;
  std::string key = KEY;
};

std::string substituted(std::string text, const std::string& placeholder,
                        const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

TEST(SecretsE2E, NeitherKeyNorPasswordIsShownOnAnyFailure) {
  const std::string with_password = "user:PW@127.0.0.1";
  const std::string proxy = "http://user:" + PROXY_PASSWORD + "@127.0.0.1:";
  const std::vector<Failure> failures = {
      {"refused connection", {}, with_password, "REFUSED", {}, REQUEST_FAILED, 2},
      {"port that is no number", {}, with_password, "6873.0", {}, REQUEST_FAILED, 2},
      {"bare IPv6 host", {}, "user:PW@::1", "REFUSED", {}, REQUEST_FAILED, 2},
      {"host with its own port", {}, "user:PW@127.0.0.1:1", "REFUSED", {}, REQUEST_FAILED, 2},
      {"host with nothing after the credentials", {}, "user:PW@", "REFUSED", {}, REQUEST_FAILED, 2},
      {"password with a space, refused",
       {},
       "user:PW and more@127.0.0.1",
       "REFUSED",
       {},
       REQUEST_FAILED,
       2},
      {"redirect loop",
       std::vector<FakeConnection>(11, redirect_to(307, "/loop")),
       with_password,
       "PORT",
       {},
       REQUEST_FAILED,
       2},
      {"redirect that cannot be followed",
       {redirect_to(302, "https://user:LOCPW@127.0.0.1/")},
       with_password,
       "PORT",
       {},
       REQUEST_FAILED,
       2},
      {"redirect with credentials to a refusing port",
       {redirect_to(307, "http://user:LOCPW@127.0.0.1:REFUSED/x")},
       with_password,
       "PORT",
       {},
       REQUEST_FAILED,
       2},
      {"garbage reply",
       {FakeConnection{.steps = {{.bytes = "HTTP/9 ?\r\n\r\n"}}}},
       with_password,
       "PORT",
       {},
       REQUEST_FAILED,
       2},
      {"body cut short",
       {FakeConnection{.steps = {{.bytes = http_head(200, {"content-length: 50"}) + "{"}}}},
       with_password,
       "PORT",
       {},
       "读取响应失败: ",
       2},
      {"time-out",
       {FakeConnection{.steps = {{.pause = 5s, .bytes = http_reply(200, "{}")}}}},
       with_password,
       "PORT",
       {"VELQUORAN_CLI_TIMEOUT=1"},
       "",
       124},
      {"key with a line feed",
       {},
       with_password,
       "PORT",
       {},
       "Local API Key 不合法: ",
       2,
       KEY + "\n" + KEY},
      {"refusing proxy",
       {},
       "user:PW@example.invalid",
       "6873",
       {"http_proxy=" + proxy + "REFUSED"},
       REQUEST_FAILED,
       2},
      {"proxy of another scheme",
       {},
       "user:PW@example.invalid",
       "6873",
       {"HTTP_PROXY=https://user:" + PROXY_PASSWORD + "@127.0.0.1:1"},
       REQUEST_FAILED,
       2},
      {"proxy that answers garbage",
       {FakeConnection{.steps = {{.bytes = "garbage\r\n\r\n"}}}},
       "user:PW@example.invalid",
       "6873",
       {"http_proxy=" + proxy + "PORT"},
       REQUEST_FAILED,
       2},
  };
  for (std::size_t index = 0; index < failures.size(); ++index) {
    const Failure& f = failures[index];
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    const std::string refused_port = std::to_string(refusing.port);
    std::vector<FakeConnection> script = f.script;
    for (FakeConnection& connection : script) {
      for (FakeStep& step : connection.steps) {
        step.bytes = substituted(substituted(step.bytes, "LOCPW", LOCATION_PASSWORD), "REFUSED",
                                 refused_port);
      }
    }
    FakeHttpServer server(script.empty() ? std::vector<FakeConnection>{answer(200, "{}")} : script);
    const std::string server_port = std::to_string(server.port());
    const auto fill = [&](const std::string& text) {
      return substituted(
          substituted(substituted(text, "PORT", server_port), "REFUSED", refused_port), "PW",
          HOST_PASSWORD);
    };
    std::vector<std::string> environment;
    for (const std::string& variable : f.environment) environment.push_back(fill(variable));
    std::vector<std::string> arguments = {"-H", fill(f.host), "-p", fill(f.port)};
    // The key comes by option or by environment in turn, the two ways it is handled.
    if (index % 2 == 0) {
      arguments.insert(arguments.end(), {"--local-api-key", f.key});
    } else {
      environment.push_back("VELQUORAN_LOCAL_API_KEY=" + f.key);
    }
    arguments.insert(arguments.end(), {"start-browser", "containerCode=1"});
    const CliResult r = run_cli_process({.arguments = arguments, .environment = environment});
    server.finish();

    EXPECT_FALSE(r.timed_out) << f.label;
    EXPECT_EQ(r.exit_status, f.status) << f.label << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(f.err_prefix)) << f.label << "\n" << r.err;
    for (const std::string& secret : {KEY, HOST_PASSWORD, PROXY_PASSWORD, LOCATION_PASSWORD}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << f.label << ": " << secret << " shown";
      EXPECT_EQ(r.err.find(secret), std::string::npos) << f.label << ": " << secret << " shown";
    }
  }
}

}  // namespace

}  // namespace velquoran
