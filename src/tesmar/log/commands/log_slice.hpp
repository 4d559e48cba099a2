// The two halves of a slice read: which part of a log file a section covers, and which page of
// it is asked for. Small types of their own so that the two pairs of integers cannot be swapped.
// Not aggregates: see the co_await notes in platform/async.
#pragma once

#include <cstdint>
#include <optional>

namespace tesmar::log::commands {

// A section's part of a log file: decoding starts at byte `start`; `size` counts characters
// (0 or less: up to the end of the file). No size is the same as -1.
struct Slice {
    Slice() {}
    explicit Slice(std::int64_t start_, std::optional<std::int64_t> size_) : start(start_), size(size_.value_or(-1)) {}
    std::int64_t start = 0;
    std::int64_t size = -1;
};

// A page of a character read: from byte `offset` of the slice, `limit` characters; 0 and 0:
// the whole slice.
struct CharPage {
    CharPage() {}
    explicit CharPage(std::int64_t offset_, std::int64_t limit_) : offset(offset_), limit(limit_) {}
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

// A page of a line read: `limit` lines from line `offset`, both by Python slice rules; given
// together or not at all (none: every line).
struct LinesPage {
    LinesPage() {}
    explicit LinesPage(std::optional<std::int64_t> offset_, std::optional<std::int64_t> limit_)
        : offset(offset_), limit(limit_) {}
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
};

}  // namespace tesmar::log::commands
