#include "common/waiting_work.h"

#include <poll.h>

namespace velquoran {

AnswerPending answer_pending_on(int fd) {
  return [fd] {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) <= 0;
  };
}

}  // namespace velquoran
