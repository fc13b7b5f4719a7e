// velquoran-sim's admin API and fault rules through HTTP, with the real velquoran-cli as the
// script under test.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/cli_process.h"
#include "support/sim_process.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct AdminReply {
  int status = -1;
  JsonValue body;
};

AdminReply admin(std::uint16_t port, std::string_view method, std::string_view path,
                 std::string_view body = "") {
  const std::string reply = raw_exchange(
      port, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  return {.status = reply_status(reply),
          .body = parse_json(reply_body(reply)).value_or(JsonValue("not JSON: " + reply))};
}

// Adds a rule; its id.
std::string add_rule(std::uint16_t port, std::string_view rule) {
  const AdminReply added = admin(port, "POST", "/__sim/faults", rule);
  EXPECT_EQ(added.status, 200) << rule << " " << to_compact_json(added.body);
  const JsonValue* id = added.body.find_member("id");
  return id && id->as_string() ? *id->as_string() : "";
}

JsonArray list_in(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find_member(key);
  const auto* list = member ? std::get_if<JsonArray>(&member->data) : nullptr;
  return list ? *list : JsonArray();
}

std::vector<std::string> rule_ids(std::uint16_t port) {
  std::vector<std::string> ids;
  for (const JsonValue& rule : list_in(admin(port, "GET", "/__sim/faults").body, "faults")) {
    ids.push_back(*rule.find_member("id")->as_string());
  }
  return ids;
}

CliResult call(std::uint16_t port, std::vector<std::string> arguments,
               milliseconds limit = milliseconds(20000)) {
  arguments.insert(arguments.begin(), {"--port", std::to_string(port)});
  return run_cli_process(CliInvocation{.arguments = std::move(arguments), .time_limit = limit});
}

using SimulatorAdminE2E = RunningSim;

TEST(SimulatorPortFileE2E, HoldsThePortWholeTheMomentItExistsAndGoesOnExit) {
  const TempFolder folder;
  const std::string port_file = folder.path + "/port";
  auto sim = spawn_sim({"--quiet", "--no-ipc", "--port-file", port_file});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  std::string text;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    if (::access(port_file.c_str(), F_OK) == 0) {
      text = read_file(port_file);
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(text.ends_with("\n")) << "'" << text << "'";
  const int port = std::atoi(text.c_str());
  ASSERT_GT(port, 0) << text;
  EXPECT_EQ(text, std::to_string(port) + "\n");

  const AdminReply health = admin(static_cast<std::uint16_t>(port), "GET", "/__sim/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(to_compact_json(health.body), "{\"port\":" + std::to_string(port) + ",\"ready\":true}");

  EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);
  EXPECT_EQ(folder.names(), std::vector<std::string>{}) << "the port file stayed";
}

TEST_F(SimulatorAdminE2E, RuleForOneContainerCodeFailsOnlyThatOfThreeParallelStarts) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  add_rule(sim_.port,
           "{\"path\":\"/api/v1/browser/start\",\"match\":{\"containerCode\":11895683},"
           "\"fail\":{\"code\":77,\"msg\":\"no browser for you\"}}");
  const std::vector<std::uint64_t> codes = {11895682, 11895683, 11895684};
  std::vector<CliResult> runs(codes.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    threads.emplace_back([&, i] {
      runs[i] = call(sim_.port, {"start-browser", "containerCode=" + std::to_string(codes[i])});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    const bool failed = codes[i] == 11895683;
    EXPECT_EQ(runs[i].exit_status, failed ? 1 : 0) << runs[i].out << runs[i].err;
    EXPECT_EQ(*reply_of(runs[i]).find_member("code"),
              failed ? JsonValue(std::uint64_t{77}) : number(0));
  }
  const AdminReply state = admin(sim_.port, "GET", "/__sim/state");
  std::vector<JsonValue> running = list_in(state.body, "running");
  std::ranges::sort(running, {},
                    [](const JsonValue& v) { return std::get<std::uint64_t>(v.data); });
  EXPECT_EQ(running, (std::vector<JsonValue>{number(11895682), number(11895684)}));
}

TEST_F(SimulatorAdminE2E, AfterAndTimesCountTheMatchingCalls) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  struct Case {
    std::string rule;
    std::vector<int> exit_statuses;  // of the calls in a row
  };
  const std::vector<Case> cases = {
      // Fails twice, then succeeds: what a script's retry loop needs.
      {"{\"path\":\"/api/v1/group/list\",\"times\":2,\"httpStatus\":503}", {1, 1, 0, 0}},
      {"{\"path\":\"/api/v1/group/list\",\"after\":1,\"times\":1,\"fail\":{\"code\":5}}",
       {0, 1, 0}},
      {"{\"path\":\"/api/v1/group/list\",\"after\":2,\"fail\":{\"code\":5}}", {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string id = add_rule(sim_.port, c.rule);
    for (std::size_t i = 0; i < c.exit_statuses.size(); ++i) {
      SCOPED_TRACE(i);
      const CliResult run = call(sim_.port, {"group-list"});
      EXPECT_EQ(run.exit_status, c.exit_statuses[i]) << run.out << run.err;
    }
    // A rule with times left is listed with them; a spent one is gone.
    const std::vector<std::string> ids = rule_ids(sim_.port);
    EXPECT_EQ(std::ranges::count(ids, id), c.rule.find("times") == std::string::npos ? 1 : 0);
    EXPECT_EQ(admin(sim_.port, "DELETE", "/__sim/faults").status, 200);
  }
  // The listing shows what is left of "times".
  add_rule(sim_.port, "{\"path\":\"/api/v1/group/list\",\"times\":3,\"drop\":true}");
  call(sim_.port, {"group-list"});
  const JsonArray faults = list_in(admin(sim_.port, "GET", "/__sim/faults").body, "faults");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(*faults[0].find_member("times"), number(2));
  EXPECT_EQ(*faults[0].find_member("seen"), number(1));
}

TEST_F(SimulatorAdminE2E, JitterKeepsEachWaitWithinItsBounds) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  add_rule(sim_.port, "{\"path\":\"/api/v1/group/list\",\"latencyMs\":300,\"jitterMs\":200}");
  constexpr std::size_t CALLS = 12;
  std::vector<long> waits(CALLS);
  std::vector<std::string> replies(CALLS);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < CALLS; ++i) {
    threads.emplace_back([&, i] {
      const auto start = Clock::now();
      replies[i] = raw_post(sim_.port, "/api/v1/group/list");
      waits[i] = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < CALLS; ++i) {
    EXPECT_EQ(reply_status(replies[i]), 200) << replies[i];
    EXPECT_GE(waits[i], 100);
    EXPECT_LT(waits[i], 500 + 1500);  // a loaded machine may add, never take away
  }
  // Twelve draws from 400 ms of spread do not all land within 20 ms of each other.
  EXPECT_GT(std::ranges::max(waits) - std::ranges::min(waits), 20);
}

TEST_F(SimulatorAdminE2E, ResetAndStallAreTheClientsSendingFailureAndTimeOut) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  add_rule(sim_.port, "{\"path\":\"/api/v1/browser/start\",\"reset\":true}");
  add_rule(sim_.port, "{\"path\":\"/api/v1/group/list\",\"stall\":true}");

  const CliResult reset = call(sim_.port, {"start-browser", "containerCode=11895682"});
  EXPECT_EQ(reset.exit_status, 2) << reset.out << reset.err;
  EXPECT_NE(reset.err.find(sending_failure(sim_.port, "/api/v1/browser/start")), std::string::npos)
      << reset.err;

  const auto start = Clock::now();
  const CliResult stalled = call(sim_.port, {"--timeout", "1", "group-list"});
  const auto took = Clock::now() - start;
  EXPECT_EQ(stalled.exit_status, 124) << stalled.out << stalled.err;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(10000));

  // Neither was answered, and nothing was started.
  const JsonArray requests = list_in(admin(sim_.port, "GET", "/__sim/requests").body, "requests");
  ASSERT_EQ(requests.size(), 2u);
  for (const JsonValue& request : requests) EXPECT_EQ(*request.find_member("status"), JsonValue());
  EXPECT_EQ(list_in(admin(sim_.port, "GET", "/__sim/state").body, "running"), JsonArray());
}

TEST_F(SimulatorAdminE2E, EachActionComesOutAsTheRuleSays) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  struct Case {
    std::string rule;
    int status;            // -1: no reply at all
    std::string body;      // exact, when not empty
    std::string code;      // of the JSON reply, when not empty
    long at_least_ms = 0;  // the wait
  };
  const std::vector<Case> cases = {
      {"\"raw\":\"not json \\u0001\",\"httpStatus\":502", 502, "not json \x01", ""},
      {"\"raw\":\"{}\"", 200, "{}", ""},
      {"\"fail\":{\"code\":-1,\"msg\":\"m\"},\"httpStatus\":500", 500, "", "-1"},
      {"\"fail\":{\"code\":3}", 200, "", "3"},
      {"\"httpStatus\":503", 503, "", "503"},
      {"\"httpStatus\":201", 201, "", "0"},
      {"\"drop\":true", -1, "", ""},
      {"\"latencyMs\":300", 200, "", "0", 300},
      {"\"latencyMs\":300,\"fail\":{\"code\":9}", 200, "", "9", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    add_rule(sim_.port, "{\"path\":\"/api/v1/group/list\"," + c.rule + "}");
    const auto start = Clock::now();
    const std::string reply = raw_post(sim_.port, "/api/v1/group/list");
    EXPECT_GE(Clock::now() - start, milliseconds(c.at_least_ms));
    EXPECT_EQ(reply_status(reply), c.status) << reply;
    if (!c.body.empty()) {
      EXPECT_EQ(reply_body(reply), c.body);
    }
    if (!c.code.empty()) {
      const auto parsed = parse_json(reply_body(reply));
      ASSERT_TRUE(parsed.has_value()) << reply;
      EXPECT_EQ(to_compact_json(*parsed->find_member("code")), c.code);
      EXPECT_EQ(*parsed->find_member("simulated"), JsonValue(true));
    }
    admin(sim_.port, "DELETE", "/__sim/faults");
  }
}

TEST(SimulatorFaultsFileE2E, RulesFromTheCommandLineStayWhenTheAddedOnesGo) {
  const TempFile rules(
      "[{\"path\":\"/api/v1/env/list\",\"times\":3,\"fail\":{\"code\":8}},"
      " {\"path\":\"/api/v1/group/create\",\"latencyMs\":10}]");
  auto sim = start_sim({"--quiet", "--faults", rules.path, "--fail", "/api/v1/env/del=4"});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  const std::uint16_t port = sim->port;
  EXPECT_EQ(call(port, {"env-list"}).exit_status, 1);
  const std::vector<std::string> at_start = rule_ids(port);
  ASSERT_EQ(at_start.size(), 3u);
  const JsonArray listed = list_in(admin(port, "GET", "/__sim/faults").body, "faults");
  for (const JsonValue& rule : listed) {
    EXPECT_EQ(*rule.find_member("source"), JsonValue("command line"));
  }

  const std::string added = add_rule(port, "{\"path\":\"/api/v1/group/list\",\"drop\":true}");
  const std::string other = add_rule(port, "{\"path\":\"/api/v1/group/list\",\"drop\":true}");
  EXPECT_NE(added, other);
  EXPECT_EQ(admin(port, "DELETE", "/__sim/faults/" + added).status, 200);
  EXPECT_EQ(admin(port, "DELETE", "/__sim/faults/" + added).status, 404);
  EXPECT_EQ(rule_ids(port).size(), 4u);
  EXPECT_EQ(admin(port, "DELETE", "/__sim/faults").status, 200);
  EXPECT_EQ(rule_ids(port), at_start);
  EXPECT_EQ(call(port, {"group-list"}).exit_status, 0);

  // A malformed rule is refused, naming the field.
  const AdminReply refused =
      admin(port, "POST", "/__sim/faults", "{\"path\":\"/api/v1/group/list\",\"times\":0}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(to_compact_json(refused.body).find("times"), std::string::npos)
      << to_compact_json(refused.body);
  EXPECT_EQ(admin(port, "POST", "/__sim/faults", "{oops").status, 400);
  EXPECT_EQ(admin(port, "PUT", "/__sim/faults").status, 405);
  EXPECT_EQ(admin(port, "GET", "/__sim/nothing").status, 404);
  EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);

  const TempFile broken("[{\"path\":\"/api/v1/env/list\",\"drop\":true,\"colour\":\"red\"}]");
  const auto refused_start = start_sim({"--quiet", "--faults", broken.path});
  ASSERT_FALSE(refused_start.has_value());
  EXPECT_NE(refused_start.error().find("exited with status 2"), std::string::npos);
  EXPECT_NE(refused_start.error().find("rule 1: \"colour\""), std::string::npos)
      << refused_start.error();
}

TEST_F(SimulatorAdminE2E, RequestsAreKeptWithTheirBodiesAndTheAdminNeedsNoKey) {
  ASSERT_NO_FATAL_FAILURE(start({"--api-key", "k", "--log", "-"}));
  EXPECT_EQ(call(sim_.port, {"--local-api-key", "k", "start-browser", "containerCode=11895682"})
                .exit_status,
            0);
  EXPECT_EQ(call(sim_.port, {"--local-api-key", "k", "group-list"}).exit_status, 0);
  EXPECT_EQ(call(sim_.port, {"group-list"}).exit_status, 1);

  const JsonArray all = list_in(admin(sim_.port, "GET", "/__sim/requests").body, "requests");
  ASSERT_EQ(all.size(), 3u) << "admin requests are not kept";
  EXPECT_EQ(to_compact_json(*all[0].find_member("body")), "{\"containerCode\":11895682}");
  EXPECT_EQ(*all[0].find_member("path"), JsonValue("/api/v1/browser/start"));
  EXPECT_EQ(*all[2].find_member("code"), number(401));
  EXPECT_EQ(*all[2].find_member("authorization"), JsonValue(false));

  const JsonArray filtered = list_in(
      admin(sim_.port, "GET", "/__sim/requests?path=%2Fapi%2Fv1%2Fgroup%2Flist").body, "requests");
  EXPECT_EQ(filtered.size(), 2u);
  EXPECT_EQ(admin(sim_.port, "DELETE", "/__sim/requests").status, 200);
  EXPECT_EQ(list_in(admin(sim_.port, "GET", "/__sim/requests").body, "requests"), JsonArray());

  // --log - puts the same records on standard output, in place of the console lines.
  const std::string out = read_file(sim_.log_path);
  EXPECT_NE(out.find("\"body\":{\"containerCode\":11895682}"), std::string::npos) << out;
  EXPECT_EQ(out.find("POST /api/v1/browser/start"), std::string::npos) << out;
}

TEST(SimulatorResetE2E, ResetPutsBackTheStartAndKeepsTheCommandLineRules) {
  const TempFile state(
      "{\"groups\":[{\"groupId\":4,\"groupName\":\"g\"}],"
      "\"environments\":[{\"containerCode\":70,\"containerName\":\"seventy\",\"groupId\":4}]}");
  auto sim = start_sim({"--quiet", "--state", state.path, "--fail", "/api/v1/env/del=4"});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  const std::uint16_t port = sim->port;
  const std::string at_start = to_compact_json(admin(port, "GET", "/__sim/state").body);
  const std::vector<std::string> rules_at_start = rule_ids(port);

  EXPECT_EQ(call(port, {"env-create", "containerName=new"}).exit_status, 0);
  EXPECT_EQ(call(port, {"start-browser", "containerCode=70"}).exit_status, 0);
  add_rule(port, "{\"path\":\"/api/v1/env/list\",\"drop\":true}");
  EXPECT_NE(to_compact_json(admin(port, "GET", "/__sim/state").body), at_start);

  const AdminReply reset = admin(port, "POST", "/__sim/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(to_compact_json(admin(port, "GET", "/__sim/state").body), at_start);
  EXPECT_EQ(rule_ids(port), rules_at_start);
  EXPECT_EQ(list_in(admin(port, "GET", "/__sim/requests").body, "requests"), JsonArray());
  const CliResult list = call(port, {"env-list"});
  EXPECT_EQ(codes_in(data_of(reply_of(list))->find_member("list")),
            std::vector<JsonValue>{number(70)});
  // The model is the start's, its next id too.
  const CliResult created = call(port, {"env-create", "containerName=again"});
  EXPECT_EQ(*data_of(reply_of(created))->find_member("containerCode"), number(71));
  EXPECT_EQ(call(port, {"env-del", "containerCode=70"}).exit_status, 1) << "--fail stays";
  EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);
}

TEST_F(SimulatorAdminE2E, WithoutTheAdminApiItsPathsAreTheLocalApis) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet", "--no-admin"}));
  const std::string reply = raw_post(sim_.port, "/__sim/reset");
  EXPECT_EQ(reply_status(reply), 404) << reply;
  EXPECT_NE(reply.find("\"code\":404"), std::string::npos) << reply;
}

TEST_F(SimulatorAdminE2E, BodiesPastTheBudgetGetBusyAtOnceAndOthersGoOn) {
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  // Announced, not sent: the budget holds what a request will need.
  const std::string head =
      "POST /api/v1/group/list HTTP/1.1\r\ncontent-length: " + std::to_string(60 << 20) +
      "\r\n\r\n";
  std::vector<int> announced;
  for (int i = 0; i < 4; ++i) {
    announced.push_back(connect_tcp(sim_.port));
    ASSERT_EQ(::send(announced.back(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }
  // The four hold 240 MiB of 256 once their heads are read; the fifth would pass it.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(admin(sim_.port, "GET", "/__sim/health").status, 200);
  const std::string busy = raw_exchange(sim_.port, head);
  EXPECT_EQ(reply_status(busy), 503) << busy;
  EXPECT_EQ(call(sim_.port, {"group-list"}).exit_status, 0);
  for (const int fd : announced) ::close(fd);
  // Once they went, the budget is back: the same request is read, not refused, and ends
  // unanswered when its client stops sending.
  std::this_thread::sleep_for(milliseconds(200));
  const int fd = connect_tcp(sim_.port);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

}  // namespace

}  // namespace velquoran
