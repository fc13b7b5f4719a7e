#pragma once

#include <string>

namespace velquoran {

// The flags of the mapping that holds `address`, as /proc/self/smaps lists them ("hg" for one
// advised for huge pages, "nh" for one kept from them), each followed by a space; empty when no
// mapping holds it.
std::string mapping_flags(const void* address);

}  // namespace velquoran
