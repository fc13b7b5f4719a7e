// The scanning kernels find what they look for at every place of a text, within a vector step,
// at its edges and in the bytes after the last whole step; and both ways of counting where
// members go in key order agree with the plain definition, on prefixes with repeats, at both
// ends of the unsigned range and across the sign bit, for every count up to the limit (so that
// every tail of a vector step is met).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/scan_kernels.h"

namespace velquoran {

namespace {

using namespace std::string_view_literals;

// Texts of every length up to three vector steps and more, with the byte looked for at every
// place, or none: each kernel must stop at that place, and at the end without it. The bytes
// around it are ones that look like it to a careless comparison (neighbours in value, bytes
// with the top bit set).
TEST(ScanKernels, FindTheFirstByteLookedForAtEveryPlace) {
  struct Kernel {
    const char* name;
    const char* (*find)(const char*, const char*);
    std::string_view stops;   // each must stop the scan
    std::string_view passes;  // none may
  };
  const Kernel kernels[] = {
      {"find_string_special",
       [](const char* p, const char* e) { return scan::find_string_special(p, e); },
       "\"\\\x00\x01\x1F\n"sv, "! #[]\x20\x7F\x80\xE4\xFF/u"sv},
      {"find_quote", scan::find_quote, "\""sv, "!#\\\x00\xA2\xFF"sv},
      {"count_digits", [](const char* p, const char* e) { return p + scan::count_digits(p, e); },
       "/:.-eE \x00\xB0"sv, "0123456789"sv},
  };
  for (const Kernel& kernel : kernels) {
    for (std::size_t length = 0; length <= 50; ++length) {
      for (std::size_t place = 0; place <= length; ++place) {
        std::string text(length, '\0');
        for (std::size_t i = 0; i < length; ++i) text[i] = kernel.passes[i % kernel.passes.size()];
        if (place < length) text[place] = kernel.stops[(length + place) % kernel.stops.size()];
        const char* const end = text.data() + text.size();
        EXPECT_EQ(kernel.find(text.data(), end) - text.data(), static_cast<std::ptrdiff_t>(place))
            << kernel.name << " on " << length << " bytes";
      }
    }
  }
}

constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();

struct Counts {
  std::vector<std::uint8_t> smaller;
  std::vector<std::uint8_t> equal;
};

Counts counted_by_definition(const std::vector<std::uint64_t>& prefixes) {
  Counts counts;
  for (const std::uint64_t mine : prefixes) {
    std::uint8_t smaller = 0;
    std::uint8_t equal = 0;
    for (const std::uint64_t theirs : prefixes) {
      if (theirs < mine) ++smaller;
      if (theirs == mine) ++equal;
    }
    counts.smaller.push_back(smaller);
    counts.equal.push_back(equal);
  }
  return counts;
}

TEST(ScanKernels, BothWaysOfCountingPrefixesAgreeWithTheDefinition) {
  const std::uint64_t values[] = {0,
                                  1,
                                  0x6162636400000000,
                                  0x6162636500000000,
                                  0x7FFFFFFFFFFFFFFF,
                                  0x8000000000000000,
                                  0x8000000000000001,
                                  0xE4B8AD0000000000,
                                  TOP - 1,
                                  TOP};
  std::uint64_t state = 11;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::uint64_t one_prefix = 0;
  std::uint8_t one_count[2] = {};
  const bool has_vector_path =
      scan::count_smaller_and_equal_avx2(&one_prefix, 1, &one_count[0], &one_count[1]);
#if defined(__x86_64__)
  EXPECT_EQ(has_vector_path, __builtin_cpu_supports("avx2") != 0);
#endif
  for (std::size_t count = 0; count <= scan::MOST_COUNTED_PREFIXES; ++count) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::uint64_t> prefixes;
      for (std::size_t i = 0; i < count; ++i) {
        // Half from the edge values, so that repeats are common; half anywhere.
        prefixes.push_back(next() % 2 == 0 ? values[next() % std::size(values)]
                                           : (next() << 32) ^ next() ^ (next() << 50));
      }
      const Counts expected = counted_by_definition(prefixes);
      Counts portable{std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
      scan::count_smaller_and_equal_portable(prefixes.data(), count, portable.smaller.data(),
                                             portable.equal.data());
      EXPECT_EQ(portable.smaller, expected.smaller) << count;
      EXPECT_EQ(portable.equal, expected.equal) << count;
      Counts chosen{std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
      scan::count_smaller_and_equal(prefixes.data(), count, chosen.smaller.data(),
                                    chosen.equal.data());
      EXPECT_EQ(chosen.smaller, expected.smaller) << count;
      EXPECT_EQ(chosen.equal, expected.equal) << count;
      if (!has_vector_path) continue;
      Counts vectorised{std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
      ASSERT_TRUE(scan::count_smaller_and_equal_avx2(
          prefixes.data(), count, vectorised.smaller.data(), vectorised.equal.data()));
      EXPECT_EQ(vectorised.smaller, expected.smaller) << count;
      EXPECT_EQ(vectorised.equal, expected.equal) << count;
    }
  }
}

}  // namespace

}  // namespace velquoran
