/*
 * Runs the program as a separate process against scripted local servers, then checks what it sent,
 * what it printed and how it exited. A typical test lists the replies, starts the server, runs the
 * program to its end and only then calls finish() to collect the requests that came in. Requests
 * are mostly compared as whole strings built by expected_post, so an added, missing or moved
 * header fails the test. The large-reply tests share one generated list and take their expected
 * output from parse_json and to_pretty_json, called in the test process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode_text.h"
#include "json/json.h"
#include "support/cli_process.h"
#include "support/cli_texts.h"
#include "support/fake_http_server.h"

namespace velquoran {

// Runs of catalogue subcommands against a fake Local API. Every run names its port with "-p",
// so no desktop-client socket is asked.

namespace {

using namespace std::chrono_literals;

// The body that "containerCode=1" from start_browser must become: the 1 is sent as a JSON number,
// not as a string. It is 19 bytes long, the content-length written out in the proxy test, so the
// two change together.
const std::string START_BODY = R"({"containerCode":1})";

std::string port_text(std::uint16_t port) {
  return std::to_string(port);
}

// Options go between the port and the subcommand, so they are read as options of the program
// itself. The port comes first and the body argument last, whatever a test adds.
std::vector<std::string> start_browser(std::uint16_t port, std::vector<std::string> options = {}) {
  std::vector<std::string> arguments = {"-p", port_text(port)};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {"start-browser", "containerCode=1"});
  return arguments;
}

// The header order is part of the expectation, because callers compare the whole text. Without a
// key there is no authorization line at all, not an empty one, and content-length counts bytes,
// which matters for text that is not ASCII.
std::string expected_post(std::string_view target, std::string_view host,
                          std::optional<std::string> key, std::string_view body) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\n";
  request += "content-type: application/json\r\n";
  if (key) request += "authorization: " + *key + "\r\n";
  request += "accept: */*\r\n";
  request += "content-length: " + std::to_string(body.size()) + "\r\n";
  request += "host: " + std::string(host) + "\r\n\r\n";
  return request + std::string(body);
}

std::string local_host(std::uint16_t port) {
  return "127.0.0.1:" + port_text(port);
}

// A list reply of at least `min_bytes`: records with keys out of order, nested values, Chinese
// text, escapes and numbers that the pretty form writes in its own way.
std::string large_list_reply(std::size_t min_bytes) {
  // The size limit counts only the records, so the finished reply is slightly larger than asked.
  // The record number appears twice in each record, so a lost, repeated or swapped record changes
  // the output.
  std::string list;
  for (int i = 0; list.size() < min_bytes; ++i) {
    if (i > 0) list += ',';
    list += R"({"z":)" + std::to_string(i) + R"(,"名字":"环境\n)" + std::to_string(i) +
            R"(","a":{"y":[1.50,-0,1e2,"\u00e9"],"b":null},"m":true,"\u0061b":{}})";
  }
  // "code" stands after the list, so the value that decides the exit status is only known once the
  // whole reply has been read.
  return R"({"msg":"成功","data":{"list":[)" + list + R"(],"total":7},"code":0})";
}

// Large replies are read as they arrive, and from 1 MiB on their list is written by two
// writers: the output must still be the pretty form byte for byte.
TEST(LocalApiCallE2E, LargeRepliesArePrintedWhole) {
  // Root is taken to be free of the system's pipe limit. For other users the limit is read from
  // /proc; if that file cannot be opened, the value stays at 1 MiB.
  long largest_pipe_allowed = 1 << 20;
  if (::geteuid() != 0) {
    std::ifstream("/proc/sys/fs/pipe-max-size") >> largest_pipe_allowed;
  }
  // The sizes lie on both sides of 1 MiB. Even the smallest needs a raised pipe: a record of about
  // 95 bytes takes about 250 once indented, so 40 KiB becomes more than 100 KiB, above the usual
  // 64 KiB pipe.
  for (const std::size_t size : {std::size_t{40} << 10, std::size_t{300} << 10,
                                 std::size_t{2} << 20, std::size_t{6} << 20}) {
    const std::string body = large_list_reply(size);
    const auto value = parse_json(body);
    ASSERT_TRUE(value.has_value());
    FakeHttpServer server({answer(200, body)});
    const CliResult r = run_cli_process(start_browser(server.port()));
    server.finish();
    // Compared inside EXPECT_TRUE so that a mismatch prints only the sizes; EXPECT_EQ would dump
    // megabytes of text into the log.
    EXPECT_TRUE(r.out == to_pretty_json(*value) + "\n")
        << "output of " << r.out.size() << " bytes differs, size " << size;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // The pipe was raised for output larger than a default one: to a megabyte where the
    // system allows it.
    EXPECT_EQ(r.stdout_pipe_bytes, largest_pipe_allowed >= (1 << 20) ? 1 << 20 : 256 << 10);
  }
}

