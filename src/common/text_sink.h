#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquoran {

// Takes each block of printed text in order; the first failure ends the printing.
using WriteText = std::function<std::expected<void, std::string>(std::string_view)>;

// Memory in which blocks are built before they are written, offered by a sink that hands such
// a block on as it lies instead of copying it. Up to two builders take memory, each through a
// cursor of its own (0 or 1), one block at a time: `take` gives `bytes` right after the
// cursor's last block (nothing when there are none, and the block is then built elsewhere),
// `commit` tells how many of them the block holds, and the block then goes to the sink's
// `write` whole. Once committed, a block is never written to again.
struct BlockArena {
  std::function<char*(unsigned cursor, std::size_t bytes)> take;
  std::function<void(unsigned cursor, std::size_t used)> commit;
};

// Where printed text goes: blocks in order, and an arena when the sink has one.
struct TextSink {
  WriteText write;
  std::optional<BlockArena> arena;
};

}  // namespace velquoran
