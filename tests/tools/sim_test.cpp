// The simulator's request handling and model, without sockets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"
#include "sim/sim_state.h"

namespace velquoran {

namespace {

// Each header in extra_headers has to bring its own \r\n, because Content-Length follows it
// directly. The length is the body's byte count, so an empty body sends 0.
std::string post(std::string_view path, std::string_view body,
                 std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

struct SimFixture : ::testing::Test {
  // A request that does not parse is recorded as a test failure and then answered as a default
  // HttpRequest, so the missing value is never read.
  SimHttpAnswer ask(std::string_view raw, const SimHttpSettings& settings = {}) {
    const auto request = parse_http_request(raw);
    EXPECT_TRUE(request.has_value()) << raw;
    return answer_http_request(shared, catalogue, settings, request.value_or(HttpRequest{}));
  }
  SharedSimModel shared{.mutex = {}, .model = seeded_sim_model()};
  // Refers into shared, so shared has to be declared first. Through it a test sees what ask()
  // changed.
  SimModel& model = shared.model;
  CommandCatalogue catalogue = build_command_catalogue();
};

TEST_F(SimFixture, AnswersWithStatusAndCodeForEachKindOfRequest) {
  const SimHttpSettings plain;
  const SimHttpSettings keyed{.api_key = "k"};
  const SimHttpSettings forced_500{.forced_status = 500};
  const SimHttpSettings forced_200{.forced_status = 200};
  const SimHttpSettings failing{.failures = {{"/api/v1/group/list", {.code = -7, .msg = "m"}}}};
  const SimHttpSettings failing_500{.forced_status = 500,
                                    .failures = {{"/api/v1/group/list", {.code = 3, .msg = "m"}}}};
  struct Case {
    std::string raw;
    const SimHttpSettings* settings;
    int status;
    std::string code;
  };
  // Status and code are separate answers. A forced status of 200 for an unknown path still leaves
  // 404 in the body, and a configured failure comes with status 200 unless a status is forced as
  // well, which gives 500 with code 3. The failure is looked up before the body is judged: the
  // broken "{oops" gets -7 there but 400 under plain settings. It applies to its own path only, so
  // env/list still answers 0.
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
      {post("/api/v1/group/list", "{}"), &forced_500, 500, "500"},
      {post("/api/v1/nowhere", "{}"), &forced_200, 200, "404"},
      {post("/api/v1/group/list", "{}"), &failing, 200, "-7"},
      {post("/api/v1/group/list", "{oops"), &failing, 200, "-7"},
      {post("/api/v1/group/list", "{}"), &failing_500, 500, "3"},
      {post("/api/v1/env/list", "{}"), &failing, 200, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const SimHttpAnswer answer = ask(c.raw, *c.settings);
    EXPECT_EQ(answer.status, c.status);
    const auto reply = parse_json(answer.body);
    ASSERT_TRUE(reply.has_value()) << answer.body;
    EXPECT_EQ(to_compact_json(*reply->find_member("code")), c.code) << answer.body;
    EXPECT_EQ(reply->find_member("simulated"), std::optional<JsonValue>(true)) << answer.body;
    // Configured failures send their own msg, here "m", so the prefix is expected only on errors
    // the simulator words itself.
    if (c.code != "0" && c.settings != &failing && c.settings != &failing_500) {
      EXPECT_TRUE(reply->find_member("msg")->as_string()->starts_with("[velquoran-sim] "));
    }
  }
  // A forced failure status leaves the model as it was.
  ask(post("/api/v1/browser/start", "{\"containerCode\":11895682}"), forced_500);
  EXPECT_TRUE(model.running.empty());
}

TEST_F(SimFixture, DropRawAndLatencyFollowThePath) {
  const SimHttpSettings settings{
      .raw_bodies = {{"/api/v1/env/list", "\xff not json"}},
      .drops = {"/api/v1/group/list"},
      .latency = std::chrono::milliseconds(5),
      .path_latency = {{"/api/v1/env/list", std::chrono::milliseconds(9)}}};
  // group/list has no entry in path_latency, so the general 5 ms apply, and they are reported even
  // though the request is dropped.
  const SimHttpAnswer dropped = ask(post("/api/v1/group/list", "{}"), settings);
  EXPECT_TRUE(dropped.drop);
  EXPECT_EQ(dropped.latency, std::chrono::milliseconds(5));

  const SimHttpAnswer raw = ask(post("/api/v1/env/list", "{}"), settings);
  EXPECT_FALSE(raw.drop);
  EXPECT_TRUE(raw.raw);
  EXPECT_EQ(raw.body, "\xff not json");
  EXPECT_EQ(raw.code, std::nullopt);
  // The path's own latency replaces the general one: 9 ms, not 5 + 9.
  EXPECT_EQ(raw.latency, std::chrono::milliseconds(9));
}

TEST(SimUnreadableRequests, GetAnErrorStatusOrNothing) {
  struct Case {
    HttpRequestFailure failure;
    // An empty status means no reply at all, expected when the client sent nothing or ran out of
    // time.
    std::optional<int> status;
  };
  for (const Case& c : std::vector<Case>{{HttpRequestFailure::kMalformed, 400},
                                         {HttpRequestFailure::kBodyTooLarge, 413},
                                         {HttpRequestFailure::kHeadTooLarge, 431},
                                         {HttpRequestFailure::kNothingSent, std::nullopt},
                                         {HttpRequestFailure::kTimedOut, std::nullopt}}) {
    const auto answer = answer_unreadable_request(c.failure);
    EXPECT_EQ(answer ? std::optional<int>(answer->status) : std::nullopt, c.status);
    if (answer) {
      const auto reply = parse_json(answer->body);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply->find_member("code"), JsonValue(std::uint64_t(*c.status)));
      EXPECT_EQ(*reply->find_member("simulated"), JsonValue(true));
    }
  }
}

TEST(SimLog, OneObjectWithTheFieldsAndNeverTheKey) {
  // The time is 1700000000123 ms after the epoch, which is 2023-11-14T22:13:20 UTC plus 123 ms.
  // The authorization field is a yes or no instead of the header's value, so the line can tell
  // that a key was sent without showing it.
  const SimLogRecord record{
      .time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)),
      .method = "POST",
      .path = "/api/v1/env/list",
      .authorization = true,
      .body = "{\"a\":\"\xff\"}",
      .status = 200,
      .code = JsonValue(std::uint64_t{0})};
  // The members come out in alphabetical order. The lone byte \xff is not valid UTF-8 and turns
  // into U+FFFD (EF BF BD), which keeps the line valid JSON.
  EXPECT_EQ(sim_log_line(record),
            "{\"authorization\":true,\"body\":\"{\\\"a\\\":\\\"\xEF\xBF\xBD\\\"}\","
            "\"code\":0,\"method\":\"POST\",\"path\":\"/api/v1/env/list\",\"status\":200,"
            "\"time\":\"2023-11-14T22:13:20.123Z\"}");
  const auto dropped = parse_json(sim_log_line({.time = record.time, .path = "/x"}));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped->find_member("status"), JsonValue());
  EXPECT_EQ(*dropped->find_member("code"), JsonValue());
  EXPECT_EQ(*dropped->find_member("authorization"), JsonValue(false));
}

