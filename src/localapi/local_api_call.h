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

// The time limit ran out before the reply head.
struct LocalApiTimeout {
  std::uint64_t timeout_secs = 0;
};

// A reply of any HTTP status, the time-out, or an error message.
using LocalApiCallResult = std::variant<LocalApiReply, LocalApiTimeout, std::string>;

// Makes the call; prints nothing.
LocalApiCallResult call_local_api(const LocalApiRequest& request);

// The run's outcome: a reply printed by render_reply, the time-out object printed with status
// 124, or the error message.
RunOutcome finish_local_api_call(const LocalApiCallResult& result);

// finish_local_api_call(call_local_api(request)), with a large reply read for printing while
// it arrives.
RunOutcome call_and_print_local_api(const LocalApiRequest& request);

}  // namespace velquoran
