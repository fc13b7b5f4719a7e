// velquoran-sim under many clients at once, and its state files under hostile or concurrent
// use, through the built binaries. Each test prints its figures (time, the simulator's peak
// memory) so that runs can be compared.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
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

// Under the sanitizers every run of the client and the simulator costs several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWER = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int SLOWER = 5;
#else
constexpr int SLOWER = 1;
#endif
#else
constexpr int SLOWER = 1;
#endif

// A normal call must come through within this while the others wait, however many.
constexpr milliseconds NORMAL_CALL_LIMIT{3000 * SLOWER};

long milliseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

void print_figures(std::string_view what, long took_ms, pid_t sim) {
  std::cout << "[  figures ] " << what << ": " << took_ms << " ms, simulator peak "
            << sim_peak_memory_kb(sim) / 1024 << " MB\n";
}

// Descriptors of the test's own, closed when it goes.
struct Connections {
  std::vector<int> fds;
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool all_open() const {
    return std::ranges::none_of(fds, [](int fd) { return fd < 0; });
  }
};

// The replies on `fds`, read side by side until each peer closes or `limit` passes; a
// connection still open then keeps what came so far.
std::vector<std::string> replies_by(const std::vector<int>& fds, milliseconds limit) {
  std::vector<std::string> replies(fds.size());
  std::vector<bool> open(fds.size(), true);
  const Clock::time_point until = Clock::now() + limit;
  std::size_t left = fds.size();
  while (left > 0 && Clock::now() < until) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (open[i]) {
        waiting.push_back({.fd = fds[i], .events = POLLIN, .revents = 0});
        index.push_back(i);
      }
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const std::size_t i = index[k];
      char chunk[4096];
      const ssize_t n = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        replies[i].append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open[i] = false;
        --left;
      }
    }
  }
  return replies;
}

std::size_t count_ok(const std::vector<std::string>& replies) {
  return std::ranges::count_if(replies,
                               [](const std::string& reply) { return reply_status(reply) == 200; });
}

using SimulatorFloodE2E = RunningSim;

TEST_F(SimulatorFloodE2E, TwoThousandIdleConnectionsDelayNobody) {
  constexpr std::size_t IDLE = 2000;
  if (!raise_descriptor_limit(IDLE + 200)) GTEST_SKIP() << "the system allows too few descriptors";
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  Connections idle;
  for (std::size_t i = 0; i < IDLE; ++i) idle.fds.push_back(connect_tcp(sim_.port));
  ASSERT_TRUE(idle.all_open());

  const auto start = Clock::now();
  const CliResult run = run_cli_process({"--port", std::to_string(sim_.port), "group-list"});
  const long took = milliseconds_since(start);
  print_figures("a call while 2,000 idle connections are open", took, sim_.pid);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_LT(took, NORMAL_CALL_LIMIT.count());

  // None of the idle ones was closed either: each still gets its answer.
  const std::string request = "POST /api/v1/group/list HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}";
  std::vector<int> some(idle.fds.end() - 50, idle.fds.end());
  for (const int fd : some) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  EXPECT_EQ(count_ok(replies_by(some, NORMAL_CALL_LIMIT)), some.size());
}