// Standard output that does not wait, as a parent may leave a pipe, read slowly: the program
// waits for the reader whenever the pipe is full, and the reply arrives whole, both as it is
// written and as its large lists are handed to the pipe in pages.
TEST(LocalApiCallE2E, RepliesIntoAPipeThatDoesNotWaitArriveWhole) {
  // One size on each side of 1 MiB, to cover both ways of writing the output.
  for (const std::size_t size : {std::size_t{300} << 10, std::size_t{6} << 20}) {
    const std::string body = large_list_reply(size);
    const auto value = parse_json(body);
    ASSERT_TRUE(value.has_value());
    FakeHttpServer server({answer(200, body)}, 30s);
    // The run's own limit of 25 s is shorter than the 30 s given to the server, so a program stuck
    // on a full pipe is reported as timed out while the server is still there.
    const CliResult r = run_cli_process({.arguments = start_browser(server.port()),
                                         .time_limit = 25s,
                                         .stdout_nonblocking = true,
                                         .stdout_read_pause = 1ms});
    server.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.out == to_pretty_json(*value) + "\n")
        << "output of " << r.out.size() << " bytes differs, size " << size;
    // A full non-blocking pipe makes a write fail for the moment; if the program took that for a
    // real error, it would show here or in the exit status.
    EXPECT_EQ(r.err, "") << "size " << size;
    EXPECT_EQ(r.exit_status, 0) << "size " << size;
  }
}

