#pragma once

namespace velquoran {

// Whether this processor and the system let the program run AVX2 instructions. Asks the C
// library, which looked when the process started: asking the processor again costs, on a virtual
// machine, a trap to the host for every question, some 6 us each, and the compiler's own check
// asks about twenty of them at start whether or not anything needs the answer.
bool cpu_has_avx2() noexcept;

}  // namespace velquoran
