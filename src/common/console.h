#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/text_sink.h"

namespace velquoran {

// Writes all of `text` to standard output with as few system calls as the pipe allows; when
// standard output does not wait (O_NONBLOCK), it waits for space itself. A failed write (a
// reader that went away, a full disk) comes back as an error message.
std::expected<void, std::string> write_stdout(std::string_view text);

// Readies standard output for about `expected_bytes` of output: when it is a pipe and the
// output would not fit in a default pipe, the pipe's buffer is enlarged (never shrunk), so that
// writer and reader take turns far less often. Best effort: the pipe stays as it is when the
// system says no. Returns whether the output is large (a megabyte or more) and goes into a
// pipe.
bool prepare_stdout_for(std::size_t expected_bytes);

// Whether standard output is a terminal, where a person reads it.
bool stdout_is_terminal();

// Standard output as a sink for about `expected_bytes` of output, readied as
// prepare_stdout_for does. For large output into a pipe it offers an arena whose blocks it
// hands to the pipe as they lie.
TextSink stdout_sink(std::size_t expected_bytes);

// Writes all of `text` to `fd`, waiting where the descriptor does not wait (O_NONBLOCK) until
// it takes more. Returns 0, or the errno of the call that failed (EIO for a write of nothing).
int write_all(int fd, std::string_view text);

// Best effort: there is nowhere left to report a failure to write standard error.
void write_stderr(std::string_view text);

// "<system text> (os error N)", the form in which operating-system failures are shown.
std::string describe_os_error(int error_number);

}  // namespace velquoran
