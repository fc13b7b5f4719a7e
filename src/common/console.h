#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velquoran {

// Writes all of `text` to standard output with as few system calls as the pipe allows.
// A failed write (a reader that went away, a full disk) comes back as an error message.
std::expected<void, std::string> write_stdout(std::string_view text);

// Standard output readied for a large output by prepare_stdout_for, for write_stdout below.
// When it is a pipe, the bytes are placed in fresh pages of our own that are handed to the
// pipe as they are, instead of being copied into pages the system allocates for the pipe: for
// output of many megabytes that copy and those pages are a good part of the cost of writing.
// A page handed on is never written again, so that the reader sees each byte as it was written,
// however late it reads and wherever it passes the pages on.
struct PreparedStdout {
  explicit PreparedStdout(bool hands_pages) : hands_pages(hands_pages) {}
  PreparedStdout(const PreparedStdout&) = delete;
  PreparedStdout& operator=(const PreparedStdout&) = delete;
  ~PreparedStdout();

  bool hands_pages;
  char* pages = nullptr;  // the pages being filled
  std::size_t filled = 0;
};

// Readies standard output for about `expected_bytes` of output: when it is a pipe and the
// output is large, the pipe's buffer is enlarged (never shrunk), so that writer and reader
// take turns far less often, and pages are handed to it (above). Best effort: the pipe stays
// as it is when the system says no, and the output is written as usual.
PreparedStdout prepare_stdout_for(std::size_t expected_bytes);

// write_stdout, through standard output as `prepared` readied it: the output and the messages
// are the same.
std::expected<void, std::string> write_stdout(PreparedStdout& prepared, std::string_view text);

// Best effort: there is nowhere left to report a failure to write standard error.
void write_stderr(std::string_view text);

// "<system text> (os error N)", the form in which operating-system failures are shown.
std::string describe_os_error(int error_number);

}  // namespace velquoran
