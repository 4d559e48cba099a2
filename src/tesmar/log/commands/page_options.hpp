// Options of the viewer's own reads of a slice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesmar::log::commands::archive {

// Options of the viewer's own reads of a slice (its routes), beyond what the plain reads do.
struct PageOptions {
    PageOptions() {}  // not an aggregate: see the co_await notes in platform/async
    // Invalid UTF-8 reads as U+FFFD instead of failing; the answer then carries
    // "invalid_utf8": true.
    bool lenient = false;
    // A line longer than this many bytes is cut there, LINE_CUT_MARKER added; the answer then
    // carries "lines_cut": the number of lines cut.
    std::size_t max_line_bytes = std::string::npos;
    // Once the page's text reaches this many bytes no further line is added; the answer then
    // carries "page_cut": true (its count still counts every line).
    std::size_t max_content_bytes = std::string::npos;
};

// Appended to a line cut by max_line_bytes, with the number of bytes left out.
inline constexpr std::string_view LINE_CUT_MARKER = " [... line cut here: {} more bytes in the file]";

}  // namespace tesmar::log::commands::archive
