#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquoran {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The same answer byte by byte, where the processor has no vector step for it
// (scan_kernels.h); declared for the tests, which hold both to the same answers.
bool is_valid_utf8_portable(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space characters from both ends. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Replaces every maximal ill-formed subsequence with U+FFFD, leaving valid text untouched
// (and uncopied when nothing needs replacing).
std::string decode_utf8_lossy(std::string bytes);

}  // namespace velquoran
