/*
 * Starts, watches and stops a simulator child process, and gives tests raw sockets, temporary
 * files and JSON helpers to examine it with. start_sim() builds on spawn_sim() and polls the log
 * file for the end of the banner, from which it also learns the port. That port goes to
 * connect_tcp(), which raw_exchange() and raw_post() use for a whole request and reply. A started
 * simulator has to be handed to stop_sim(), which reaps the process and deletes its log.
 */
#include "support/sim_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ipc/ipc_channel.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds SIM_STOP_LIMIT{15};
constexpr std::string_view BANNER_END = "Stop with Ctrl-C or SIGTERM.\n";

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<SimProcess, std::string> spawn_sim(std::vector<std::string> extra_arguments) {
  SimProcess sim;
  char log_template[] = "/tmp/velquoran-sim-test.XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return std::unexpected("mkstemp failed");
  ::close(log_fd);
  sim.log_path = log_template;

  // Port 0 lets the system pick a free port, which start_sim() reads from the log. The vector must
  // not change once argv is filled, because argv points into its strings.
  std::vector<std::string> arguments = {VELQUORAN_SIM_PATH, "--port", "0", "--exit-after", "300"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // A clean environment: nothing of the test's own settings, proxies or locale.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // Sanitizer settings are passed on when set, so an instrumented simulator runs with the same
  // options as the test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The child's copies made by dup2 lose the close-on-exec flag, so it keeps descriptors 0, 1 and
  // 2 while these originals close at execve.
  const int log_out = ::open(sim.log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_out < 0 || null_in < 0) return std::unexpected("cannot open the simulator's files");
  // Everything that allocates is done before the fork. The child makes only system calls, so it
  // cannot hang on a heap lock that another thread held at that moment.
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
  return sim;
}

std::expected<SimProcess, std::string> start_sim(std::vector<std::string> extra_arguments,
                                                 std::chrono::milliseconds limit) {
  auto spawned = spawn_sim(std::move(extra_arguments));
  if (!spawned) return spawned;
  SimProcess sim = *spawned;
  const Clock::time_point until = Clock::now() + limit;
  while (Clock::now() < until) {
    const std::string log = read_file(sim.log_path);
    // Waiting for the last banner line, not for the address, means the port is never parsed from a
    // half-written number.
    if (log.find(BANNER_END) != std::string::npos) {
      const std::string marker = "http://127.0.0.1:";
      const std::size_t at = log.find(marker);
      if (at != std::string::npos)
        sim.port = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + marker.size()));
      return sim;
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once it returns the pid the child is reaped, so
    // nothing is left to kill or wait for.
    if (::waitpid(sim.pid, &status, WNOHANG) == sim.pid) {
      ::unlink(sim.log_path.c_str());
      return std::unexpected("velquoran-sim exited with status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " +
                             log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(sim.pid, SIGKILL);
  ::waitpid(sim.pid, nullptr, 0);
  const std::string log = read_file(sim.log_path);
  ::unlink(sim.log_path.c_str());
  return std::unexpected("velquoran-sim did not start in time: " + log);
}

int stop_sim(SimProcess& sim, int signal) {
  // A simulator already stopped, or never started, has pid -1; passing that to kill() would signal
  // every process the test may signal.
  if (sim.pid < 0) return -1;
  ::kill(sim.pid, signal);
  int status = 0;
  const Clock::time_point until = Clock::now() + SIM_STOP_LIMIT;
  pid_t waited = 0;
  while ((waited = ::waitpid(sim.pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited == 0) {
    ::kill(sim.pid, SIGKILL);
    ::waitpid(sim.pid, &status, 0);
  }
  // Marks it as stopped, so a test can call this itself and RunningSim::TearDown then skips its
  // own stop.
  sim.pid = -1;
  ::unlink(sim.log_path.c_str());
  // A `waited` of 0 means the time limit passed and SIGKILL was needed. That gives -1, as does
  // death by any other signal.
  return waited != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long sim_peak_memory_kb(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // atol skips the blanks after the label and stops before the unit: "VmHWM:    5120 kB" gives
    // 5120.
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_ipc() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, IPC_SOCKET_PATH.data(), IPC_SOCKET_PATH.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends on an orderly close and also on an error or a receive timeout, so the result may be a
// partial reply.
std::string read_all(int fd) {
  std::string reply;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, n);
  return reply;
}

std::string raw_exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_tcp(port);
  if (fd < 0) return "";
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test process. A short send counts as no reply.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    reply = read_all(fd);
  }
  ::close(fd);
  return reply;
}

std::string raw_post(std::uint16_t port, std::string_view path, std::string_view body) {
  return raw_exchange(port, "POST " + std::string(path) +
                                " HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

std::string_view reply_body(std::string_view reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  // The result is a view into `reply`, so the caller's string must outlive it.
  return end == std::string_view::npos ? std::string_view() : reply.substr(end + 4);
}

int reply_status(std::string_view reply) {
  // The shortest accepted text is "HTTP/1.1 200": 9 characters of prefix and 3 of status, 12 in
  // all.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return -1;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

bool raise_descriptor_limit(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) limit.rlim_max = count;  // only a privileged test may
  limit.rlim_cur = count;
  // If this is refused, the soft limit still goes up to the hard one. With a count of 5000 and a
  // hard limit of 4096, an unprivileged test ends with 4096 and gets false.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}

TempFile::TempFile(std::string_view contents) {
  char name[] = "/tmp/velquoran-sim-file.XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) {
    (void)!::write(fd, contents.data(), contents.size());
    ::close(fd);
  }
  path = name;
}

TempFile::~TempFile() {
  ::unlink(path.c_str());
}

TempFolder::TempFolder() {
  char name[] = "/tmp/velquoran-sim-folder.XXXXXX";
  // On failure the path stays empty, and the destructor then removes nothing.
  if (::mkdtemp(name) != nullptr) path = name;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code form a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

bool socket_path_exists() {
  struct stat status {};
  // lstat does not follow links, so even a dangling symbolic link counts as present.
  return ::lstat(std::string(IPC_SOCKET_PATH).c_str(), &status) == 0;
}

JsonValue reply_of(const CliResult& run) {
  auto parsed = parse_json(run.out);
  EXPECT_TRUE(parsed.has_value()) << run.out << run.err;
  // EXPECT_TRUE does not end the test, so a default value is returned for the caller to go on
  // with.
  return parsed ? *parsed : JsonValue();
}

const JsonValue* data_of(const JsonValue& reply) {
  return reply.find_member("data");
}

std::vector<JsonValue> codes_in(const JsonValue* list) {
  std::vector<JsonValue> codes;
  // A null `list`, as data_of() may hand on, or a value that is not an array gives no codes.
  if (const auto* array = list ? std::get_if<JsonArray>(&list->data) : nullptr) {
    for (const JsonValue& element : *array) {
      const JsonValue* code = element.find_member("containerCode");
      // An element without the member still adds a default value, so positions match those in the
      // list.
      codes.push_back(code ? *code : JsonValue());
    }
  }
  return codes;
}

std::string sending_failure(std::uint16_t port, std::string_view path) {
  return "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
         std::string(path) + ")";
}

}  // namespace velquoran
