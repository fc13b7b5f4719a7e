#include "common/cpu_features.h"

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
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
