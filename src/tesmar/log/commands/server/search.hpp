// Searching a section's log slice for the pages: the numbers of the matching lines, a page at
// a time, found by streaming the slice in large blocks (a slice can be far larger than memory
// should hold). Lines are the ones the line pages count (the size-hint rule of the slice
// reads), numbered from 1: line N is the one at offset N-1 of the line pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmar::log::commands::server {

struct SlicePosition {
    std::filesystem::path path;
    std::int64_t start = 0;
    std::int64_t size_hint = -1;  // 0 or less: to the end of the file
};

struct LineQuery {
    std::string text;          // plain text a line must hold (when not `errors`)
    bool errors = false;       // lines of error severity (0-3) and failed/errored result lines
    std::int64_t offset = 0;   // index of the first match to return
    std::int64_t limit = 100;  // matches to return at most
    // When set, the page starts at the first match after this line number; `offset` is ignored.
    std::optional<std::int64_t> after;
};

struct LinePage {
    std::int64_t count = 0;   // matches in the whole slice
    std::int64_t offset = 0;  // index of the first returned match
    std::int64_t lines_total = 0;  // lines in the slice
    std::vector<std::int64_t> lines;  // line numbers, from 1
};

// True for a task-log line of syslog severity 0 to 3 ("%APP-3-NAME: ") or a result line
// that says "=> FAILED" or "=> ERRORED".
bool is_error_line(std::string_view line);

// Blocking: reads the slice once.
LinePage search_slice(const SlicePosition& slice, const LineQuery& query);

}  // namespace tesmar::log::commands::server
