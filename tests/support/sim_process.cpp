#include "support/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build starts slowly on a busy machine.
constexpr std::chrono::seconds SIM_START_LIMIT{20};
constexpr std::chrono::seconds SIM_STOP_LIMIT{15};
constexpr std::string_view BANNER_END = "Stop with Ctrl-C or SIGTERM.\n";

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<SimProcess, std::string> start_sim(std::vector<std::string> extra_arguments) {
  SimProcess sim;
  char log_template[] = "/tmp/velquoran-sim-test.XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return std::unexpected("mkstemp failed");
  ::close(log_fd);
  sim.log_path = log_template;

  std::vector<std::string> arguments = {VELQUORAN_SIM_PATH, "--port", "0", "--exit-after", "300"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // A clean environment: nothing of the test's own settings, proxies or locale.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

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
    ::execve(argv[0], argv.data(), envp.data());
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

}  // namespace velquoran
