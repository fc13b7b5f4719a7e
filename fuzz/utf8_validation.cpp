// Any bytes: every way of checking UTF-8 gives the same answer, and the lossy decoder leaves
// exactly the valid texts alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/scan_kernels.h"
#include "common/unicode_text.h"
#include "fuzz_check.h"

namespace velquoran {

namespace {

void check_paths_agree(std::string_view text) {
  const bool valid = is_valid_utf8_portable(text);
  FUZZ_CHECK(is_valid_utf8(text) == valid);
  const std::optional<bool> vectorised = scan::is_valid_utf8_in_steps(text);
  if (vectorised) FUZZ_CHECK(*vectorised == valid);
  const std::string decoded = decode_utf8_lossy(std::string(text));
  FUZZ_CHECK((decoded == text) == valid);
  FUZZ_CHECK(is_valid_utf8_portable(decoded));
}

}  // namespace

}  // namespace velquoran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  const std::string_view text = as_text(data, size);
  check_paths_agree(text);
  // Again with a stretch of ASCII long enough for the vector path to skip it whole, at a place
  // the first byte chooses.
  if (size > 0) {
    std::string stretched(text.substr(1));
    stretched.insert(std::min<std::size_t>(std::size_t{data[0]} * 4, stretched.size()), 600, ' ');
    check_paths_agree(stretched);
  }
  return 0;
}
