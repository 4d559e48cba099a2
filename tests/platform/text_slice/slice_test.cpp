#include "platform/text/slice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using platform::text::read_chars;
using platform::text::read_lines;
using platform::text::TextSlice;

namespace {

class SliceTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    testsupport::TempDir tmp_{"slice_test"};
    const fs::path& dir_ = tmp_.path;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

// Characters of valid UTF-8 text, counted the simple way.
std::size_t count_chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST_F(SliceTest, ReadsCharactersFromAByteOffset) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
    auto p = write("log", text);
    struct Case {
        std::int64_t start, n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, -1, text},
        {200, 300, text.substr(200, 300)},
        {480, 50, text.substr(480, 50)},
        {990, 50, text.substr(990)},
        {0, 0, ""},
        {1000, 10, ""},
        {5000, -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_chars(p, c.start, c.n), c.expected) << c.start << "/" << c.n;
    }
}

TEST_F(SliceTest, AmountsCountCharactersNotBytes) {
    // "é" is two bytes, "€" three, "𝄞" four.
    auto p = write("mb", "é€𝄞abcé€𝄞xyz");
    EXPECT_EQ(read_chars(p, 0, 4), "é€𝄞a");
    EXPECT_EQ(read_chars(p, 2, 2), "€𝄞");
    EXPECT_EQ(read_chars(p, 9, 3), "abc");
    TextSlice s(p, 0);
    EXPECT_EQ(s.read(3), "é€𝄞");
    EXPECT_EQ(s.tell(), 9);
    EXPECT_EQ(s.read(-1), "abcé€𝄞xyz");
}

TEST_F(SliceTest, BadUtf8FailsWithValueError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"start inside a character", std::string("\xC3\xA9", 2)},  // read from byte 1 below
        {"invalid start byte", "ab\xFF" "cd"},
        {"lone continuation", "ab\x80"},
        {"overlong", "\xC0\x80"},
        {"surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"truncated at end of file", "abc\xE2\x82"},
        {"bad continuation", "\xE2\x28\xA1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto p = write("bad" + std::to_string(i), cases[i].second);
        std::int64_t start = i == 0 ? 1 : 0;
        EXPECT_THROW(read_chars(p, start, -1), platform::ValueError) << cases[i].first;
        EXPECT_THROW(read_lines(p, start, -1), platform::ValueError) << cases[i].first;
    }
    // A character read that stops before the fault does not see it.
    auto p = write("late", "abc\xFF");
    EXPECT_EQ(read_chars(p, 0, 3), "abc");
}

TEST_F(SliceTest, LinesFollowTheSizeHintRule) {
    auto p = write("four", "aaaa\nbbbb\ncccc\ndddd\n");
    struct Case {
        std::int64_t start, hint;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {0, 10, 3},   // 10 characters exactly: reads on, the third line passes the hint
        {0, 9, 2},
        {0, -1, 4},
        {0, 0, 4},
        {5, 5, 2},
        {0, 1, 1},
        {0, 100, 4},
        {20, 5, 0},  // at the end of the file
        {99, -1, 0},
    };
    for (const auto& c : cases) {
        auto lines = read_lines(p, c.start, c.hint);
        EXPECT_EQ(lines.size(), c.count) << c.start << "/" << c.hint;
    }
    EXPECT_EQ(joined(read_lines(p, 5, 5)), "bbbb\ncccc\n");
}

TEST_F(SliceTest, OnlyLineFeedEndsALine) {
    auto p = write("crlf", "one\r\ntwo\rstill two\nlast");
    auto lines = read_lines(p, 0, -1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "one\r\n");
    EXPECT_EQ(lines[1], "two\rstill two\n");
    EXPECT_EQ(lines[2], "last");
}

TEST_F(SliceTest, HintCountsCharactersOfMultiByteLines) {
    // Each line: 4 characters + "\n" = 5 characters, 9 bytes.
    auto p = write("mb", "éééé\néééé\néééé\n");
    EXPECT_EQ(read_lines(p, 0, 5).size(), 2u);
    EXPECT_EQ(read_lines(p, 0, 4).size(), 1u);
    EXPECT_EQ(read_lines(p, 9, 5).size(), 2u);
}