// Goes straight to the model, past the HTTP checks. The name has to be in the catalogue, as the
// lookup is dereferenced unchecked, and the body has to be valid JSON, as value() throws
// otherwise.
JsonValue run(SimModel& model, const CommandCatalogue& catalogue, std::string_view name,
              std::string_view body) {
  return answer_local_api(model, *find_command(catalogue, name), parse_json(body).value());
}

TEST_F(SimFixture, DeletingAnEnvironmentClosesItsBrowserAndDeletingAGroupKeepsItsEnvironments) {
  // One code is a number and one a string; both are accepted and end up as numbers in running.
  run(model, catalogue, "start-browser", "{\"containerCodes\":[11895682,\"11895684\"]}");
  EXPECT_EQ(model.running, (std::vector<std::uint64_t>{11895682, 11895684}));

  const JsonValue deleted = run(model, catalogue, "env-del", "{\"containerCode\":11895682}");
  EXPECT_EQ(to_compact_json(*deleted.find_member("code")), "0");
  EXPECT_EQ(model.running, (std::vector<std::uint64_t>{11895684}));
  EXPECT_EQ(model.environments.size(), 2u);

  // The last environment has to end up without a group id instead of keeping one that names a
  // deleted group.
  run(model, catalogue, "group-del", "{\"groupId\":2}");
  EXPECT_EQ(model.groups.size(), 1u);
  EXPECT_EQ(model.environments.back().group_id, std::nullopt);
}

