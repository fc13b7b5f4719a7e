#pragma once

#include <string>

#include "common/large_buffer.h"

namespace velquoran {

// Text of any size, a reply body of many megabytes among it, whose memory suits its size.
using TextBuffer = std::basic_string<char, std::char_traits<char>, LargeBufferAllocator<char>>;

}  // namespace velquoran
