#pragma once

#include <optional>
#include <string_view>

namespace velquoran {

// The double that a decimal text stands for, correctly rounded. The text is an optional sign
// ("+" or "-"), digits with at most one decimal point among them (at least one digit in all),
// then optionally "e" or "E", an optional sign and one or more digits. A value too small for a
// double reads as zero of its sign. Nothing for a value too large for a double, or for a text
// of any other form. The JSON reader's range rule for numbers, also used for typing values
// given on the command line.
std::optional<double> read_decimal_double(std::string_view text);

}  // namespace velquoran
