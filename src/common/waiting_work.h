#pragma once

#include <functional>

namespace velquoran {

// Holds for as long as nothing of a peer's answer has arrived.
using AnswerPending = std::function<bool()>;

// Work that fills the wait for a peer's answer: called once the request is out, with the
// check above. The work comes in pieces and stops between them once the check fails, so that
// it never holds up an answer that is there to read. What it leaves out, the code it warms up
// does for itself once it runs.
using WaitingWork = std::function<void(const AnswerPending& answer_pending)>;

// The check for an answer read from `fd`: holds while nothing is there to read (a hang-up or an
// error counts as something), found by a poll that does not wait.
AnswerPending answer_pending_on(int fd);

}  // namespace velquoran