// A large reply that comes in pieces, cut inside strings, escapes, characters, numbers and
// literals, with pauses in which the reading catches up; one that stops coming before its
// announced length; and one whose bytes are not UTF-8: each as for a reply read once it is
// whole. Large enough to be read by two threads.
TEST(LocalApiCallE2E, LargeRepliesReadWhileTheyArrive) {
  const std::string body = large_list_reply(std::size_t{5} << 20);
  const auto value = parse_json(body);
  ASSERT_TRUE(value.has_value());
  // Turns a body into a head and a series of delayed pieces. `announced` is the content-length to
  // claim; a value above the real size makes the reply end too early.
  const auto in_pieces = [&](const std::string& bytes, std::size_t announced) {
    FakeConnection connection;
    connection.steps.push_back(
        {.bytes = http_head(200, {"content-length: " + std::to_string(announced)})});
    std::size_t at = 0;
    // The texts to cut through, each searched for up to three times. All of them occur in every
    // record of large_list_reply, so a change to the record there must keep them.
    for (const std::string_view cut : {R"(\u00)", "1.5", "tru", "名字", "名", "\\n", "-0"}) {
      for (int k = 0; k < 3; ++k) {
        // Each search starts a twentieth of the body after the last cut, which spreads the cuts
        // over the reply. Nineteen fit: three for each of the first six texts and one for "-0".
        // After that the search starts past the end, finds nothing and stops.
        const std::size_t found = bytes.find(cut, at + bytes.size() / 20);
        if (found == std::string::npos) break;
        // Half the length in bytes puts the cut inside the text. "1.5" has 3 bytes, so 3 / 2 = 1
        // cuts after the "1"; "名字" has 6 and is cut between its two characters; "名" has 3 and is
        // cut after its first byte, in the middle of a character.
        const std::size_t inside = found + cut.size() / 2;
        connection.steps.push_back({.pause = 30ms, .bytes = bytes.substr(at, inside - at)});
        at = inside;
      }
    }
    connection.steps.push_back({.pause = 30ms, .bytes = bytes.substr(at)});
    // Guards the test itself: if the texts were no longer found, the body would arrive in one or
    // two pieces and the checks below would pass without testing anything. With all cuts made
    // there are 21 steps: the head, nineteen pieces and the rest.
    EXPECT_GT(connection.steps.size(), 12u);
    return connection;
  };

  {
    FakeHttpServer server({in_pieces(body, body.size())});
    const CliResult r = run_cli_process(start_browser(server.port()));
    server.finish();
    EXPECT_TRUE(r.out == to_pretty_json(*value) + "\n") << "output of " << r.out.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
  {
    // The JSON is complete, but 100 announced bytes never come. Nothing may be printed in that
    // case, so output has to wait until the full length is in, even when the text already parses.
    FakeHttpServer server({in_pieces(body, body.size() + 100)});
    const CliResult r = run_cli_process(start_browser(server.port()));
    server.finish();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "读取响应失败: error decoding response body\n");
    EXPECT_EQ(r.exit_status, 2);
  }
  {
    // A byte that is not UTF-8 inside a string is printed as U+FFFD. The body is large enough
    // to have its UTF-8 checked as it arrives.
    std::string broken = large_list_reply(std::size_t{9} << 20);
    // The search starts in the middle, so the damage comes after much valid text has been read.
    // Only the second byte of the key's first character is replaced, which leaves its first and
    // third bytes without a partner.
    const std::size_t at = broken.find("名字", broken.size() / 2);
    ASSERT_NE(at, std::string::npos);
    broken[at + 1] = '\xFF';
    const std::string mended = decode_utf8_lossy(broken);
    // The text before `at` is valid and keeps its length when decoded, so the replacement
    // character can be looked for from the same position.
    ASSERT_NE(mended.find("\xEF\xBF\xBD", at), std::string::npos);
    const auto mended_value = parse_json(mended);
    ASSERT_TRUE(mended_value.has_value());
    FakeHttpServer server({in_pieces(broken, broken.size())});
    const CliResult r = run_cli_process(start_browser(server.port()));
    server.finish();
    EXPECT_TRUE(r.out == to_pretty_json(*mended_value) + "\n") << "output of " << r.out.size();
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(LocalApiCallE2E, SendsExactlyTheDocumentedRequest) {
  FakeHttpServer server({answer(200, OK_REPLY)});
  // The spaces around the key must be gone from the header, while the rest of the request stays
  // exactly as expected_post builds it.
  const CliResult r =
      run_cli_process(start_browser(server.port(), {"--local-api-key", "  key-1  "}));
  const auto requests = server.finish();

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            expected_post("/api/v1/browser/start", local_host(server.port()), "key-1", START_BODY));
  EXPECT_EQ(r.out, OK_PRINTED);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

// Object keys are sorted, here z, b, a into a, b, z, while array elements keep their order and
// white space between tokens is dropped.
TEST(LocalApiCallE2E, JsonBodyGoesOutCompactInKeyOrder) {
  FakeHttpServer server({answer(200, OK_REPLY)});
  const CliResult r = run_cli_process({"-p", port_text(server.port()), "start-browser", "--json",
                                       R"({ "z": 1, "b": [true, null], "a": "x" })"});
  const auto requests = server.finish();

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], expected_post("/api/v1/browser/start", local_host(server.port()),
                                       std::nullopt, R"({"a":"x","b":[true,null],"z":1})"));
  EXPECT_EQ(r.exit_status, 0);
}

