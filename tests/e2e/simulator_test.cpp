// The real velquoran-cli against a running velquoran-sim, the way a script author uses them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_channel.h"
#include "json/json.h"
#include "support/cli_process.h"
#include "support/fake_ipc_server.h"
#include "support/sim_process.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

using SimulatorE2E = RunningSim;

TEST_F(SimulatorE2E, StartedBrowserShowsInBrowserStatusUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(start());

  CliResult run = run_cli_process({"browser-status"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(codes_in(data_of(reply_of(run))), std::vector<JsonValue>{});

  // 11895683 is one of the three environments a simulator has when started without --state;
  // CreatedEnvironmentIsListedUntilDeleted lists them.
  run = run_cli_process({"start-browser", "containerCode=11895683"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;

  run = run_cli_process({"browser-status"});
  EXPECT_EQ(run.exit_status, 0);
  const JsonValue status = reply_of(run);
  EXPECT_EQ(codes_in(data_of(status)), std::vector<JsonValue>{number(11895683)});
  // Looks at the printed text, so it also depends on the client putting a space after the colon.
  EXPECT_NE(run.out.find("\"status\": \"running\""), std::string::npos) << run.out;

  run = run_cli_process({"stop-browser", "containerCode=11895683"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  run = run_cli_process({"browser-status"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))), std::vector<JsonValue>{});

  // An environment that does not exist is a failure reply, and nothing starts.
  run = run_cli_process({"start-browser", "containerCode=42"});
  // The client turns a reply code other than 0 into exit status 1, while the reply itself is still
  // printed to standard output.
  EXPECT_EQ(run.exit_status, 1) << run.out;
  EXPECT_EQ(*reply_of(run).find_member("code"), number(404));
  run = run_cli_process({"browser-status"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))), std::vector<JsonValue>{});
}

TEST_F(SimulatorE2E, CreatedEnvironmentIsListedUntilDeleted) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Compared in this order, once before the creation and once after the deletion, so the deletion
  // must bring back exactly the first list.
  const std::vector<JsonValue> seeded = {number(11895682), number(11895683), number(11895684)};

  CliResult run = run_cli_process({"env-list"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(codes_in(data_of(reply_of(run))->find_member("list")), seeded);

  run = run_cli_process({"env-create", "containerName=from-script", "groupId=2"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const JsonValue created = reply_of(run);
  ASSERT_NE(data_of(created), nullptr) << run.out;
  const JsonValue code = *data_of(created)->find_member("containerCode");

  // The three seeded environments fill page 1 at this page size. The new one is the fourth and
  // stands alone on page 2, while total counts all 4 whatever the page.
  run = run_cli_process({"env-list", "--json", "{\"page\":2,\"pageSize\":3}"});
  EXPECT_EQ(run.exit_status, 0);
  const JsonValue page = reply_of(run);
  EXPECT_EQ(codes_in(data_of(page)->find_member("list")), std::vector<JsonValue>{code});
  EXPECT_EQ(*data_of(page)->find_member("total"), number(4));
  EXPECT_NE(run.out.find("\"containerName\": \"from-script\""), std::string::npos) << run.out;

  // The code goes back exactly as env-create returned it, so the test does not depend on how the
  // simulator numbers new environments.
  run = run_cli_process({"env-del", "--json", "{\"containerCode\":" + to_compact_json(code) + "}"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  run = run_cli_process({"env-list"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))->find_member("list")), seeded);

  // A group that does not exist is refused.
  run = run_cli_process({"env-create", "containerName=x", "groupId=99"});
  EXPECT_EQ(run.exit_status, 1) << run.out;
}

TEST_F(SimulatorE2E, RequiredApiKeyRefusesMissingAndWrongKeys) {
  ASSERT_NO_FATAL_FAILURE(start({"--api-key", "s3cret"}));
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int exit_status;
  };
  // The key can come from the option or from the environment variable, and either is enough. No
  // key and a wrong key end the same way.
  const std::vector<Case> cases = {
      {{"group-list"}, {}, 1},
      {{"--local-api-key", "wrong", "group-list"}, {}, 1},
      {{"--local-api-key", "s3cret", "group-list"}, {}, 0},
      {{"group-list"}, {"VELQUORAN_LOCAL_API_KEY=s3cret"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + testing::PrintToString(c.environment));
    const CliResult run =
        run_cli_process(CliInvocation{.arguments = c.arguments, .environment = c.environment});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    const JsonValue reply = reply_of(run);
    ASSERT_NE(reply.find_member("code"), nullptr) << run.out;
    // The expected reply code follows from the exit status: 0 goes with code 0, and 1 goes with
    // 401.
    EXPECT_EQ(*reply.find_member("code"), number(c.exit_status == 0 ? 0 : 401));
  }
}

TEST_F(SimulatorE2E, ClientVersionComesThroughTheSocket) {
  ASSERT_NO_FATAL_FAILURE(start({"--client-version", "9.9.9-test"}));

  const CliResult run = run_cli_process({"client-version"});

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const JsonValue reply = reply_of(run);
  const JsonValue* data = data_of(reply);
  ASSERT_NE(data, nullptr) << run.out;
  EXPECT_EQ(*data->find_member("version"), JsonValue("9.9.9-test"));
  // The reply carries the pid of the child forked by start_sim, which shows that the answer came
  // from this simulator and not from another server on the socket.
  EXPECT_EQ(*data->find_member("pid"), number(static_cast<std::uint64_t>(sim_.pid)));
}

TEST_F(SimulatorE2E, OtherCatalogueEndpointsEchoTheRequest) {
  ASSERT_NO_FATAL_FAILURE(start());

  const CliResult run = run_cli_process({"cloud-mobile-app-install", "appId=7", "name=demo"});

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const JsonValue reply = reply_of(run);
  const JsonValue* data = data_of(reply);
  ASSERT_NE(data, nullptr) << run.out;
  // The echo shows what the client made of its arguments: the subcommand became a path, 7 was sent
  // as a number and demo as a string.
  EXPECT_EQ(*data->find_member("path"), JsonValue("/api/v1/cloud-mobile/app/install"));
  EXPECT_EQ(to_compact_json(*data->find_member("request")), "{\"appId\":7,\"name\":\"demo\"}");
}

TEST_F(SimulatorE2E, ForcedStatusAndLatencyReachTheClient) {
  // The latency is in milliseconds and the client's --timeout in seconds: 4 s against 1 s.
  ASSERT_NO_FATAL_FAILURE(start({"--http-status", "503", "--latency", "4000"}));

  // The time limit is shorter than the latency: the client gives up with its time-out.
  CliResult run = run_cli_process({"--timeout", "1", "group-list"});
  EXPECT_EQ(run.exit_status, 124) << run.out << run.err;

  // The status is 503, and the body's code says so too, which is what fails a script.
  const std::string raw = raw_post(sim_.port, "/api/v1/group/list");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 503 ")) << raw;
  EXPECT_NE(raw.find("\"code\":503"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"simulated\":true"), std::string::npos) << raw;
  // No --timeout this time, so the client waits out the 4 s and fails on the reply instead, with 1
  // rather than 124.
  run = run_cli_process({"group-list"});
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
}

TEST_F(SimulatorE2E, UnknownPathsAreNotFound) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Unlike the endpoints in OtherCatalogueEndpointsEchoTheRequest, a path the simulator does not
  // know is not echoed.
  const std::string raw = raw_post(sim_.port, "/api/v1/cloud-mobile/upload-file-local");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 ")) << raw;
  EXPECT_NE(raw.find("\"code\":404"), std::string::npos) << raw;
}

TEST(SimulatorLifecycleE2E, StopsCleanlyOnSigint) {
  auto sim = start_sim({});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  EXPECT_TRUE(socket_path_exists());
  // A plain TEST, because stopping is what is tested: SIGINT, the signal of Ctrl-C, must lead to
  // the same clean end as the SIGTERM in TearDown.
  EXPECT_EQ(stop_sim(*sim, SIGINT), 0);
  EXPECT_FALSE(socket_path_exists());
}

TEST(SimulatorLifecycleE2E, LeavesALiveServerAloneAndCanDoWithoutTheSocket) {
  FakeIpcServer live;
  // The simulator's look at the socket takes the first step, the check at the end the second.
  const auto listening = live.start({answer_with("{\"port\":1}"), answer_with("{\"port\":1}")});
  ASSERT_TRUE(listening.has_value()) << listening.error();

  const auto refused = start_sim({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("exited with status 1"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("live server"), std::string::npos) << refused.error();
  // The refused simulator must not take the socket of the live server with it when it exits.
  EXPECT_TRUE(socket_path_exists());

  auto without_socket = start_sim({"--no-ipc"});
  ASSERT_TRUE(without_socket.has_value()) << without_socket.error();
  // The port has to be given here: the socket belongs to the fake server, which would send the
  // client to port 1. It would also use up the second scripted answer, which send_action needs
  // below.
  const CliResult run =
      run_cli_process({"--port", std::to_string(without_socket->port), "group-list"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(stop_sim(*without_socket, SIGTERM), 0);

  // The live server was neither replaced nor removed: it still answers.
  EXPECT_TRUE(socket_path_exists());
  EXPECT_EQ(send_action("getPort"), std::optional<JsonValue>(parse_json("{\"port\":1}").value()));
  live.stop();
}

TEST_F(SimulatorE2E, InjectedFailuresReachTheClient) {
  // The byte 0xFF cannot occur in UTF-8. The client prints U+FFFD in its place, the bytes EF BF BD
  // expected below.
  const TempFile raw("\xffok");
  // The --fail value is a path, a code and a message. The message may hold a colon itself:
  // "42:boom: no browser" arrives as code 42 and "boom: no browser".
  ASSERT_NO_FATAL_FAILURE(start({"--fail", "/api/v1/browser/start=42:boom: no browser", "--drop",
                                 "/api/v1/env/list", "--raw", "/api/v1/group/list=" + raw.path}));
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string out;  // exact, or empty to look at err
    std::string err_part;
  };
  // Three ways to end: a failure code in a reply gives 1, a dropped connection gives 2, and a raw
  // body that is not even JSON is passed on with 0.
  const std::vector<Case> cases = {
      {{"start-browser", "containerCode=11895682"},
       1,
       "{\n  \"code\": 42,\n  \"msg\": \"boom: no browser\",\n  \"simulated\": true\n}\n",
       ""},
      {{"env-list"}, 2, "", sending_failure(sim_.port, "/api/v1/env/list")},
      {{"group-list"}, 0, "\xEF\xBF\xBDok\n", ""},
      // Other endpoints answer as before, marked as the simulator's.
      {{"stop-all-browsers"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const CliResult run = run_cli_process(c.arguments);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    }
    if (!c.err_part.empty()) {
      EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    }
    // Of these cases only stop-all-browsers gets here. The raw group-list also exits with 0, but
    // its output cannot be decoded.
    if (c.exit_status == 0 && c.out.empty()) {
      EXPECT_EQ(*reply_of(run).find_member("simulated"), JsonValue(true)) << run.out;
    }
  }
  // The failure changed nothing: no browser was started.
  const CliResult status = run_cli_process({"browser-status"});
  EXPECT_EQ(codes_in(data_of(reply_of(status))), std::vector<JsonValue>{});
}

// How the client finds the port when the socket misbehaves: a blank -p sends it to the
// socket first, and to VELQUORAN_LOCAL_API_PORT after that.
TEST(SimulatorIpcModesE2E, ClientFallsBackWithinItsBound) {
  struct Case {
    std::string mode;
    int exit_status;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // A silent socket makes the client wait some 5 s before it falls back, while garbage makes it
  // fall back at once. A port that is not a number is taken as the answer: no fallback follows,
  // and building the request fails with 2.
  const std::vector<Case> cases = {
      {"silent", 0, std::chrono::milliseconds(4500), std::chrono::milliseconds(8000)},
      {"garbage", 0, std::chrono::milliseconds(0), std::chrono::milliseconds(3000)},
      {"port=not-a-port", 2, std::chrono::milliseconds(0), std::chrono::milliseconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto sim = start_sim({"--ipc", c.mode});
    ASSERT_TRUE(sim.has_value()) << sim.error();
    // Taken after start_sim has returned, so the simulator's own start does not count towards the
    // bounds.
    const auto start = Clock::now();
    const CliResult run =
        run_cli_process({.arguments = {"--port= ", "group-list"},
                         .environment = {"VELQUORAN_LOCAL_API_PORT=" + std::to_string(sim->port)}});
    const auto took = Clock::now() - start;
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    if (c.exit_status == 2) {
      EXPECT_TRUE(run.err.ends_with("builder error\n")) << run.err;
    }
    EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);
  }
}

// Runs `call(i)` for i in [0, count) on a thread each, all at once; how long from the first
// start to the last end.
template <typename Call>
std::chrono::milliseconds all_at_once(std::size_t count, const Call& call) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts. Each thread writes only its own element, so no lock is
  // needed, and the joins come before the times are read.
  std::vector<Clock::time_point> ends(count);
  const auto first_start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which works because the threads are joined before this function returns.
    threads.emplace_back([&, i] {
      call(i);
      ends[i] = Clock::now();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // `count` must be at least 1: with no ends, max_element returns the end iterator, which must not
  // be dereferenced.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*std::ranges::max_element(ends) -
                                                               first_start);
}

TEST_F(SimulatorE2E, HundredParallelCallsAreServedSideBySide) {
  constexpr std::size_t CALLS = 100;
  std::string state = "{\"environments\":[";
  // Every object but the first gets a comma in front:
  // {"environments":[{"containerCode":1},{"containerCode":2}, and so on up to 100.
  for (std::size_t code = 1; code <= CALLS; ++code) {
    state +=
        (code == 1 ? "{\"containerCode\":" : ",{\"containerCode\":") + std::to_string(code) + "}";
  }
  state += "]}";
  const TempFile state_file(state);
  // The latency is tied to the start endpoint alone. browser-status stays undelayed and can serve
  // as the baseline below.
  ASSERT_NO_FATAL_FAILURE(
      start({"--state", state_file.path, "--latency", "/api/v1/browser/start=1000", "--quiet"}));

  // The simulator itself: raw requests from threads of the test, a second of latency each.
  std::vector<std::string> raw_replies(CALLS);
  const auto raw_span = all_at_once(
      CALLS, [&](std::size_t i) { raw_replies[i] = raw_post(sim_.port, "/api/v1/browser/start"); });
  std::cout << "[          ] 100 parallel raw requests, 1000 ms latency each: " << raw_span.count()
            << " ms\n";
  // Served one after another, the requests would take at least 100 s. The bound leaves one second
  // on top of the latency.
  EXPECT_LT(raw_span, std::chrono::seconds(2));
  // The raw body names no containerCode, so these calls start no environment that the last check
  // would count.
  for (const std::string& reply : raw_replies) EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 "));

  // The real client, each finding the port over the socket. Under sanitizers its start-up
  // costs far more than under the optimised build, and a hundred of them share the machine's
  // cores: the same hundred calls without latency measure that cost, which is allowed on top.
  std::vector<CliResult> runs(CALLS);
  // Each thread writes just runs[i]. Codes begin at 1, hence i + 1. The second round overwrites
  // the first, so the loop over `runs` looks at the start-browser calls.
  const auto call = [&](std::string_view subcommand, std::size_t i) {
    runs[i] = run_cli_process(CliInvocation{
        .arguments = {std::string(subcommand), "containerCode=" + std::to_string(i + 1)},
        .time_limit = std::chrono::seconds(100)});
  };
  const auto baseline = all_at_once(CALLS, [&](std::size_t i) { call("browser-status", i); });
  const auto span = all_at_once(CALLS, [&](std::size_t i) { call("start-browser", i); });
  std::cout << "[          ] 100 parallel start-browser calls, 1000 ms latency each: "
            << span.count() << " ms (the same calls without latency: " << baseline.count()
            << " ms)\n";
  // The second of latency, a second of slack and one and a half times the baseline: a baseline of
  // 400 ms allows 2000 + 600 = 2600 ms.
  EXPECT_LT(span, std::chrono::seconds(2) + baseline * 3 / 2);
  for (const CliResult& run : runs) {
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err << " signal " << run.signal;
  }

  // Every environment started exactly once.
  const CliResult status = run_cli_process({"browser-status"});
  std::vector<JsonValue> running = codes_in(data_of(reply_of(status)));
  // Parallel calls arrive in no fixed order, so the codes are sorted before comparing. An
  // environment listed twice would make the list longer than expected and fail.
  std::ranges::sort(running, {},
                    [](const JsonValue& v) { return std::get<std::uint64_t>(v.data); });
  std::vector<JsonValue> expected;
  for (std::uint64_t code = 1; code <= CALLS; ++code) expected.push_back(number(code));
  EXPECT_EQ(running, expected);
}

TEST_F(SimulatorE2E, LogHoldsOneObjectPerRequestWithoutTheKey) {
  const TempFile log;
  ASSERT_NO_FATAL_FAILURE(start({"--log", log.path, "--api-key", "s3cret"}));
  run_cli_process({"--local-api-key", "s3cret", "start-browser", "containerCode=11895682"});
  run_cli_process({"group-list"});

  const std::string text = read_file(log.path);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  std::vector<JsonValue> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    lines.push_back(*parsed);
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  struct Expected {
    std::string path;
    bool authorization;
    std::string body;  // the body's JSON value, compact
    std::uint64_t status;
    std::uint64_t code;
  };
  const Expected expected[] = {
      {"/api/v1/browser/start", true, "{\"containerCode\":11895682}", 200, 0},
      {"/api/v1/group/list", false, "{}", 401, 401},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(text);
    const JsonValue& line = lines[i];
    EXPECT_EQ(*line.find_member("path"), JsonValue(expected[i].path));
    EXPECT_EQ(*line.find_member("authorization"), JsonValue(expected[i].authorization));
    EXPECT_EQ(to_compact_json(*line.find_member("body")), expected[i].body);
    EXPECT_EQ(*line.find_member("status"), number(expected[i].status));
    EXPECT_EQ(*line.find_member("code"), number(expected[i].code));
    ASSERT_NE(line.find_member("time"), nullptr);
    EXPECT_TRUE(line.find_member("time")->as_string()->ends_with("Z"));
  }
}

TEST(SimulatorStateE2E, SavedStateLoadsBack) {
  const TempFile in(
      "{\"groups\":[{\"groupId\":4,\"groupName\":\"g\"}],"
      "\"environments\":[{\"containerCode\":70,\"containerName\":\"seventy\",\"groupId\":4}]}");
  const TempFile out;
  auto sim = start_sim({"--state", in.path, "--save-state", out.path});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  CliResult run = run_cli_process({"env-list"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))->find_member("list")),
            std::vector<JsonValue>{number(70)});
  run = run_cli_process({"env-create", "containerName=new", "groupId=4"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The state file is compared only after the stop, when the simulator has exited and is done
  // writing.
  EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);

  const auto saved = parse_json(read_file(out.path));
  ASSERT_TRUE(saved.has_value()) << read_file(out.path);
  // The simulator fills in the remark missing from the input and gives the new environment 71, the
  // number after 70. Comparing text also fixes the order of the members.
  EXPECT_EQ(to_compact_json(*saved),
            "{\"environments\":[{\"containerCode\":70,\"containerName\":\"seventy\",\"groupId\":4,"
            "\"remark\":\"\"},{\"containerCode\":71,\"containerName\":\"new\",\"groupId\":4,"
            "\"remark\":\"\"}],\"groups\":[{\"groupId\":4,\"groupName\":\"g\"}]}");

  // What was saved is where the next run starts.
  auto again = start_sim({"--state", out.path});
  ASSERT_TRUE(again.has_value()) << again.error();
  run = run_cli_process({"env-list"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))->find_member("list")),
            (std::vector<JsonValue>{number(70), number(71)}));
  EXPECT_EQ(stop_sim(*again, SIGTERM), 0);

  // A state file it cannot read stops the start with a message.
  const TempFile broken("{\"environments\":{}}");
  const auto refused = start_sim({"--state", broken.path});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("\"environments\" is not a list"), std::string::npos)
      << refused.error();
}

// The simulator's resident memory in kB, from /proc.
long resident_kb(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops before the unit,
    // so "VmRSS:    5120 kB" gives 5120. The result is -1 when the process is gone.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST_F(SimulatorE2E, IdleAndHostileClientsDelayNobody) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Idle clients on both sockets: they connect and send nothing.
  std::vector<int> idle = {connect_tcp(sim_.port), connect_tcp(sim_.port)};
  for (int i = 0; i < 3; ++i) idle.push_back(connect_ipc());
  for (const int fd : idle) ASSERT_GE(fd, 0);

  // Hides the fixture's start() for the rest of this test.
  auto start = Clock::now();
  CliResult run = run_cli_process({"group-list"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(*reply_of(run).find_member("code"), number(0)) << "found through the socket";

  // A body announced far beyond the limit is refused after the head, while it streams.
  const long before_kb = resident_kb(sim_.pid);
  const int huge = connect_tcp(sim_.port);
  const std::string head =
      "POST /api/v1/group/list HTTP/1.1\r\nhost: x\r\ncontent-length: 99999999999\r\n\r\n";
  ASSERT_EQ(::send(huge, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  const std::string chunk(1 << 20, 'x');
  std::size_t streamed = 0;
  // Offers at most 256 MiB. Once the simulator has closed the connection, send fails and the loop
  // ends early. A send may take only part of the chunk, so what it returns is added up.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::send(huge, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    streamed += static_cast<std::size_t>(n);
  }
  const long after_kb = resident_kb(sim_.pid);
  std::cout << "[          ] content-length 99999999999: " << streamed / 1024 / 1024
            << " MiB streamed, simulator " << before_kb / 1024 << " MB -> " << after_kb / 1024
            << " MB resident\n";
  // Both figures are in kB, so this is 64 MiB. A simulator that kept the whole streamed body in
  // memory would grow by up to 256 MiB.
  EXPECT_LT(after_kb - before_kb, 64 * 1024);
  EXPECT_LT(streamed, chunk.size() * 256) << "the simulator read on instead of answering";
  ::close(huge);

  // Malformed requests get an error status; a client that closes mid-request gets nothing.
  for (const auto& [request, status] : std::vector<std::pair<std::string, std::string>>{
           {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /api/v1/group/list HTTP/1.1\r\ncontent-length: x\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /a HTTP/1.1\r\nx: " + std::string(100000, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
       }) {
    // A new connection for each request, as read_all returns only when the simulator closes it.
    // The third request has a header of 100000 bytes and is refused for that, before its unknown
    // path matters.
    const int fd = connect_tcp(sim_.port);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string reply = read_all(fd);
    EXPECT_TRUE(reply.starts_with(status)) << reply.substr(0, 200);
    ::close(fd);
  }
  // Sends the 10 bytes of "POST /a HT" and closes the sending side only. The receiving side stays
  // open, so the test can see that nothing comes back.
  const int half = connect_tcp(sim_.port);
  (void)!::send(half, "POST /a HT", 10, MSG_NOSIGNAL);
  ::shutdown(half, SHUT_WR);
  EXPECT_EQ(read_all(half), "");
  ::close(half);

  start = Clock::now();
  run = run_cli_process({"group-list"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  for (const int fd : idle) ::close(fd);
}

TEST_F(SimulatorE2E, PageFarBeyondTheEndIsEmpty) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The page is 2^62 + 1, so (page - 1) * 4 is 2^64, which wraps to 0 in 64 bits. An offset
  // computed that way would return the first page; the list must be empty and total still 3.
  const CliResult run = run_cli_process({"env-list", "page=4611686018427387905", "pageSize=4"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const JsonValue reply = reply_of(run);
  ASSERT_NE(data_of(reply), nullptr) << run.out;
  EXPECT_EQ(codes_in(data_of(reply)->find_member("list")), std::vector<JsonValue>{});
  EXPECT_EQ(*data_of(reply)->find_member("total"), number(3));
}

}  // namespace

}  // namespace velquoran