TEST_F(SliceTest, LargeFilesAcrossBlockBoundaries) {
    // Multi-byte characters land on every alignment against the read blocks, and one line is
    // longer than a block.
    std::string text;
    std::vector<std::string> expected_lines;
    for (int i = 0; i < 40000; ++i) {
        std::string line = std::to_string(i) + ": é€𝄞 " + std::string(i % 13, 'x') + "\n";
        expected_lines.push_back(line);
        text += line;
    }
    std::string longline = std::string(700 * 1024, 'y') + "€\n";
    expected_lines.push_back(longline);
    text += longline;
    auto p = write("big", text);

    auto lines = read_lines(p, 0, -1);
    EXPECT_EQ(lines, expected_lines);
    EXPECT_EQ(read_chars(p, 0, -1), text);

    std::size_t total_chars = count_chars(text);
    auto all = read_chars(p, 0, static_cast<std::int64_t>(total_chars) - 2);
    EXPECT_EQ(all, text.substr(0, text.size() - 4));  // "€\n" is 4 bytes, 2 characters

    // From the start of line 30000, the hint stops at the line that passes it.
    std::size_t off = 0;
    for (int i = 0; i < 30000; ++i) off += expected_lines[static_cast<std::size_t>(i)].size();
    auto some = read_lines(p, static_cast<std::int64_t>(off), 100);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < some.size(); ++i) {
        EXPECT_EQ(some[i], expected_lines[30000 + i]);
        sum += static_cast<std::int64_t>(count_chars(some[i]));
        if (i + 1 < some.size()) {
            EXPECT_LE(sum, 100);
        }
    }
    EXPECT_GT(sum, 100);
}

TEST_F(SliceTest, ForEachLineGivesIndexAndLengthAndCanStop) {
    auto p = write("f", "aé\nbb\ncc\ndd\n");
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> seen;
    platform::text::for_each_slice_line(p, 0, 5, [&](std::string_view line, std::int64_t index, std::int64_t chars) {
        seen.emplace_back(std::string(line), index, chars);
        return true;
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_tuple(std::string("aé\n"), std::int64_t{0}, std::int64_t{3}));
    EXPECT_EQ(seen[1], std::make_tuple(std::string("bb\n"), std::int64_t{1}, std::int64_t{3}));

    int calls = 0;
    platform::text::for_each_slice_line(p, 0, -1, [&](std::string_view, std::int64_t, std::int64_t) { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
}

TEST_F(SliceTest, OpenFailures) {
    EXPECT_THROW(TextSlice(dir_ / "missing", 0), platform::NotFoundError);
    EXPECT_THROW(TextSlice("", 0), platform::NotFoundError);
    EXPECT_THROW(TextSlice(dir_, 0), platform::OSError);
    auto p = write("x", "abc");
    EXPECT_THROW(TextSlice(p, -1), platform::ValueError);
}

// A named pipe with no writer (or a device) is refused at once instead of blocking the open.
TEST_F(SliceTest, OnlyRegularFilesAreOpened) {
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& p : {fifo, fs::path("/dev/zero")}) {
        SCOPED_TRACE(p.string());
        EXPECT_THROW(TextSlice(p, 0), platform::OSError);
        EXPECT_THROW(read_chars(p, 0, 10), platform::OSError);
        EXPECT_THROW(read_lines(p, 0, -1), platform::OSError);
    }
}

}  // namespace

// The block scan checks long ASCII stretches many bytes at a time: a fault or a character of
// several bytes is found at every place within and across those steps.
TEST_F(SliceTest, BlockScanFindsEachFaultAndCharacterWherever) {
    using platform::text::for_each_slice_block;
    for (std::size_t at = 0; at < 140; ++at) {
        std::string bad(150, 'a');
        bad[at] = '\xFF';
        auto p = write("bad" + std::to_string(at), bad + "\n");
        try {
            for_each_slice_block(p, 0, -1, [](std::string_view) {});
            ADD_FAILURE() << "no fault reported at byte " << at;
        } catch (const platform::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("at byte " + std::to_string(at) + " "), std::string::npos) << e.what();
        }

    }
}