TEST(LocalApiCallE2E, KeyComesTrimmedFromOptionOrEnvironment) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> environment;
    std::optional<std::string> header;
  };
  // An option that is blank after trimming counts as not given, so the environment is asked next;
  // with neither there is no header. Trimming covers the ideographic space U+3000 as well as ASCII
  // blanks. A tab or Chinese text inside the key is allowed and goes out unchanged.
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{"--local-api-key", " \t "}, {}, std::nullopt},
      {{}, {"VELQUORAN_LOCAL_API_KEY=env-key "}, "env-key"},
      {{"--local-api-key="}, {"VELQUORAN_LOCAL_API_KEY=\u3000env-key\u3000"}, "env-key"},
      {{"--local-api-key=opt"}, {"VELQUORAN_LOCAL_API_KEY=env-key"}, "opt"},
      {{"--local-api-key", "密钥 k\tv"}, {}, "密钥 k\tv"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({answer(200, OK_REPLY)});
    const CliResult r = run_cli_process(
        {.arguments = start_browser(server.port(), c.options), .environment = c.environment});
    const auto requests = server.finish();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected_post("/api/v1/browser/start", local_host(server.port()),
                                         c.header, START_BODY));
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
}

TEST(LocalApiCallE2E, KeyThatCannotBeAHeaderValueStopsBeforeConnecting) {
  // Line breaks stand inside the key because at its ends they would be trimmed away. The other two
  // are control characters that trimming leaves in place. The server has a reply ready, so a
  // connection made by mistake would show up in finish().
  for (const std::string key : {"a\nb", "a\rb", "ab\x7f", "a\x01"}) {
    FakeHttpServer server({answer(200, OK_REPLY)});
    const CliResult r = run_cli_process(start_browser(server.port(), {"--local-api-key", key}));
    EXPECT_TRUE(server.finish().empty()) << "a connection was made";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Local API Key 不合法: failed to parse header value\n");
    EXPECT_EQ(r.exit_status, 2);
  }
}

TEST(LocalApiCallE2E, FailureTextsNameTheSerialisedUrl) {
  // Stays in scope for the whole loop, since the cases need a port where connections are refused.
  // Port 0 means that none was obtained, and the test stops.
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  const std::string port = port_text(refusing.port);
  struct Case {
    std::vector<std::string> arguments;
    std::string client_text;
  };
  // The first cases get as far as connecting, so their message names the URL in its normal form:
  // "LocalHost" in lower case, "127.1" as 127.0.0.1. The later ones fail while the URL is built,
  // and so name none: an IPv6 address without brackets, a port that is not a whole number, 65536
  // as one above the highest port, a host with its own port, an empty host and one with a space.
  const Case cases[] = {
      {{"-p", port, "start-browser"},
       "error sending request for url (http://127.0.0.1:" + port + "/api/v1/browser/start)"},
      {{"-H", "LocalHost", "-p", port, "stop-browser"},
       "error sending request for url (http://localhost:" + port + "/api/v1/browser/stop)"},
      {{"-H", "127.1", "-p", port, "start-browser"},
       "error sending request for url (http://127.0.0.1:" + port + "/api/v1/browser/start)"},
      // Credentials in the host text never reach a message.
      {{"-H", "user:secret@127.0.0.1", "-p", port, "start-browser"},
       "error sending request for url (http://127.0.0.1:" + port + "/api/v1/browser/start)"},
      {{"-H", "::1", "-p", port, "start-browser"}, "builder error"},
      {{"-p", "6873.0", "start-browser"}, "builder error"},
      {{"-p", "65536", "start-browser"}, "builder error"},
      {{"-H", "127.0.0.1:1", "-p", port, "start-browser"}, "builder error"},
      {{"-H", "", "-p", port, "start-browser"}, "builder error"},
      {{"-H", "local host", "-p", port, "start-browser"}, "builder error"},
  };
  for (const Case& c : cases) {
    const CliResult r = run_cli_process(c.arguments);
    EXPECT_EQ(r.out, "");
    // arguments[1] is the value after the first option, the host or the port, which tells the
    // cases apart in a failure.
    EXPECT_EQ(r.err, REQUEST_FAILED + c.client_text + "\n") << c.arguments[1];
    EXPECT_EQ(r.exit_status, 2);
  }
}

