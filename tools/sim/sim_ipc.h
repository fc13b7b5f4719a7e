#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquoran {

// The CLI IPC side of the simulator: what the desktop client would tell a script about
// itself over the local socket.

struct SimIpcIdentity {
  std::uint16_t http_port = 0;           // the port actually listened on
  std::optional<std::string> port_text;  // answered as "port" in place of http_port (--ipc port=)
  std::string version;
  std::int64_t pid = 0;
};

// The reply to one request line, a JSON object and a line feed: {"port": n} for "getPort",
// {"pid": n, "version": "..."} for "getVersion", a failure object for anything else; each
// with "simulated": true.
std::string answer_ipc_request(const SimIpcIdentity& identity, std::string_view request);

// What --ipc garbage answers every request with: bytes that are neither UTF-8 nor JSON.
inline constexpr std::string_view SIM_IPC_GARBAGE = "\xff\xfe{\"port\": garbage\n";

}  // namespace velquoran
