#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/run_outcome.h"
#include "json/json.h"
#include "localapi/reply_rendering.h"

namespace velquoran {

inline constexpr int TIMEOUT_EXIT_STATUS = 124;
inline constexpr std::uint64_t TIMEOUT_REPLY_CODE = 408;

// "http://" host ":" port path, nothing trimmed or escaped.
std::string build_local_api_url(std::string_view host, std::string_view port,
                                std::string_view path);

struct LocalApiRequest {
  std::string host;
  std::string port;
  std::string path;
  JsonValue body;
  std::string key_text;            // untrimmed, possibly empty
  std::uint64_t timeout_secs = 0;  // 0 means no limit
};

// A reply of any HTTP status, or a finished outcome: status 124 after the time-out object
// was printed, or an error message.
using LocalApiCallResult = std::variant<LocalApiReply, RunOutcome>;

LocalApiCallResult call_local_api(const LocalApiRequest& request);

}  // namespace velquoran
