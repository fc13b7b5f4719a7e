#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velquoran {

// The simulator's files: what it reads at start (--state, --raw, --faults) and what it
// writes (--save-state, --port-file). The error starts with the file's name.

std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Replaces `path` with `text` so that a reader, or another writer at the same time, sees the
// old file or the new one, each whole: a temporary file of a unique name in the same folder,
// made without following any link, written, flushed to the disk and renamed over `path`. A
// link at `path` is replaced, never followed. The new file gets 0666 less the umask, like a
// file the shell makes.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text);

}  // namespace velquoran