TEST(LocalApiCallE2E, SlowHeadPrintsTheTimeoutObject) {
  FakeHttpServer server(
      {FakeConnection{.steps = {FakeStep{.pause = 3s, .bytes = http_reply(200, OK_REPLY)}}}});
  const CliResult r = run_cli_process(start_browser(server.port(), {"--timeout", "1"}));
  // The request did arrive, so the time ran out while waiting for the reply and not while
  // connecting. That is why the message warns that the operation may still be running.
  EXPECT_EQ(server.finish().size(), 1u);

  EXPECT_EQ(r.out,
            "{\n  \"code\": 408,\n  \"msg\": \"CLI request timeout after 1s. The Local API "
            "operation may still be running in Velquoran client.\"\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 124);
}

// The counterpart of the slow head: once the head is in, running out of time is a read error with
// status 2, and no timeout object is printed.
TEST(LocalApiCallE2E, SlowBodyIsAReadError) {
  FakeConnection trickle;
  trickle.steps.push_back({.bytes = http_head(200, {"content-length: 10"})});
  // Each pause of 400 ms is shorter than the 1 s limit, but ten of them take 4 s. The run must
  // fail, so the limit covers the whole exchange and does not start again with each byte.
  for (int i = 0; i < 10; ++i) trickle.steps.push_back({.pause = 400ms, .bytes = "x"});
  FakeHttpServer server({trickle});
  const CliResult r = run_cli_process(start_browser(server.port(), {"--timeout=1"}));
  server.finish();

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "读取响应失败: error decoding response body\n");
  EXPECT_EQ(r.exit_status, 2);
}

// 0, and a limit beyond what the clock can count, both mean no limit, not an instant time-out.
TEST(LocalApiCallE2E, UnboundedLimitsWaitForTheReply) {
  // The second value is the largest unsigned 64-bit number; added to the current time without care
  // it would wrap round to a moment already past. The reply takes 1 s, so a limit of that kind
  // would be noticed.
  for (const std::string limit : {"0", "18446744073709551615"}) {
    FakeHttpServer server(
        {FakeConnection{.steps = {FakeStep{.pause = 1s, .bytes = http_reply(200, OK_REPLY)}}}});
    const CliResult r = run_cli_process({.arguments = start_browser(server.port()),
                                         .environment = {"VELQUORAN_CLI_TIMEOUT=" + limit}});
    server.finish();
    EXPECT_EQ(r.out, OK_PRINTED) << limit;
    EXPECT_EQ(r.exit_status, 0) << limit;
  }
}

TEST(LocalApiCallE2E, RepliesOfEveryShapeAreRendered) {
  struct Case {
    const char* label;
    FakeConnection connection;
    std::string out;
    int exit_status;
  };
  const std::string chunked_head = http_head(200, {"transfer-encoding: chunked"});
  // For a JSON reply its "code" decides the exit status, so a 500 with code 0 ends with 0. For
  // plain text the HTTP status decides: 404 gives 1, 200 gives 0. An empty body still prints a
  // line break. The chunked reply is split inside the key "code", as 6 and 4 bytes, and the reply
  // read to close has neither a length nor chunks, so the end of the connection ends it.
  const Case cases[] = {
      {"500 with code 0", answer(500, R"({"code":0,"data":null})"),
       "{\n  \"code\": 0,\n  \"data\": null\n}\n", 0},
      {"204 empty", answer(204, "", {}), "\n", 0},
      {"404 text", answer(404, "Not Found", {"content-type: text/plain"}), "Not Found\n", 1},
      {"chunked",
       FakeConnection{.steps = {{.bytes = chunked_head + "6\r\n{\"code\r\n"},
                                {.pause = 50ms, .bytes = "4\r\n\":0}\r\n0\r\n\r\n"}}},
       "{\n  \"code\": 0\n}\n", 0},
      {"read to close",
       FakeConnection{.steps = {{.bytes = http_head(200, {}) + "plain "}, {.bytes = "text"}}},
       "plain text\n", 0},
      {"invalid UTF-8 in JSON", answer(200, "{\"code\":0,\"msg\":\"a\xFF\xC3(b\"}"),
       "{\n  \"code\": 0,\n  \"msg\": \"a\uFFFD\uFFFD(b\"\n}\n", 0},
      {"invalid UTF-8 in text", answer(200, "caf\xC3", {"content-type: text/plain"}), "caf\uFFFD\n",
       0},
      {"interim 100 head",
       FakeConnection{.steps = {{.bytes = "HTTP/1.1 100 Continue\r\n\r\n"},
                                {.bytes = http_reply(200, OK_REPLY)}}},
       OK_PRINTED, 0},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({c.connection});
    const CliResult r = run_cli_process(start_browser(server.port()));
    server.finish();
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.label;
  }
}

