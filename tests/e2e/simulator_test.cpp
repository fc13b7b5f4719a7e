// The real velquoran-cli against a running velquoran-sim, the way a script author uses them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_channel.h"
#include "json/json.h"
#include "support/cli_process.h"
#include "support/fake_ipc_server.h"

extern char** environ;

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build starts slowly on a busy machine.
constexpr std::chrono::seconds SIM_START_LIMIT{20};
constexpr std::chrono::seconds SIM_STOP_LIMIT{15};
constexpr std::string_view BANNER_END = "Stop with Ctrl-C or SIGTERM.\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool socket_path_exists() {
  struct stat status {};
  return ::lstat(std::string(IPC_SOCKET_PATH).c_str(), &status) == 0;
}

struct SimProcess {
  pid_t pid = -1;
  std::string log_path;
  std::uint16_t port = 0;
};

// Starts the simulator on a free port; it stops by itself after a minute whatever happens to
// the test. Returns once its banner says both servers listen, or with its output when it
// exits first.
std::expected<SimProcess, std::string> start_sim(std::vector<std::string> extra_arguments) {
  SimProcess sim;
  char log_template[] = "/tmp/velquoran-sim-test.XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return std::unexpected("mkstemp failed");
  ::close(log_fd);
  sim.log_path = log_template;

  std::vector<std::string> arguments = {VELQUORAN_SIM_PATH, "--port", "0", "--exit-after", "60"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const int log_out = ::open(sim.log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_out < 0 || null_in < 0) return std::unexpected("cannot open the simulator's files");
  sim.pid = ::fork();
  if (sim.pid == 0) {
    // A test that crashes must not leave the simulator holding the socket: it gets SIGTERM,
    // on which it removes the socket and exits.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(null_in, 0);
    ::dup2(log_out, 1);
    ::dup2(log_out, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(log_out);
  ::close(null_in);
  if (sim.pid < 0) return std::unexpected("cannot start " + arguments[0]);

  const Clock::time_point until = Clock::now() + SIM_START_LIMIT;
  while (Clock::now() < until) {
    const std::string log = read_file(sim.log_path);
    if (log.find(BANNER_END) != std::string::npos) {
      const std::string marker = "http://127.0.0.1:";
      const std::size_t at = log.find(marker);
      if (at != std::string::npos)
        sim.port = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + marker.size()));
      return sim;
    }
    int status = 0;
    if (::waitpid(sim.pid, &status, WNOHANG) == sim.pid) {
      ::unlink(sim.log_path.c_str());
      return std::unexpected("velquoran-sim exited with status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " +
                             log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(sim.pid, SIGKILL);
  ::waitpid(sim.pid, nullptr, 0);
  return std::unexpected("velquoran-sim did not start in time: " + read_file(sim.log_path));
}

// Sends `signal` and waits for the exit; the exit status, or -1 when it had to be killed.
int stop_sim(SimProcess& sim, int signal) {
  if (sim.pid < 0) return -1;
  ::kill(sim.pid, signal);
  int status = 0;
  const Clock::time_point until = Clock::now() + SIM_STOP_LIMIT;
  pid_t waited = 0;
  while ((waited = ::waitpid(sim.pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waited == 0) {
    ::kill(sim.pid, SIGKILL);
    ::waitpid(sim.pid, &status, 0);
  }
  sim.pid = -1;
  ::unlink(sim.log_path.c_str());
  return waited != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reply printed by a run, decoded.
JsonValue reply_of(const CliResult& run) {
  auto parsed = parse_json(run.out);
  EXPECT_TRUE(parsed.has_value()) << run.out << run.err;
  return parsed ? *parsed : JsonValue();
}

const JsonValue* data_of(const JsonValue& reply) {
  return reply.find_member("data");
}

JsonValue number(std::uint64_t n) {
  return JsonValue(n);
}

// The "containerCode" members of a list of objects, in order.
std::vector<JsonValue> codes_in(const JsonValue* list) {
  std::vector<JsonValue> codes;
  if (const auto* array = list ? std::get_if<JsonArray>(&list->data) : nullptr) {
    for (const JsonValue& element : *array) {
      const JsonValue* code = element.find_member("containerCode");
      codes.push_back(code ? *code : JsonValue());
    }
  }
  return codes;
}

class SimulatorE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> arguments = {}) {
    auto started = start_sim(std::move(arguments));
    ASSERT_TRUE(started.has_value()) << started.error();
    sim_ = *started;
  }

  void TearDown() override {
    if (sim_.pid < 0) return;
    EXPECT_EQ(stop_sim(sim_, SIGTERM), 0);
    EXPECT_FALSE(socket_path_exists()) << "the simulator left its socket behind";
  }

  SimProcess sim_;
};

TEST_F(SimulatorE2E, StartedBrowserShowsInBrowserStatusUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(start());

  CliResult run = run_cli_process({"browser-status"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(codes_in(data_of(reply_of(run))), std::vector<JsonValue>{});

  run = run_cli_process({"start-browser", "containerCode=11895683"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;

  run = run_cli_process({"browser-status"});
  EXPECT_EQ(run.exit_status, 0);
  const JsonValue status = reply_of(run);
  EXPECT_EQ(codes_in(data_of(status)), std::vector<JsonValue>{number(11895683)});
  EXPECT_NE(run.out.find("\"status\": \"running\""), std::string::npos) << run.out;

  run = run_cli_process({"stop-browser", "containerCode=11895683"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  run = run_cli_process({"browser-status"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))), std::vector<JsonValue>{});

  // An environment that does not exist is a failure reply, and nothing starts.
  run = run_cli_process({"start-browser", "containerCode=42"});
  EXPECT_EQ(run.exit_status, 1) << run.out;
  EXPECT_EQ(*reply_of(run).find_member("code"), number(404));
  run = run_cli_process({"browser-status"});
  EXPECT_EQ(codes_in(data_of(reply_of(run))), std::vector<JsonValue>{});
}

TEST_F(SimulatorE2E, CreatedEnvironmentIsListedUntilDeleted) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<JsonValue> seeded = {number(11895682), number(11895683), number(11895684)};

  CliResult run = run_cli_process({"env-list"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(codes_in(data_of(reply_of(run))->find_member("list")), seeded);

  run = run_cli_process({"env-create", "containerName=from-script", "groupId=2"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const JsonValue created = reply_of(run);
  ASSERT_NE(data_of(created), nullptr) << run.out;
  const JsonValue code = *data_of(created)->find_member("containerCode");

  run = run_cli_process({"env-list", "--json", "{\"page\":2,\"pageSize\":3}"});
  EXPECT_EQ(run.exit_status, 0);
  const JsonValue page = reply_of(run);
  EXPECT_EQ(codes_in(data_of(page)->find_member("list")), std::vector<JsonValue>{code});
  EXPECT_EQ(*data_of(page)->find_member("total"), number(4));
  EXPECT_NE(run.out.find("\"containerName\": \"from-script\""), std::string::npos) << run.out;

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
  EXPECT_EQ(*data->find_member("pid"), number(static_cast<std::uint64_t>(sim_.pid)));
}

TEST_F(SimulatorE2E, OtherCatalogueEndpointsEchoTheRequest) {
  ASSERT_NO_FATAL_FAILURE(start());

  const CliResult run = run_cli_process({"cloud-mobile-app-install", "appId=7", "name=demo"});

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const JsonValue reply = reply_of(run);
  const JsonValue* data = data_of(reply);
  ASSERT_NE(data, nullptr) << run.out;
  EXPECT_EQ(*data->find_member("path"), JsonValue("/api/v1/cloud-mobile/app/install"));
  EXPECT_EQ(to_compact_json(*data->find_member("request")), "{\"appId\":7,\"name\":\"demo\"}");
}

// The raw reply to one POST, for what the command line does not show (the HTTP status).
std::string raw_post(std::uint16_t port, std::string_view path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "POST " + std::string(path) + " HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, n);
    }
  }
  ::close(fd);
  return reply;
}

TEST_F(SimulatorE2E, ForcedStatusAndLatencyReachTheClient) {
  ASSERT_NO_FATAL_FAILURE(start({"--http-status", "503", "--latency", "4000"}));

  // The time limit is shorter than the latency: the client gives up with its time-out.
  CliResult run = run_cli_process({"--timeout", "1", "group-list"});
  EXPECT_EQ(run.exit_status, 124) << run.out << run.err;

  // The status is 503, while the body still says success, which is what decides.
  const std::string raw = raw_post(sim_.port, "/api/v1/group/list");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 503 ")) << raw;
  EXPECT_NE(raw.find("\"code\":0"), std::string::npos) << raw;
  run = run_cli_process({"group-list"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
}

TEST_F(SimulatorE2E, UnknownPathsAreNotFound) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string raw = raw_post(sim_.port, "/api/v1/cloud-mobile/upload-file-local");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 ")) << raw;
  EXPECT_NE(raw.find("\"code\":404"), std::string::npos) << raw;
}

TEST(SimulatorLifecycleE2E, StopsCleanlyOnSigint) {
  auto sim = start_sim({});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  EXPECT_TRUE(socket_path_exists());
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
  EXPECT_TRUE(socket_path_exists());

  auto without_socket = start_sim({"--no-ipc"});
  ASSERT_TRUE(without_socket.has_value()) << without_socket.error();
  const CliResult run =
      run_cli_process({"--port", std::to_string(without_socket->port), "group-list"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(stop_sim(*without_socket, SIGTERM), 0);

  // The live server was neither replaced nor removed: it still answers.
  EXPECT_TRUE(socket_path_exists());
  EXPECT_EQ(send_action("getPort"), std::optional<JsonValue>(parse_json("{\"port\":1}").value()));
  live.stop();
}

}  // namespace

}  // namespace velquoran
