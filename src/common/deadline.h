#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velquoran {

// A moment after which waiting stops; none means wait for ever.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `seconds` from now; none for 0 and for a limit beyond what the clock can represent.
Deadline deadline_after(std::uint64_t seconds);

bool has_passed(const Deadline& deadline);

// Whole milliseconds left, rounded up so that a wait never ends just short of the deadline
// and spins; 0 once it has passed, -1 (poll's "for ever") without a deadline.
int poll_milliseconds_left(const Deadline& deadline);

enum class WaitResult { kReady, kTimedOut, kFailed };

// Waits until `fd` is ready for `events` (poll's flags), the deadline passes, or the wait
// fails; an interrupted wait is resumed. A readable `cancel_fd`, when not -1, fails the wait.
WaitResult wait_ready(int fd, short events, const Deadline& deadline, int cancel_fd = -1);

}  // namespace velquoran
