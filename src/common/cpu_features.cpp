#include "common/cpu_features.h"

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The header's inline helpers are written in C, whose boolean type clang does not know in C++
// (g++ takes it as an extension).
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define VELQUORAN_CPU_FEATURES_FROM_LIBC 1
#endif

namespace velquoran {

bool cpu_has_avx2() noexcept {
#if defined(VELQUORAN_CPU_FEATURES_FROM_LIBC)
  static const bool active = CPU_FEATURE_ACTIVE(AVX2);
  return active;
#elif defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace velquoran