// Characters counted over the first block decide where a size hint ends in the next one.
TEST_F(SliceTest, BlockScanCountsCharactersAcrossBlocks) {
    std::string text;
    for (int i = 0; text.size() < 6 * 1024 * 1024; ++i)
        text += std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x') + "é€𝄞" + std::string(static_cast<std::size_t>(i % 53), 'y') + "\n";
    auto p = write("big", text);
    const std::int64_t chars = static_cast<std::int64_t>(count_chars(text));
    for (std::int64_t hint : {chars * 3 / 4, chars * 3 / 4 + 1, chars - 2}) {
        std::string got;
        platform::text::for_each_slice_block(p, 0, hint, [&got](std::string_view block) { got += block; });
        const std::string expected = joined(read_lines(p, 0, hint));
        EXPECT_TRUE(got == expected) << "hint " << hint << ": " << got.size() << " bytes, not " << expected.size();
    }
}

// A line longer than a piece comes in several, each cut at a character boundary and none
// larger than a piece; together they are the slice, and a size hint inside a long line still
// ends the slice at that line's end.
TEST_F(SliceTest, PiecesHoldToTheirSizeThroughLongLines) {
    using platform::text::SLICE_PIECE_BYTES;
    std::string long_line;
    while (long_line.size() < 3 * SLICE_PIECE_BYTES) long_line += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
    const std::string text = "first\n" + long_line + "\nmiddle\n" + long_line + "\nlast";
    auto p = write("long", text);
    const std::int64_t long_chars = static_cast<std::int64_t>(count_chars(long_line));
    struct Case {
        std::int64_t hint;
        std::string expected;
    };
    const Case cases[] = {
        {-1, text},
        {7, "first\n" + long_line + "\n"},  // the hint falls in the long line: it is read to its end
        {6 + long_chars + 1 + 3, "first\n" + long_line + "\nmiddle\n"},
    };
    for (const Case& c : cases) {
        std::string got;
        std::size_t pieces = 0;
        bool open = false;  // the last piece's line goes on
        platform::text::for_each_slice_piece(p, 0, c.hint, [&](std::string_view piece, bool continues) {
            EXPECT_LE(piece.size(), SLICE_PIECE_BYTES);
            EXPECT_FALSE(piece.empty());
            EXPECT_TRUE(!continues || piece.back() != '\n');
            EXPECT_TRUE(continues || piece.back() == '\n' || got.size() + piece.size() == c.expected.size());
            // A piece never ends inside a character: it is valid text on its own.
            const std::string own(piece);
            EXPECT_EQ(platform::text::read_chars(write("piece", own), 0, -1), own);
            got += piece;
            open = continues;
            ++pieces;
        });
        EXPECT_TRUE(got == c.expected) << "hint " << c.hint << ": " << got.size() << " bytes, not " << c.expected.size();
        EXPECT_GT(pieces, 3u);
        EXPECT_FALSE(open && c.hint < 0);
        // The whole-line blocks give the same bytes, each long line whole.
        std::string blocks;
        platform::text::for_each_slice_block(p, 0, c.hint, [&](std::string_view block) { blocks += block; });
        EXPECT_TRUE(blocks == c.expected) << "hint " << c.hint;
    }
    // A fault deep inside a long line is reported at its own byte.
    std::string bad = long_line;
    bad[2 * SLICE_PIECE_BYTES + 5] = '\xFF';
    auto q = write("bad", "x\n" + bad + "\n");
    try {
        platform::text::for_each_slice_piece(q, 0, -1, [](std::string_view, bool) {});
        ADD_FAILURE() << "no fault reported";
    } catch (const platform::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("at byte " + std::to_string(2 + 2 * SLICE_PIECE_BYTES + 5) + " "),
                  std::string::npos)
            << e.what();
    }
}
