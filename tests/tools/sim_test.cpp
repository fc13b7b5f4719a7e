// The simulator's request handling and model, without sockets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"

namespace velquoran {

namespace {

std::string post(std::string_view path, std::string_view body,
                 std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

struct SimFixture : ::testing::Test {
  SimHttpAnswer ask(std::string_view raw, const SimHttpSettings& settings = {}) {
    return answer_http_request(model, catalogue, settings, raw);
  }
  SimModel model = seeded_sim_model();
  CommandCatalogue catalogue = build_command_catalogue();
};

TEST(SimRequestParsing, ReadsTargetHeadersAndBody) {
  const auto request = parse_http_request(
      "POST http://127.0.0.1:6873/api/v1/env/list?x=1 HTTP/1.1\r\n"
      "AUTHORIZATION:  key one \r\ncontent-LENGTH: 4\r\n\r\n{}{}extra");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/api/v1/env/list");
  EXPECT_EQ(request->authorization, std::optional<std::string>("key one"));
  EXPECT_EQ(request->body, "{}{}");

  EXPECT_FALSE(parse_http_request("POST / HTTP/1.1\r\n").has_value());
  EXPECT_FALSE(parse_http_request("GARBAGE\r\n\r\n").has_value());
}

TEST_F(SimFixture, AnswersWithStatusAndCodeForEachKindOfRequest) {
  const SimHttpSettings plain;
  const SimHttpSettings keyed{.api_key = "k"};
  const SimHttpSettings forced_500{.forced_status = 500};
  const SimHttpSettings forced_200{.forced_status = 200};
  struct Case {
    std::string raw;
    const SimHttpSettings* settings;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {post("/api/v1/group/list", "{}"), &plain, 200, "0"},
      {post("/api/v1/group/list", ""), &plain, 200, "0"},
      {"GET /api/v1/group/list HTTP/1.1\r\n\r\n", &plain, 405, "405"},
      {post("/api/v1/nowhere", "{}"), &plain, 404, "404"},
      {post("/api/v1/group/list", "{oops"), &plain, 400, "400"},
      {post("/api/v1/group/list", "\xff"), &plain, 400, "400"},
      {post("/api/v1/group/list", "{}"), &keyed, 401, "401"},
      {post("/api/v1/group/list", "{}", "authorization: other\r\n"), &keyed, 401, "401"},
      {post("/api/v1/group/list", "{}", "authorization: k\r\n"), &keyed, 200, "0"},
      {post("/api/v1/group/list", "{}"), &forced_500, 500, "0"},
      {post("/api/v1/nowhere", "{}"), &forced_200, 200, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const SimHttpAnswer answer = ask(c.raw, *c.settings);
    EXPECT_EQ(answer.status, c.status);
    const auto reply = parse_json(answer.body);
    ASSERT_TRUE(reply.has_value()) << answer.body;
    EXPECT_EQ(to_compact_json(*reply->find_member("code")), c.code) << answer.body;
    if (c.code != "0") {
      EXPECT_TRUE(reply->find_member("msg")->as_string()->starts_with("[velquoran-sim] "));
    }
  }
}

JsonValue run(SimModel& model, const CommandCatalogue& catalogue, std::string_view name,
              std::string_view body) {
  return answer_local_api(model, *find_command(catalogue, name), parse_json(body).value());
}

TEST_F(SimFixture, DeletingAnEnvironmentClosesItsBrowserAndDeletingAGroupKeepsItsEnvironments) {
  run(model, catalogue, "start-browser", "{\"containerCodes\":[11895682,\"11895684\"]}");
  EXPECT_EQ(model.running, (std::vector<std::uint64_t>{11895682, 11895684}));

  const JsonValue deleted = run(model, catalogue, "env-del", "{\"containerCode\":11895682}");
  EXPECT_EQ(to_compact_json(*deleted.find_member("code")), "0");
  EXPECT_EQ(model.running, (std::vector<std::uint64_t>{11895684}));
  EXPECT_EQ(model.environments.size(), 2u);

  run(model, catalogue, "group-del", "{\"groupId\":2}");
  EXPECT_EQ(model.groups.size(), 1u);
  EXPECT_EQ(model.environments.back().group_id, std::nullopt);
}

TEST_F(SimFixture, RefusedRequestsChangeNothing) {
  const SimModel before = seeded_sim_model();
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"start-browser", "{}"},
           {"start-browser", "{\"containerCodes\":[11895682,7]}"},
           {"stop-browser", "{\"containerCode\":-1}"},
           {"env-del", "{\"containerCode\":7}"},
           {"env-create", "{\"containerName\":12}"},
           {"group-create", "{}"},
           {"group-del", "{\"groupId\":0}"},
       }) {
    SCOPED_TRACE(name + " " + body);
    const JsonValue reply = run(model, catalogue, name, body);
    EXPECT_NE(to_compact_json(*reply.find_member("code")), "0");
    EXPECT_EQ(reply.find_member("data"), nullptr);
  }
  EXPECT_TRUE(model.running.empty());
  EXPECT_EQ(model.environments.size(), before.environments.size());
  EXPECT_EQ(model.groups.size(), before.groups.size());
}

TEST_F(SimFixture, EveryModelledSubcommandIsInTheCatalogue) {
  EXPECT_TRUE(check_modelled_commands(catalogue).has_value());
  EXPECT_FALSE(check_modelled_commands(CommandCatalogue{}).has_value());
}

TEST(SimIpc, AnswersBothActionsAndRefusesOthers) {
  const SimIpcIdentity identity{.http_port = 7001, .version = "v", .pid = 12};
  EXPECT_EQ(answer_ipc_request(identity, "{\"action\":\"getPort\"}\n"), "{\"port\":7001}\n");
  EXPECT_EQ(answer_ipc_request(identity, "{\"action\":\"getVersion\"}\n"),
            "{\"pid\":12,\"version\":\"v\"}\n");
  for (const std::string_view request : {"{\"action\":\"quit\"}\n", "nonsense\n", "\xff\n"}) {
    EXPECT_TRUE(answer_ipc_request(identity, request).starts_with("{\"code\":1,")) << request;
  }
}

TEST(SimOptions, ReadsValuesInBothFormsAndRejectsBadOnes) {
  const std::vector<std::string> good = {"--port=0",  "--api-key",    "k",
                                         "--latency", "250",          "--http-status=503",
                                         "--no-ipc",  "--exit-after", "5"};
  const auto options = read_sim_options(good);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->api_key, "k");
  EXPECT_EQ(options->latency, std::chrono::milliseconds(250));
  EXPECT_EQ(options->http_status, 503);
  EXPECT_FALSE(options->serve_ipc);
  EXPECT_EQ(options->exit_after, std::chrono::seconds(5));

  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--port", "65536"},
                                             {"--port"},
                                             {"--latency=-1"},
                                             {"--http-status", "99"},
                                             {"--exit-after", "0"},
                                             {"--bogus"},
                                             {"extra"}}) {
    EXPECT_FALSE(read_sim_options(bad).has_value()) << testing::PrintToString(bad);
  }
}

}  // namespace

}  // namespace velquoran
