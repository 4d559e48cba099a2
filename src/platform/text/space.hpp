// White space as Python's str methods know it (str.isspace), on UTF-8 text: the ASCII blanks
// and control separators "\t\n\v\f\r\x1c\x1d\x1e\x1f " and the Unicode spaces U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
#pragma once

#include <string_view>
#include <vector>

namespace platform::text {

// str.strip(): the text without white space at either end (a view into `text`).
std::string_view strip(std::string_view text);

// str.split(): the words between runs of white space, leading and trailing runs ignored.
std::vector<std::string_view> split(std::string_view text);

}  // namespace platform::text
