// The shortest text of a double that reads back as the same double, as
// std::to_chars writes it, on every standard library the program is built
// with.
//
// Where the library has a floating-point std::to_chars (libstdc++), it is
// used; older libc++ (the browser build's) has none, and the text is then
// built from printf's correctly rounded digits, to the same byte.

#ifndef TAVREL_BASE_FLOAT_TEXT_H_
#define TAVREL_BASE_FLOAT_TEXT_H_

#include <string>

namespace tavrel {

// kFixed: no exponent ("0.000123", "1500"); kScientific: one digit before
// the point and an exponent of at least two digits ("1.23e-04", "1e+21");
// kShortest: whichever of the two is shorter, fixed on a tie.
enum class FloatStyle { kShortest, kFixed, kScientific };

// Infinities and not-a-number read "inf", "-inf", "nan" and "-nan".
std::string ShortestDouble(double v, FloatStyle style);

// The printf-based form, compiled everywhere so that a test can hold it to
// std::to_chars where the library has both.
std::string ShortestDoubleFromPrintf(double v, FloatStyle style);

}  // namespace tavrel

#endif  // TAVREL_BASE_FLOAT_TEXT_H_