TEST_F(SimFixture, RefusedRequestsChangeNothing) {
  const SimModel before = seeded_sim_model();
  // The second case mixes a known code with the unknown 7: the whole request is refused, so
  // 11895682 must not be started either. The others leave out a needed member, or give it a wrong
  // type, a negative number or an id that nothing has.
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

// The codes on one page of env-list, for a model of `size` environments.
std::vector<std::uint64_t> page_codes(SimModel& model, const CommandCatalogue& catalogue,
                                      std::string_view page, std::string_view page_size) {
  const JsonValue reply =
      run(model, catalogue, "env-list",
          "{\"page\":" + std::string(page) + ",\"pageSize\":" + std::string(page_size) + "}");
  std::vector<std::uint64_t> codes;
  const JsonValue* data = reply.find_member("data");
  // A refused request has no data. 999 is no seeded code, so it cannot pass for an empty page.
  if (data == nullptr) return {999};
  for (const JsonValue& entry : std::get<JsonArray>(data->find_member("list")->data)) {
    codes.push_back(std::get<std::uint64_t>(entry.find_member("containerCode")->data));
  }
  return codes;
}

TEST_F(SimFixture, PagesNeverWrapAround) {
  struct Case {
    std::string page;
    std::string page_size;
    std::vector<std::uint64_t> codes;
  };
  // With three environments and pages of two, page 2 holds one and page 3 none. The large values
  // would wrap in 64-bit arithmetic: for page 2^63 + 1, 2^63 * 2 is 2^64, an offset of 0 that
  // would show the first page again, and (2^64 - 2) * (2^64 - 1) wraps to 2, which would show
  // 11895684. A page past the end has to be empty instead.
  for (const Case& c : std::vector<Case>{
           {"1", "2", {11895682, 11895683}},
           {"2", "2", {11895684}},
           {"3", "2", {}},
           {"1", "18446744073709551615", {11895682, 11895683, 11895684}},
           {"4611686018427387905", "4", {}},  // (page - 1) * 4 is 2^64
           {"18446744073709551615", "18446744073709551615", {}},
           {"9223372036854775809", "2", {}},
       }) {
    SCOPED_TRACE(c.page + " " + c.page_size);
    EXPECT_EQ(page_codes(model, catalogue, c.page, c.page_size), c.codes);
  }
}

TEST(SimState, RoundTripsAndRefusesWhatItCannotHold) {
  SimModel model = seeded_sim_model();
  // A code below the seeded ones, a name outside ASCII and no group: each has to survive being
  // written and read.
  model.environments.push_back({.code = 5, .name = "\u00e9", .group_id = std::nullopt});
  model.running = {5};
  const auto read = sim_model_from_state(sim_state_text(model));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The texts are compared because the models differ: running holds 5 in the one written and is
  // empty in the one read.
  EXPECT_EQ(sim_state_text(*read), sim_state_text(model));
  EXPECT_TRUE(read->running.empty());
  // One past the highest code, 11895684, although the last environment in the list has code 5.
  EXPECT_EQ(read->next_code, 11895685u);
  EXPECT_EQ(read->next_group_id, 3u);

  const auto empty = sim_model_from_state("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->environments.empty());

  // Besides wrong shapes and missing members, the reader refuses a code used twice, a groupId that
  // no group in the state has (9), the group id 0, a negative code and bytes that are not UTF-8.
  for (const std::string_view bad : {
           "[]",
           "{\"groups\":{}}",
           "{\"environments\":[{\"containerName\":\"x\"}]}",
           "{\"environments\":[{\"containerCode\":1},{\"containerCode\":1}]}",
           "{\"environments\":[{\"containerCode\":1,\"groupId\":9}]}",
           "{\"groups\":[{\"groupId\":0,\"groupName\":\"g\"}]}",
           "{\"groups\":[{\"groupId\":1}]}",
           "{\"environments\":[{\"containerCode\":-1}]}",
           "\xff",
       }) {
    EXPECT_FALSE(sim_model_from_state(bad).has_value()) << bad;
  }
}

TEST_F(SimFixture, EveryModelledSubcommandIsInTheCatalogue) {
  EXPECT_TRUE(check_modelled_commands(catalogue).has_value());
  EXPECT_FALSE(check_modelled_commands(CommandCatalogue{}).has_value());
}

TEST(SimIpc, AnswersBothActionsAndRefusesOthers) {
  const SimIpcIdentity identity{.http_port = 7001, .version = "v", .pid = 12};
  EXPECT_EQ(answer_ipc_request(identity, "{\"action\":\"getPort\"}\n"),
            "{\"port\":7001,\"simulated\":true}\n");
  EXPECT_EQ(answer_ipc_request(identity, "{\"action\":\"getVersion\"}\n"),
            "{\"pid\":12,\"simulated\":true,\"version\":\"v\"}\n");
  // A port_text, when set, takes the place of the number and goes out as a JSON string, leading
  // space included.
  SimIpcIdentity text_port = identity;
  text_port.port_text = " 6873.0";
  EXPECT_EQ(answer_ipc_request(text_port, "{\"action\":\"getPort\"}\n"),
            "{\"port\":\" 6873.0\",\"simulated\":true}\n");
  // An unknown action, text that is not JSON and invalid UTF-8 all get a reply with code 1, not
  // silence.
  for (const std::string_view request : {"{\"action\":\"quit\"}\n", "nonsense\n", "\xff\n"}) {
    EXPECT_TRUE(answer_ipc_request(identity, request).starts_with("{\"code\":1,")) << request;
  }
}

TEST(SimOptions, ReadsValuesInBothFormsAndRejectsBadOnes) {
  // Values come both after "=" and as the next argument. Inside a value only the first separator
  // counts: "/api/v1/browser/start=-3:no: really" gives code -3 and message "no: really", and
  // "/api/v1/group/list=/tmp/x=y" gives the file "/tmp/x=y". --latency is used twice without
  // conflict, because 250 is the general delay and the 30 belongs to one path.
  const std::vector<std::string> good = {"--port=0",
                                         "--api-key",
                                         "k",
                                         "--latency",
                                         "250",
                                         "--latency=/api/v1/env/list=30",
                                         "--http-status=503",
                                         "--no-ipc",
                                         "--exit-after",
                                         "5",
                                         "--fail",
                                         "/api/v1/browser/start=-3:no: really",
                                         "--fail=/api/v1/env/list=7",
                                         "--raw",
                                         "/api/v1/group/list=/tmp/x=y",
                                         "--drop",
                                         "/api/v1/env/create",
                                         "--log=/tmp/log",
                                         "--state",
                                         "in.json",
                                         "--save-state",
                                         "out.json"};
  const auto options = read_sim_options(good);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->api_key, "k");
  EXPECT_EQ(options->latency, std::chrono::milliseconds(250));
  EXPECT_EQ(options->path_latency.at("/api/v1/env/list"), std::chrono::milliseconds(30));
  EXPECT_EQ(options->http_status, 503);
  EXPECT_EQ(options->ipc_mode, SimIpcMode::kNone);
  EXPECT_EQ(options->exit_after, std::chrono::seconds(5));
  EXPECT_EQ(options->failures.at("/api/v1/browser/start").code, -3);
  EXPECT_EQ(options->failures.at("/api/v1/browser/start").msg, "no: really");
  EXPECT_EQ(options->failures.at("/api/v1/env/list").code, 7);
  EXPECT_EQ(options->raw_files.at("/api/v1/group/list"), "/tmp/x=y");
  EXPECT_TRUE(options->drops.contains("/api/v1/env/create"));
  EXPECT_EQ(options->log_file, "/tmp/log");
  EXPECT_EQ(options->state_file, "in.json");
  EXPECT_EQ(options->save_state_file, "out.json");
  // One latency, two failures, one raw file and one drop make five; env/list is counted twice, for
  // its latency and its failure.
  EXPECT_EQ(paths_named_in(*options).size(), 5u);

  for (const auto& [mode, expected] :
       std::vector<std::pair<std::string, SimIpcMode>>{{"normal", SimIpcMode::kNormal},
                                                       {"silent", SimIpcMode::kSilent},
                                                       {"garbage", SimIpcMode::kGarbage},
                                                       {"none", SimIpcMode::kNone},
                                                       {"port=abc", SimIpcMode::kPort}}) {
    const auto read = read_sim_options(std::vector<std::string>{"--ipc", mode});
    ASSERT_TRUE(read.has_value()) << mode;
    EXPECT_EQ(read->ipc_mode, expected);
  }
  // The text after "port=" is kept as it is and need not be a number.
  EXPECT_EQ(read_sim_options(std::vector<std::string>{"--ipc=port=abc"})->ipc_port_text, "abc");

  // Some values lie just outside their range: 65536 is one above the highest port and 99 has too
  // few digits for an HTTP status. A path has to begin with "/", and a missing or empty value is
  // refused.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--port", "65536"},
                                             {"--port"},
                                             {"--latency=-1"},
                                             {"--http-status", "99"},
                                             {"--exit-after", "0"},
                                             {"--fail", "/p"},
                                             {"--fail", "/p=x"},
                                             {"--fail", "p=1"},
                                             {"--raw", "/p="},
                                             {"--drop", "p"},
                                             {"--latency", "/p=x"},
                                             {"--ipc", "loud"},
                                             {"--log="},
                                             {"--bogus"},
                                             {"extra"}}) {
    EXPECT_FALSE(read_sim_options(bad).has_value()) << testing::PrintToString(bad);
  }
}

TEST(SimOptions, HelpListsEveryOptionOfTheTableWithinEightyColumns) {
  const std::string help = sim_help_text();
  for (const SimOptionRow& option : SIM_OPTIONS) {
    EXPECT_NE(help.find("  " + std::string(option.name)), std::string::npos) << option.name;
  }
  // Only lines from this heading on are measured, and in bytes, so a character outside ASCII
  // counts more than once.
  std::size_t start = help.find("Options:\n");
  ASSERT_NE(start, std::string::npos);
  while (start < help.size()) {
    const std::size_t end = help.find('\n', start);
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace

}  // namespace velquoran
