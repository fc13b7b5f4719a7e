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
  // A descriptor that becomes readable when the call is to be abandoned: the exchange then
  // fails and its connection is closed. -1 for a call that runs to its end.
  int cancel_fd = -1;
};

// The time limit ran out before the reply head.
struct LocalApiTimeout {
  std::uint64_t timeout_secs = 0;
};

// A reply of any HTTP status, the time-out, or an error message.
using LocalApiCallResult = std::variant<LocalApiReply, LocalApiTimeout, std::string>;

// Makes the call; prints nothing.
LocalApiCallResult call_local_api(const LocalApiRequest& request);

// The object printed for a time-out of `timeout_secs`, in pretty form with its line feed.
std::string format_timeout_object(std::uint64_t timeout_secs);

// The run's outcome: a reply printed by render_reply, the time-out object printed with status
// 124, or the error message. `coloured` paints the JSON for a terminal.
RunOutcome finish_local_api_call(const LocalApiCallResult& result, bool coloured = false);

// finish_local_api_call(call_local_api(request), coloured), with a large reply read for
// printing while it arrives when it is printed plain.
RunOutcome call_and_print_local_api(const LocalApiRequest& request, bool coloured = false);

}  // namespace velquoran
