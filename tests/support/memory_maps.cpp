/*
 * Walks /proc/self/smaps, noting whether the latest address range holds the address, and returns
 * the flags line met inside it.
 */
#include "support/memory_maps.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace velquoran {

std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    // Only a range header parses as hex, dash, hex; `end` is exclusive.
    if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = at >= begin && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

}  // namespace velquoran
