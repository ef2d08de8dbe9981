#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

constexpr FloatStyle kStyles[] = {FloatStyle::kShortest, FloatStyle::kFixed,
                                  FloatStyle::kScientific};

TEST(FloatTextTest, ShortestTextInEachStyle) {
  struct Case {
    double v;
    const char *shortest, *fixed, *scientific;
  } cases[] = {
      {0, "0", "0", "0e+00"},
      {-0.0, "-0", "-0", "-0e+00"},
      {0.1, "0.1", "0.1", "1e-01"},
      {59.94005994005994, "59.94005994005994", "59.94005994005994", "5.994005994005994e+01"},
      {1500, "1500", "1500", "1.5e+03"},
      {1e-7, "1e-07", "0.0000001", "1e-07"},
      {123456789012, "123456789012", "123456789012", "1.23456789012e+11"},
      {-2.5e-300, "-2.5e-300", nullptr, "-2.5e-300"},
      {5e-324, "5e-324", nullptr, "5e-324"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan", "nan", "nan"},
  };
  for (const Case& c : cases) {
    for (auto f : {ShortestDouble, ShortestDoubleFromPrintf}) {
      EXPECT_EQ(f(c.v, FloatStyle::kShortest), c.shortest) << c.v;
      if (c.fixed != nullptr) {
        EXPECT_EQ(f(c.v, FloatStyle::kFixed), c.fixed) << c.v;
      }
      EXPECT_EQ(f(c.v, FloatStyle::kScientific), c.scientific) << c.v;
    }
  }
}

// The browser build's text must be the native build's to the byte: the
// printf form against std::to_chars over doubles of every size, the powers
// of two (where the interval that reads back is lopsided) and random bits.
TEST(FloatTextTest, PrintfFormMatchesToChars) {
#if !defined(__cpp_lib_to_chars)
  GTEST_SKIP() << "this standard library has no floating-point std::to_chars";
#elif defined(_WIN32)
  // The Windows C runtime's printf and strtod are not correctly rounded for
  // every double; the printf form is built only for the browser, whose C
  // library is.
  GTEST_SKIP() << "this C runtime does not round every double correctly";
#else
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), 9007199254740993.0,
                                1e21, 1e22, 1e23, 0.3, 2.0 / 3, 1e15 + 0.3};
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Magnitudes the reports print: frame rates, seconds, megabits.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -40));
    // Whole numbers past 2^53, which fixed notation writes in full.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), i % 24));
  }
  char buf[400];
  for (double v : values) {
    for (FloatStyle style : kStyles) {
      std::to_chars_result res =
          style == FloatStyle::kShortest
              ? std::to_chars(buf, buf + sizeof buf, v)
              : std::to_chars(buf, buf + sizeof buf, v,
                              style == FloatStyle::kFixed ? std::chars_format::fixed
                                                          : std::chars_format::scientific);
      ASSERT_EQ(ShortestDoubleFromPrintf(v, style), std::string(buf, res.ptr))
          << v << " style " << static_cast<int>(style);
    }
  }
#endif
}

}  // namespace
}  // namespace tavrel