TEST_F(SimulatorFloodE2E, SixHundredSlowHeadsDelayNobodyAndAreAnswered) {
  constexpr std::size_t SLOW = 600;
  if (!raise_descriptor_limit(SLOW + 200)) GTEST_SKIP() << "the system allows too few descriptors";
  ASSERT_NO_FATAL_FAILURE(start({"--quiet"}));
  Connections slow;
  for (std::size_t i = 0; i < SLOW; ++i) slow.fds.push_back(connect_tcp(sim_.port));
  ASSERT_TRUE(slow.all_open());
  // Each head arrives in pieces, the others' pieces in between.
  const std::string head =
      "POST /api/v1/group/list HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 2\r\n\r\n{}";
  const std::size_t pieces[] = {0, 5, 20, 40, head.size() - 6, head.size()};
  const auto start = Clock::now();
  long call_took = -1;
  for (std::size_t step = 0; step + 1 < std::size(pieces); ++step) {
    for (const int fd : slow.fds) {
      (void)!::send(fd, head.data() + pieces[step], pieces[step + 1] - pieces[step], MSG_NOSIGNAL);
    }
    if (step == 2) {
      // Meanwhile a normal call.
      const auto call_start = Clock::now();
      const CliResult run = run_cli_process({"--port", std::to_string(sim_.port), "env-list"});
      call_took = milliseconds_since(call_start);
      EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
      EXPECT_LT(call_took, NORMAL_CALL_LIMIT.count());
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  const std::size_t answered = count_ok(replies_by(slow.fds, NORMAL_CALL_LIMIT));
  print_figures("a call while 600 clients send their heads slowly (" + std::to_string(call_took) +
                    " ms); all 600 answered in",
                milliseconds_since(start), sim_.pid);
  EXPECT_EQ(answered, SLOW);
}

TEST_F(SimulatorFloodE2E, SixHundredParallelCallsWithLatencyAreAllAnswered) {
  constexpr std::size_t CALLS = 600;
  constexpr milliseconds LATENCY{2000};
  if (!raise_descriptor_limit(CALLS + 200)) GTEST_SKIP() << "the system allows too few descriptors";
  ASSERT_NO_FATAL_FAILURE(start({"--quiet", "--latency", std::to_string(LATENCY.count())}));
  Connections calls;
  const std::string request =
      "POST /api/v1/browser/start HTTP/1.1\r\ncontent-length: 26\r\n\r\n"
      "{\"containerCode\":11895682}";
  const auto start = Clock::now();
  for (std::size_t i = 0; i < CALLS; ++i) {
    const int fd = connect_tcp(sim_.port);
    calls.fds.push_back(fd);
    if (fd >= 0) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(calls.all_open());
  const std::vector<std::string> replies = replies_by(calls.fds, LATENCY + NORMAL_CALL_LIMIT * 2);
  const long took = milliseconds_since(start);
  print_figures("600 parallel calls with 2000 ms latency each", took, sim_.pid);
  EXPECT_EQ(count_ok(replies), CALLS);
  EXPECT_GE(took, LATENCY.count());
  EXPECT_LT(took, (LATENCY + NORMAL_CALL_LIMIT).count());
}

TEST_F(SimulatorFloodE2E, PortIsFoundOverTheSocketWhileSixHundredIdleClientsHoldIt) {
  constexpr std::size_t IDLE = 600;
  if (!raise_descriptor_limit(IDLE + 200)) GTEST_SKIP() << "the system allows too few descriptors";
  ASSERT_NO_FATAL_FAILURE(start());
  Connections idle;
  for (std::size_t i = 0; i < IDLE; ++i) idle.fds.push_back(connect_ipc());
  ASSERT_TRUE(idle.all_open());

  const auto start = Clock::now();
  // No port given: it must come from the socket, as the simulator listens on another.
  const CliResult run = run_cli_process({"group-list"});
  const long took = milliseconds_since(start);
  print_figures("port discovery while 600 idle clients hold the socket", took, sim_.pid);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(reply_of(run).find_member("simulated"), std::optional<JsonValue>(true)) << run.out;
  EXPECT_NE(read_file(sim_.log_path).find("POST /api/v1/group/list"), std::string::npos);
  EXPECT_LT(took, NORMAL_CALL_LIMIT.count());
}

TEST(SimulatorFilesE2E, StateFileOfTwoHundredThousandEnvironmentsLoadsInUnderASecond) {
  constexpr std::size_t ENVIRONMENTS = 200000;
  std::string state = "{\"groups\":[{\"groupId\":1,\"groupName\":\"g\"}],\"environments\":[";
  for (std::size_t code = 1; code <= ENVIRONMENTS; ++code) {
    state += (code == 1 ? "" : ",");
    state += "{\"containerCode\":" + std::to_string(code) + ",\"containerName\":\"e" +
             std::to_string(code) + "\",\"groupId\":1}";
  }
  state += "]}";
  const TempFile file(state);
  // The time a start without a state file takes is not the loading's: it is measured too, and
  // allowed on top.
  auto start = Clock::now();
  auto plain = start_sim({"--quiet", "--no-ipc"});
  const long plain_took = milliseconds_since(start);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(stop_sim(*plain, SIGTERM), 0);

  start = Clock::now();
  auto sim = start_sim({"--quiet", "--no-ipc", "--state", file.path}, std::chrono::seconds(60));
  const long took = milliseconds_since(start);
  ASSERT_TRUE(sim.has_value()) << sim.error();
  print_figures("start with 200,000 environments (" + std::to_string(plain_took) + " ms without)",
                took, sim->pid);
  // A sanitizer build reads JSON some ten times slower; the quadratic load took a quarter of a
  // minute even optimised.
  EXPECT_LT(took - plain_took, SLOWER > 1 ? 10000 : 1000);
  const CliResult run = run_cli_process(
      {"--port", std::to_string(sim->port), "env-list", "page=200000", "pageSize=1"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const JsonValue reply = reply_of(run);
  ASSERT_NE(data_of(reply), nullptr) << run.out;
  EXPECT_EQ(*data_of(reply)->find_member("total"), number(ENVIRONMENTS));
  EXPECT_EQ(codes_in(data_of(reply)->find_member("list")),
            std::vector<JsonValue>{number(ENVIRONMENTS)});
  EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);
}

TEST(SimulatorFilesE2E, SavingFollowsNoLinkAtAnyName) {
  const TempFolder folder;
  const std::string victim = folder.path + "/victim";
  const std::string planted_target = folder.path + "/linked.json";
  const std::string target = folder.path + "/state.json";
  {
    const TempFile precious("precious");
    ASSERT_EQ(::rename(precious.path.c_str(), victim.c_str()), 0);
  }
  // A link where the old save put its temporary file, and a target that is itself a link.
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), planted_target.c_str()), 0);
  for (const std::string& saved : {target, planted_target}) {
    SCOPED_TRACE(saved);
    auto sim = start_sim({"--quiet", "--no-ipc", "--save-state", saved});
    ASSERT_TRUE(sim.has_value()) << sim.error();
    EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);

    EXPECT_EQ(read_file(victim), "precious");
    struct stat status {};
    ASSERT_EQ(::lstat(saved.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "the state file is a link";
    EXPECT_TRUE(parse_json(read_file(saved)).has_value()) << read_file(saved);
    ASSERT_EQ(::lstat((target + ".tmp").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
  }
  EXPECT_EQ(folder.names(),
            (std::vector<std::string>{"linked.json", "state.json", "state.json.tmp", "victim"}));
}

TEST(SimulatorFilesE2E, FourConcurrentSavesEachLeaveOneWholeState) {
  constexpr int SIMULATORS = 4;
  constexpr int TRIALS = 3;
  // Large enough that the writes overlap: a few megabytes each.
  std::vector<std::string> states;
  for (int s = 0; s < SIMULATORS; ++s) {
    std::string state = "{\"environments\":[";
    for (int code = 1; code <= 20000; ++code) {
      state += (code == 1 ? "" : ",");
      state += "{\"containerCode\":" + std::to_string(code) + ",\"containerName\":\"sim" +
               std::to_string(s) + "\"}";
    }
    states.push_back(state + "]}");
  }
  std::vector<std::unique_ptr<TempFile>> inputs;
  for (const std::string& state : states) inputs.push_back(std::make_unique<TempFile>(state));
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const TempFolder folder;
    const std::string target = folder.path + "/state.json";
    std::vector<SimProcess> sims;
    for (int s = 0; s < SIMULATORS; ++s) {
      auto sim =
          start_sim({"--quiet", "--no-ipc", "--state", inputs[s]->path, "--save-state", target});
      ASSERT_TRUE(sim.has_value()) << sim.error();
      sims.push_back(*sim);
    }
    for (const SimProcess& sim : sims) ::kill(sim.pid, SIGTERM);
    for (SimProcess& sim : sims) EXPECT_EQ(stop_sim(sim, SIGTERM), 0);

    const auto saved = parse_json(read_file(target));
    ASSERT_TRUE(saved.has_value()) << "the saved state is not whole";
    // What the file holds is one simulator's state, whole, and it loads again.
    const std::string text = to_compact_json(*saved);
    std::size_t matching = 0;
    for (int s = 0; s < SIMULATORS; ++s) {
      const std::string name = "\"containerName\":\"sim" + std::to_string(s) + "\"";
      std::size_t count = 0;
      for (std::size_t at = text.find(name); at != std::string::npos;
           at = text.find(name, at + 1)) {
        ++count;
      }
      EXPECT_TRUE(count == 0 || count == 20000) << "states mixed: " << count << " of sim" << s;
      if (count == 20000) ++matching;
    }
    EXPECT_EQ(matching, 1u);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"state.json"}) << "a temporary file stayed";
    auto reread = start_sim({"--quiet", "--no-ipc", "--state", target});
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(stop_sim(*reread, SIGTERM), 0);
  }
}

TEST(SimulatorFilesE2E, LargestIdsAreNeverHandedOutAgain) {
  const TempFile state(
      "{\"groups\":[{\"groupId\":18446744073709551615,\"groupName\":\"last\"}],"
      "\"environments\":[{\"containerCode\":18446744073709551615,\"groupId\":"
      "18446744073709551615}]}");
  const TempFolder folder;
  const std::string saved = folder.path + "/saved.json";
  auto sim = start_sim({"--quiet", "--no-ipc", "--state", state.path, "--save-state", saved});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  const std::string port = std::to_string(sim->port);
  for (const auto& [subcommand, argument] : std::vector<std::pair<std::string, std::string>>{
           {"env-create", "containerName=one-more"}, {"group-create", "groupName=one-more"}}) {
    SCOPED_TRACE(subcommand);
    const CliResult run = run_cli_process({"--port", port, subcommand, argument});
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    const JsonValue reply = reply_of(run);
    ASSERT_NE(reply.find_member("msg"), nullptr) << run.out;
    EXPECT_NE(reply.find_member("msg")->as_string()->find("18446744073709551615"),
              std::string::npos)
        << run.out;
  }
  const CliResult list = run_cli_process({"--port", port, "env-list"});
  EXPECT_EQ(codes_in(data_of(reply_of(list))->find_member("list")),
            std::vector<JsonValue>{number(18446744073709551615u)});
  EXPECT_EQ(stop_sim(*sim, SIGTERM), 0);

  // What was saved loads again.
  auto again = start_sim({"--quiet", "--no-ipc", "--state", saved});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(stop_sim(*again, SIGTERM), 0);
}

}  // namespace

}  // namespace velquoran