TEST(LocalApiCallE2E, SeeOtherTurnsThePostIntoAGet) {
  FakeHttpServer server({redirect_to(303, "/api/v1/next?x=1"), answer(200, OK_REPLY)});
  const CliResult r = run_cli_process(start_browser(server.port(), {"--local-api-key", "k"}));
  const auto requests = server.finish();

  ASSERT_EQ(requests.size(), 2u);
  // The body goes, and content-type and content-length with it. The key stays because the target
  // is on the same host and port, and the query of the location is kept.
  EXPECT_EQ(requests[1],
            "GET /api/v1/next?x=1 HTTP/1.1\r\nauthorization: k\r\naccept: */*\r\nhost: " +
                local_host(server.port()) + "\r\n\r\n");
  EXPECT_EQ(r.out, OK_PRINTED);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(LocalApiCallE2E, TemporaryRedirectsRepeatThePostAndKeepTheKeyAtHome) {
  // Has to exist before the first server, because its port is part of the address that server
  // redirects to.
  FakeHttpServer other({answer(200, OK_REPLY)});
  const std::string elsewhere = "http://127.0.0.1:" + port_text(other.port()) + "/moved";
  // "again" is relative and replaces the last part of the path, so /api/v1/browser/start becomes
  // /api/v1/browser/again. The second target has the same address but another port, which is
  // enough to count as elsewhere: method and body are repeated there, but the key is left out.
  FakeHttpServer server({redirect_to(307, "again"), redirect_to(308, elsewhere)});
  const CliResult r = run_cli_process(start_browser(server.port(), {"--local-api-key", "k"}));
  const auto home = server.finish();
  const auto away = other.finish();

  ASSERT_EQ(home.size(), 2u);
  EXPECT_EQ(home[1],
            expected_post("/api/v1/browser/again", local_host(server.port()), "k", START_BODY));
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0], expected_post("/moved", local_host(other.port()), std::nullopt, START_BODY));
  EXPECT_EQ(r.out, OK_PRINTED);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(LocalApiCallE2E, RedirectsThatCannotBeFollowed) {
  // The eleventh redirection in a row ends the call.
  {
    // Ten redirections are followed, which makes eleven requests with the first one. The eleventh
    // reply is then refused, and the message names the URL that sent it.
    std::vector<FakeConnection> loop(11, redirect_to(302, "/loop"));
    FakeHttpServer server(loop);
    const CliResult r = run_cli_process(start_browser(server.port()));
    EXPECT_EQ(server.finish().size(), 11u);
    EXPECT_EQ(r.err, REQUEST_FAILED + "error following redirect for url (http://127.0.0.1:" +
                         port_text(server.port()) + "/loop)\n");
    EXPECT_EQ(r.exit_status, 2);
  }
  // An https target, an IPv6 address without its closing bracket and a port above 65535. Each is
  // refused without a second request, and the message names the page that redirected, not the bad
  // target.
  for (const char* location : {"https://127.0.0.1/", "http://[::1/", "http://h:99999/"}) {
    FakeHttpServer server({redirect_to(301, location)});
    const CliResult r = run_cli_process(start_browser(server.port()));
    EXPECT_EQ(server.finish().size(), 1u);
    EXPECT_EQ(r.err, REQUEST_FAILED + "error following redirect for url (http://127.0.0.1:" +
                         port_text(server.port()) + "/api/v1/browser/start)\n")
        << location;
    EXPECT_EQ(r.exit_status, 2);
  }
}

