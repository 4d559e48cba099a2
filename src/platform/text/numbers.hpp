// int() and float() of a text, as the platform reads numbers out of a document: white space
// around the number is dropped, a sign is allowed, single underscores may stand between
// digits, and the whole text must be the number.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::text {

// A decimal integer ("7", " -12 ", "1_000"). Throws platform::ValueError for any other text
// ("7.0", "", "0x1f") and for a value that does not fit 64 bits.
std::int64_t parse_int(std::string_view text);

// A decimal floating-point number with optional fraction and exponent ("76.92", "1e3",
// ".5"), or, in any letter case and with an optional sign, "inf", "infinity" or "nan".
// Throws platform::ValueError for any other text (hexadecimal forms included).
double parse_float(std::string_view text);

}  // namespace platform::text
