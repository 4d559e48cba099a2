// The search over a section's slice: line numbers as the line pages count them, pages of
// matches, the start after a line, the error lines, and slices that end inside the file.
#include "tesmar/log/commands/server/search.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "platform/text/slice.hpp"
#include "support/temp.hpp"

namespace {

using tesmar::log::commands::server::is_error_line;
using tesmar::log::commands::server::LineQuery;
using tesmar::log::commands::server::search_slice;
using tesmar::log::commands::server::SlicePosition;
using V = std::vector<std::int64_t>;

struct SearchTest : ::testing::Test {
    testsupport::TempDir dir;
    SlicePosition write(const std::string& text, std::int64_t start = 0, std::int64_t hint = -1) {
        const auto path = dir.path / "TaskLog.x";
        std::ofstream(path, std::ios::binary) << text;
        return {path, start, hint};
    }
};

LineQuery text(std::string t, std::int64_t offset = 0, std::int64_t limit = 100) {
    LineQuery q;
    q.text = std::move(t);
    q.offset = offset;
    q.limit = limit;
    return q;
}

TEST_F(SearchTest, LineNumbersPagesAndTheLastLine) {
    const auto slice = write("alpha\nbeta alpha alpha\ngamma\n\nalpha end");
    auto all = search_slice(slice, text("alpha"));
    EXPECT_EQ(all.count, 3);  // one per line, however often the line holds it
    EXPECT_EQ(all.lines, (V{1, 2, 5}));
    EXPECT_EQ(all.lines_total, 5);
    auto second = search_slice(slice, text("alpha", 1, 1));
    EXPECT_EQ(second.count, 3);
    EXPECT_EQ(second.offset, 1);
    EXPECT_EQ(second.lines, (V{2}));
    EXPECT_EQ(search_slice(slice, text("nothing")).lines, V{});
    EXPECT_EQ(search_slice(slice, text("a\ng")).count, 0) << "matches stay inside a line";
    auto after = text("alpha");
    after.after = 2;
    auto page = search_slice(slice, after);
    EXPECT_EQ(page.offset, 2);
    EXPECT_EQ(page.lines, (V{5}));
    after.after = 5;
    page = search_slice(slice, after);
    EXPECT_EQ(page.offset, 3);
    EXPECT_EQ(page.lines, V{});
}

TEST_F(SearchTest, TheSliceOfASection) {
    // Start at byte 6 ("two"), a hint of 5 characters: "two\n" and the line that passes 5.
    const auto slice = write("one\nx\ntwo\nthree x\nfour x\n", 6, 5);
    auto page = search_slice(slice, text("x"));
    EXPECT_EQ(page.lines, (V{2}));
    EXPECT_EQ(page.lines_total, 2);
}

TEST_F(SearchTest, ErrorLines) {
    struct Case {
        const char* line;
        bool error;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"12: host: 2024-05-12T01:00:03: %AETEST-3-ERROR: %[pid=1]: bad", true},
             {"12: host: 2024-05-12T01:00:03: %AETEST-0-EMERG: x", true},
             {"12: host: 2024-05-12T01:00:03: %AETEST-4-WARNING: x", false},
             {"12: host: 2024-05-12T01:00:03: %AETEST-6-INFO: text %X-3-Y: later", false},
             {"The result of testcase t1 is => FAILED", true},
             {"The result of testcase t1 is => ERRORED", true},
             {"The result of testcase t1 is => PASSED", false},
             {"plain line", false},
         }) {
        EXPECT_EQ(is_error_line(c.line), c.error) << c.line;
    }
    const auto slice = write("a: %A-6-I: ok\nb: %A-3-E: bad\nc => FAILED\nlast: %A-2-C: end");
    LineQuery q;
    q.errors = true;
    auto page = search_slice(slice, q);
    EXPECT_EQ(page.lines, (V{2, 3, 4}));
    q.after = 2;
    q.limit = 1;
    page = search_slice(slice, q);
    EXPECT_EQ(page.offset, 1);
    EXPECT_EQ(page.lines, (V{3}));
}

TEST_F(SearchTest, UndecodableTextFailsTheSearch) {
    const auto slice = write("ok\n\xff\xfe bad\n");
    EXPECT_THROW(search_slice(slice, text("ok")), platform::ValueError);
}

}  // namespace

// Lines longer than a piece of the slice are searched piece by piece: what stands across two
// pieces is found, each line counts once, and the lines after them keep their numbers.
TEST_F(SearchTest, LinesLongerThanAPieceAreSearchedInPieces) {
    const std::size_t piece = platform::text::SLICE_PIECE_BYTES;
    // A long line whose marker starts `before` bytes ahead of the first piece's end (the long
    // line begins right after "head\n", in the first piece).
    auto long_line = [&](std::string_view marker, std::size_t before) {
        std::string line(3 * piece, 'x');
        line.replace(piece - 5 - before, marker.size(), marker);
        return line;
    };
    const std::string severity = "12: host: 2024-05-12T01:00:03: %AETEST-3-ERROR: %[pid=1]: ";
    struct Case {
        std::string text;
        bool errors;
        std::string q;
        V lines;
        std::int64_t total;
    };
    const Case cases[] = {
        {"head\n" + long_line("needle", 3) + "\nneedle\n" + long_line("needle", 0) + "\nend", false, "needle", V{2, 3, 4}, 5},
        {"head\n" + long_line("=> FAILED", 4) + "\nok\n" + long_line("=> ERRORED", 0) + "\n", true, "", V{2, 4}, 4},
        // The severity of a long line stands in its first bytes, here split over two pieces.
        {std::string(piece - 40, 'h') + "\n" + severity + std::string(2 * piece, 'y') + "\nlast", true, "", V{2}, 3},
        {"head\n" + std::string(3 * piece, 'z') + "\nneedle", false, "needle", V{3}, 3},
    };
    for (const Case& c : cases) {
        const auto slice = write(c.text);
        LineQuery q = text(c.q);
        q.errors = c.errors;
        const auto page = search_slice(slice, q);
        EXPECT_EQ(page.lines, c.lines) << c.q;
        EXPECT_EQ(page.lines_total, c.total) << c.q;
    }
}
