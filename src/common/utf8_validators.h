#pragma once

#include <optional>
#include <string_view>

namespace velquoran {

// The two ways is_valid_utf8 (unicode_text.h) reaches its answer, declared on their own so
// that tests and fuzz targets can hold each of them to the same answers on any processor.

// Byte by byte; any processor.
bool is_valid_utf8_portable(std::string_view bytes);

// 64 bytes a step with AVX2; nothing when this processor, or the architecture built for,
// has no such path.
std::optional<bool> is_valid_utf8_vectorised(std::string_view bytes);

}  // namespace velquoran
