#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velquoran {

// Hands blocks of output on, in order; the first failure ends the output and is returned.
using BlockSink = std::function<std::expected<void, std::string>(std::string_view)>;

// Runs `produce`, whose blocks a second thread writes to standard output meanwhile: for a large
// output, the system calls that move it into a pipe or a file then overlap with producing the
// next blocks. Each block is copied before `produce` goes on, so its buffer is free again at
// once. Returns the first failure, of `produce` or of the writing (in write_stdout's words).
// Falls back to writing on the calling thread when no thread can be started.
std::expected<void, std::string> write_stdout_pipelined(
    const std::function<std::expected<void, std::string>(const BlockSink&)>& produce);

}  // namespace velquoran
