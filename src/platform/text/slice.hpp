// Reading a slice of a UTF-8 text file from a byte offset, the way the viewer reads task logs:
// the position is a byte offset where decoding starts afresh, amounts count decoded characters,
// lines end only at "\n" and nothing is translated (a carriage return stays in the text).
//
// Reads go straight to the offset in large blocks; nothing before it is ever read.
// Bytes that are not strict UTF-8 (including a start inside a multi-byte character) make the
// read fail with platform::ValueError, as a strict decoder would.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

class TextSlice {
public:
    // Opens `path` for reading and positions it at byte `start`. Throws platform::NotFoundError
    // when the file is missing (or the path is empty), platform::OSError when it cannot be
    // opened or is a directory, platform::ValueError for a negative start. A start beyond the
    // end of the file is no failure: every read then yields nothing.
    TextSlice(const std::filesystem::path& path, std::int64_t start);
    ~TextSlice();
    TextSlice(TextSlice&&) noexcept;
    TextSlice& operator=(TextSlice&&) noexcept;
    TextSlice(const TextSlice&) = delete;
    TextSlice& operator=(const TextSlice&) = delete;

    // Up to `n` characters from the current position (n < 0: to the end of the file); only
    // their first `keep` bytes are kept (cut at a character boundary).
    std::string read(std::int64_t n, std::size_t keep = std::string::npos);

    // The next line with its "\n" (the file's last line may have none) into `line`, and its
    // length in characters into `chars` when given. False at the end of the file.
    bool readline(std::string& line, std::int64_t* chars = nullptr);
    // The same, keeping only the first `keep` bytes of the line's text (cut at a character
    // boundary; its "\n" stays); `dropped` is the number of bytes of text left out (as
    // decoded). `chars` is the whole line's length.
    bool readline(std::string& line, std::int64_t* chars, std::size_t keep, std::int64_t* dropped);
    // Reads past the next line without keeping it. False at the end of the file.
    bool skipline(std::int64_t* chars = nullptr);

    // Moves to byte `position`, where decoding starts afresh.
    void seek(std::int64_t position);

    // A slice about this many bytes long is coming: the first read takes about that much
    // (a few kilobytes, not a whole block). Only a matter of speed.
    void expect_size(std::int64_t bytes);

    // Lenient decoding: an invalid sequence reads as U+FFFD (one character) instead of
    // failing; replaced() tells whether that happened.
    void set_lenient(bool lenient);
    bool replaced() const;
    // Whether a replacement happened since the last call; clears the mark.
    bool take_replaced();

    // Whole lines with the size-hint rule: every line to the end of the file when `hint` <= 0;
    // otherwise lines until the running total of their lengths in characters is strictly
    // greater than `hint` (the line that makes it so is the last one read), or the file ends.
    std::vector<std::string> readlines(std::int64_t hint);

    // Current byte position.
    std::int64_t tell() const;

    // The opened file's status as it was at the opening: what a cache of its contents is
    // checked against (the file itself, whatever its path names by now).
    const struct stat& status() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The line reads of a section, for callers that look at each line as it comes (the scan for
// device command executions): opens `path` at byte `start` and hands each line of the
// size-hint rule above to `on_line` (its text with "\n", its index from 0, its length in
// characters); stops early when `on_line` returns false.
void for_each_slice_line(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                   const std::function<bool(std::string_view line, std::int64_t index, std::int64_t chars)>& on_line);

// Up to `n` characters from byte `start` (n < 0: to the end of the file).
std::string read_chars(const std::filesystem::path& path, std::int64_t start, std::int64_t n);

// The lines of the size-hint rule from byte `start`.
std::vector<std::string> read_lines(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint);

}  // namespace platform::text

namespace platform::text {

// The same slice as for_each_slice_line, handed over in large blocks of whole lines (each
// block ends with "\n" but perhaps the file's last), checked as strict UTF-8 in bulk. For
// scans that skip most lines unseen; the bytes are only valid during the call. A line is
// handed over whole however long it is: scans that must hold to a bound of memory take pieces.
void for_each_slice_block(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                          const std::function<void(std::string_view block)>& on_block);

// Longest piece for_each_slice_piece hands over: large, as scans skip most lines unseen, yet
// small enough to stay in the processor's cache from the read through the check to the scan.
constexpr std::size_t SLICE_PIECE_BYTES = 256 * 1024;

// The same, in pieces of at most SLICE_PIECE_BYTES: whole lines as in for_each_slice_block,
// except that a line longer than a piece comes in several, each cut at a character boundary.
// `continues` is true when the piece's last line may go on in the next piece (the piece ends
// without "\n"; when no piece follows, the line ended with the slice); a piece with
// `continues` false ends with "\n", or ends the slice.
void for_each_slice_piece(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                          const std::function<void(std::string_view piece, bool continues)>& on_piece);

}  // namespace platform::text
