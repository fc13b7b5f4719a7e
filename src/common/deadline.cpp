/*
 * Turns a limit in seconds into a moment on the steady clock, which changes to the system's time
 * do not move, and polls descriptors against it.
 */
#include "common/deadline.h"

#include <poll.h>

#include <cerrno>

namespace velquoran {

using Clock = std::chrono::steady_clock;

Deadline deadline_after(std::uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // `room` is cut down to whole seconds, so a smaller count can be added to `now` without
  // overflow.
  if (seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

bool has_passed(const Deadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

int poll_milliseconds_left(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll takes an int; a longer wait is simply taken again.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

WaitResult wait_ready(int fd, short events, const Deadline& deadline, int cancel_fd) {
  for (;;) {
    // Worked out afresh each round, so that interrupted or capped waits do not push the deadline
    // back.
    const int left = poll_milliseconds_left(deadline);
    if (left == 0) return WaitResult::kTimedOut;
    pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = cancel_fd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries, cancel_fd >= 0 ? 2 : 1, left);
    // A cancel wins when both are ready. Errors and hang-ups on `fd` count as ready too, since
    // poll reports them unasked.
    if (ready > 0) return entries[1].revents != 0 ? WaitResult::kFailed : WaitResult::kReady;
    if (ready < 0 && errno != EINTR) return WaitResult::kFailed;
  }
}

}  // namespace velquoran