TEST(LocalApiCallE2E, LoopbackNeverGoesThroughAProxy) {
  // Replies with code 1 where the real server sends 0, so an answer taken from the proxy would
  // show in both the output and the exit status.
  FakeHttpServer proxy({answer(200, R"({"code":1})")});
  FakeHttpServer server({answer(200, OK_REPLY)});
  const std::string proxy_url = "http://127.0.0.1:" + port_text(proxy.port());
  const CliResult r =
      run_cli_process({.arguments = start_browser(server.port(), {"--local-api-key", "k"}),
                       .environment = {"HTTP_PROXY=" + proxy_url, "http_proxy=" + proxy_url,
                                       "ALL_PROXY=" + proxy_url}});
  EXPECT_TRUE(proxy.finish().empty());
  EXPECT_EQ(server.finish().size(), 1u);
  EXPECT_EQ(r.out, OK_PRINTED);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(LocalApiCallE2E, OtherHostsGoThroughTheProxyInAbsoluteForm) {
  // The proxy answers itself, so "example.invalid" is never looked up.
  FakeHttpServer proxy({answer(200, OK_REPLY)});
  const CliResult r = run_cli_process(
      {.arguments = {"-H", "Example.Invalid", "-p", "6873", "start-browser", "containerCode=1"},
       .environment = {"http_proxy=http://us%3Aer:pw@127.0.0.1:" + port_text(proxy.port())}});
  const auto requests = proxy.finish();

  ASSERT_EQ(requests.size(), 1u);
  // Through a proxy the request line carries the full URL, with the host in lower case, and so
  // does the host header without the scheme. The %3A in the proxy's user name is turned back into
  // a colon before the credentials are put into Base64, and that header comes last.
  EXPECT_EQ(requests[0],
            "POST http://example.invalid:6873/api/v1/browser/start HTTP/1.1\r\n"
            "content-type: application/json\r\naccept: */*\r\ncontent-length: 19\r\n"
            "host: example.invalid:6873\r\nproxy-authorization: Basic dXM6ZXI6cHc=\r\n\r\n" +
                START_BODY);
  EXPECT_EQ(r.out, OK_PRINTED);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(LocalApiCallE2E, NoProxyAndUnusableProxies) {
  // 0.0.0.0 is not loopback by name, yet a connection to it stays on this machine.
  {
    FakeHttpServer proxy({answer(200, R"({"code":1})")});
    FakeHttpServer server({answer(200, OK_REPLY)});
    const CliResult r = run_cli_process(
        {.arguments = {"-H", "0.0.0.0", "-p", port_text(server.port()), "start-browser"},
         .environment = {"HTTP_PROXY=127.0.0.1:" + port_text(proxy.port()),
                         "NO_PROXY=example.test, 0.0.0.0/8"}});
    EXPECT_TRUE(proxy.finish().empty());
    const auto requests = server.finish();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              expected_post("/api/v1/browser/start", "0.0.0.0:" + port_text(server.port()),
                            std::nullopt, "{}"));
    EXPECT_EQ(r.exit_status, 0);
  }
  // A proxy of a kind the program cannot use ends the run; it is not skipped in favour of a direct
  // connection. The text shows the difference, since a failed direct attempt would say "error
  // sending request" and name the URL.
  for (const char* proxy : {"ALL_PROXY=socks5://127.0.0.1:1", "HTTP_PROXY=https://127.0.0.1:1"}) {
    const CliResult r =
        run_cli_process({.arguments = {"-H", "example.invalid", "-p", "6873", "start-browser"},
                         .environment = {proxy}});
    EXPECT_EQ(r.err, REQUEST_FAILED + "builder error\n") << proxy;
    EXPECT_EQ(r.exit_status, 2);
  }
}

}  // namespace

}  // namespace velquoran
