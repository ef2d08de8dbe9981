#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrel {

namespace {

// A positive finite double as the decimal digits d1 d2 ... dn, d1 standing
// for d1 * 10^exp.
struct Decimal {
  std::string digits;
  int exp = 0;
};

bool ReadsBack(const Decimal& d, double v) {
  const int scale = d.exp - static_cast<int>(d.digits.size()) + 1;
  const std::string text = d.digits + "e" + std::to_string(scale);
  return std::strtod(text.c_str(), nullptr) == v;
}

// v correctly rounded to n significant digits, as printf rounds it.
Decimal Rounded(double v, int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*e", n - 1, v);
  Decimal d;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits.push_back(*p);
  }
  d.exp = std::atoi(p + 1);
  return d;
}

// The n-digit decimal one unit of its last place above (step 1) or below
// (step -1) d; empty when that takes another number of digits.
Decimal Neighbour(Decimal d, int step) {
  std::string& s = d.digits;
  size_t i = s.size();
  const char wrap = step > 0 ? '9' : '0';
  while (i > 0 && s[i - 1] == wrap) s[--i] = step > 0 ? '0' : '9';
  if (i == 0) return {};
  s[i - 1] = static_cast<char>(s[i - 1] + step);
  if (s[0] == '0') return {};
  return d;
}

// The fewest digits that read back as v (v > 0); of two such, the nearer
// to v.  The correctly rounded digits are the nearest, but next to a power
// of two the interval that reads back as v is lopsided, and only a
// neighbour of theirs may lie inside it.
Decimal Shortest(double v) {
  for (int n = 1; n < 17; ++n) {
    Decimal d = Rounded(v, n);
    if (ReadsBack(d, v)) return d;
    for (int step : {-1, 1}) {
      Decimal e = Neighbour(d, step);
      if (!e.digits.empty() && ReadsBack(e, v)) return e;
    }
  }
  return Rounded(v, 17);
}

std::string Scientific(Decimal d) {
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) out.append(".").append(d.digits, 1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", d.exp < 0 ? '-' : '+', std::abs(d.exp));
  return out + exp;
}

// v > 0, whose shortest digits are d.
std::string Fixed(double v, const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  std::string out;
  if (d.exp < 0) {
    return out.append("0.").append(static_cast<size_t>(-d.exp - 1), '0').append(d.digits);
  }
  if (d.exp >= n - 1) {
    // A whole number is written with every digit it has, not padded with
    // zeros after the shortest ones (12300000000000001048576, not
    // 12300000000000000000000), as printf writes it.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  const size_t point = static_cast<size_t>(d.exp) + 1;
  out.append(d.digits, 0, point).append(".").append(d.digits, point);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::string ShortestDoubleFromPrintf(double v, FloatStyle style) {
  const std::string sign = std::signbit(v) ? "-" : "";
  if (std::isinf(v)) return sign + "inf";
  if (std::isnan(v)) return sign + "nan";
  if (v == 0) return sign + (style == FloatStyle::kScientific ? "0e+00" : "0");
  const double mag = std::fabs(v);
  const Decimal d = Shortest(mag);
  switch (style) {
    case FloatStyle::kFixed:
      return sign + Fixed(mag, d);
    case FloatStyle::kScientific:
      return sign + Scientific(d);
    case FloatStyle::kShortest:
      break;
  }
  const std::string fixed = Fixed(mag, d), scientific = Scientific(d);
  return sign + (scientific.size() < fixed.size() ? scientific : fixed);
}

std::string ShortestDouble(double v, FloatStyle style) {
#if defined(__cpp_lib_to_chars)
  // Fixed notation of the largest doubles takes over 300 characters.
  char buf[400];
  std::to_chars_result res;
  switch (style) {
    case FloatStyle::kFixed:
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      break;
    case FloatStyle::kScientific:
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      break;
    default:
      res = std::to_chars(buf, buf + sizeof buf, v);
      break;
  }
  return std::string(buf, res.ptr);
#else
  return ShortestDoubleFromPrintf(v, style);
#endif
}

}  // namespace tavrel
