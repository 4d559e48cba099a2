// FileHandler: listings, whole-file reads and the two slice reads over a plain directory.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::CharPage;
using tesmar::log::commands::LinesPage;
using tesmar::log::commands::Slice;
using fixtures::run;
using fixtures::ScratchDir;
using fixtures::Value;
using fixtures::write_file;
using tesmar::log::commands::archive::FileHandler;
using tesmar::log::commands::archive::PageOptions;

// Flattens a listing into "id parent path" strings. parent_id is dumped as JSON, so a top-level
// entry shows the number 0 and a nested one shows its parent's id in quotes. Directories get a
// trailing slash.
std::vector<std::string> ids_and_paths(const Value& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing) {
        out.push_back(e.at("id").get<std::string>() + " " + e.at("parent_id").dump() + " " +
                      e.at("item_path").get<std::string>() + (e.at("is_dir").get<bool>() ? "/" : ""));
    }
    return out;
}

// An empty root lists as an empty array. The rest fixes the order of names: case is folded before
// comparing, so "A.log" sorts among the lower-case names ("a.log" < "a.txt"), and non-ASCII
// letters land after every ASCII one.
TEST(Listdir, EmptyRootAndSortOrder) {
    ScratchDir root;
    FileHandler handler(root.path());
    EXPECT_EQ(run(handler.listdir()), Value::array());

    write_file(root / "b.txt", "bb");
    write_file(root / "A.log", "a");
    write_file(root / "a.txt", "");
    write_file(root / "\xC3\x89" "b", "");  // "Éb": lower-cased to U+00E9, after every ASCII letter
    write_file(root / "eb", "");
    write_file(root / "\xC3\xA9" "a", "");  // "éa": before "Éb" once both are lower-cased
    // The full lower-case mapping: "İ" gives "i" and a combining dot, which sorts after "ic".
    write_file(root / "\xC4\xB0" "b", "");
    write_file(root / "ic", "");
    Value listing = run(handler.listdir());
    // Ids are "depth-index". With every file at the top they run 0-0 to 0-7 in sorted order.
    EXPECT_EQ(ids_and_paths(listing), (std::vector<std::string>{"0-0 0 A.log", "0-1 0 a.txt", "0-2 0 b.txt", "0-3 0 eb",
                                                                 "0-4 0 ic", "0-5 0 \xC4\xB0" "b",
                                                                 "0-6 0 \xC3\xA9" "a", "0-7 0 \xC3\x89" "b"}));
    // Key order and kinds of one entry.
    EXPECT_EQ(listing[2].dump(),
              R"({"file_name":"b.txt","file_size":2,"is_dir":false,"id":"0-2","parent_id":0,"item_path":"b.txt"})");
}

// Each directory is followed at once by its own entries, before its next sibling. So "logs/a.txt"
// sits between "logs/" and "more/", and "more/deep/c.txt" gets depth 2 with parent "1-1".
TEST(Listdir, DepthFirstWithDirectoryIds) {
    ScratchDir root;
    write_file(root / "logs/a.txt", "x");
    write_file(root / "z.txt", "");
    write_file(root / "more/b.txt", "");
    write_file(root / "more/deep/c.txt", "");
    FileHandler handler(root.path());
    EXPECT_EQ(ids_and_paths(run(handler.listdir())),
              (std::vector<std::string>{"0-0 0 logs/", "1-0 \"0-0\" logs/a.txt", "0-1 0 more/", "1-0 \"0-1\" more/b.txt",
                                        "1-1 \"0-1\" more/deep/", "2-0 \"1-1\" more/deep/c.txt", "0-2 0 z.txt"}));
    // Listing a subdirectory restarts depths and indexes at it, yet item_path still holds the path
    // from the root.
    EXPECT_EQ(ids_and_paths(run(handler.listdir("more"))),
              (std::vector<std::string>{"0-0 0 more/b.txt", "0-1 0 more/deep/", "1-0 \"0-1\" more/deep/c.txt"}));
}

// Sorted, the root holds .parsing, __pycache__, app.pyc, job, run.log, x.pyc and y.PYC at indexes
// 0 to 6. The hidden ones (1, 2, 5) leave gaps, so the kept ones stay at 3, 4 and 6. y.PYC stays,
// so hiding is case-sensitive, and a directory named x.pyc is hidden like a file.
TEST(Listdir, IgnoredEntriesKeepTheirIndex) {
    ScratchDir root;
    fs::create_directories(root / "__pycache__");
    write_file(root / "app.pyc", "");
    write_file(root / "run.log", "");
    fs::create_directories(root / "x.pyc");
    write_file(root / "y.PYC", "");
    fs::create_directories(root / "job/taskresults");
    fs::create_directories(root / "job/cleanresults");
    // Inside job the sorted order is cleanresults, keep.pyo.txt, taskresults, so the one kept file
    // is 1-1 while both result directories are hidden.
    write_file(root / "job/keep.pyo.txt", "");
    write_file(root / ".parsing", "");
    FileHandler handler(root.path());
    EXPECT_EQ(ids_and_paths(run(handler.listdir())),
              (std::vector<std::string>{"0-0 0 .parsing", "0-3 0 job/", "1-1 \"0-3\" job/keep.pyo.txt", "0-4 0 run.log",
                                        "0-6 0 y.PYC"}));
}

TEST(Listdir, RelativeRootTestsThePathAsGiven) {
    ScratchDir root;
    fs::create_directories(root / "__pycache__");
    fs::create_directories(root / "sub/__pycache__");
    // The working directory is changed for the relative root and put back before any check.
    // EXPECT_NO_THROW catches a throw from listdir, so the restore still runs.
    const fs::path saved = fs::current_path();
    fs::current_path(root.path());
    FileHandler handler(".");
    Value listing;
    EXPECT_NO_THROW(listing = run(handler.listdir()));
    fs::current_path(saved);
    // "./__pycache__" is one component: "*/__pycache__" needs two. The nested one is hidden.
    EXPECT_EQ(ids_and_paths(listing), (std::vector<std::string>{"0-0 0 __pycache__/", "0-1 0 sub/"}));
}

// A directory symlink is listed as a directory and followed, so "link" shows the same child as
// "real".
TEST(Listdir, SymlinksAndFailures) {
    ScratchDir root;
    write_file(root / "real/a.txt", "a");
    fs::create_directory_symlink("real", root / "link");
    FileHandler handler(root.path());
    EXPECT_EQ(ids_and_paths(run(handler.listdir())),
              (std::vector<std::string>{"0-0 0 link/", "1-0 \"0-0\" link/a.txt", "0-1 0 real/", "1-0 \"0-1\" real/a.txt"}));

    // Each failure has its own error type: a missing path, a path that is a file, and any path
    // that resolves outside the root, whether by "..", by ".." after a real component, or as an
    // absolute path.
    EXPECT_THROW(run(handler.listdir("missing")), platform::NotFoundError);
    EXPECT_THROW(run(handler.listdir("real/a.txt")), platform::OSError);
    EXPECT_THROW(run(handler.listdir("../")), platform::RefusedPathError);
    EXPECT_THROW(run(handler.listdir("real/../..")), platform::RefusedPathError);
    EXPECT_THROW(run(handler.listdir("/etc")), platform::RefusedPathError);

    // A dangling link makes the whole listing fail rather than being skipped.
    fs::create_symlink("nowhere", root / "dangling");
    EXPECT_THROW(run(handler.listdir()), platform::NotFoundError);
}

// A text log comes back with content_type text/plain, and the true flag gives the same answer for
// it. json and png names answer "Could not read file." with no content_type and no throw, even
// when the png does not exist.
TEST(ReadFile, TypeRuleAndRefusals) {
    ScratchDir root;
    write_file(root / "TaskLog.Task-1", "line 1\nline 2\n");
    write_file(root / "results.json", "{}");
    write_file(root / "report.xml", "<a/>");
    FileHandler handler(root.path());

    Value text = run(handler.read_file("TaskLog.Task-1"));
    EXPECT_EQ(text.dump(), R"({"file_name":"TaskLog.Task-1","file_content":"line 1\nline 2\n","content_type":"text/plain"})");
    EXPECT_EQ(run(handler.read_file("TaskLog.Task-1", true)), text);

    EXPECT_EQ(run(handler.read_file("results.json")).dump(),
              R"({"file_name":"results.json","file_content":"Could not read file."})");
    EXPECT_EQ(run(handler.read_file("missing.png")).dump(),
              R"({"file_name":"missing.png","file_content":"Could not read file."})");
    Value xml = run(handler.read_file("report.xml"));
    EXPECT_EQ(xml.at("file_content"), "<a/>");
    EXPECT_NE(xml.at("content_type").get<std::string>().find("xml"), std::string::npos);

    // A missing text file does throw, unlike the types above. Paths outside the root are refused.
    EXPECT_THROW(run(handler.read_file("missing.txt")), platform::NotFoundError);
    EXPECT_THROW(run(handler.read_file("../outside.txt")), platform::RefusedPathError);
    EXPECT_THROW(run(handler.read_file("/etc/passwd")), platform::RefusedPathError);
}

// Members are built in declaration order, so root_ exists before handler_ takes its path; moving
// handler_ above root_ would hand it an unbuilt directory. text_ is 1000 letters cycling a to z,
// and "four" holds four lines of five bytes each.
class SliceReads : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 1000; ++i) text_ += static_cast<char>('a' + i % 26);
        write_file(root_ / "log", text_);
        write_file(root_ / "four", "aaaa\nbbbb\ncccc\ndddd\n");
        log_ = (root_ / "log").string();
        four_ = (root_ / "four").string();
    }
    ScratchDir root_;
    FileHandler handler_{root_.path()};
    std::string text_, log_, four_;
};

// Each case reads Slice(start, size) and then CharPage(offset, limit) within it; count is the
// slice length and file_content the page. For {200, 300, 280, 50} the page starts at 480 but the
// slice ends at 500, so only 20 letters return. A limit of 0 gives the whole slice at offset 0 but
// nothing at offset 100. Size -1 or 0 reads to the end, and count then reports 1000, not the 800
// left.
TEST_F(SliceReads, ReadBytesArithmetic) {
    struct Case {
        std::int64_t start, size, offset, limit, count;
        std::string content;
    };
    const std::vector<Case> cases = {
        {0, -1, 0, 0, 1000, text_},
        {200, 300, 0, 0, 300, text_.substr(200, 300)},
        {200, 300, 100, 50, 300, text_.substr(300, 50)},
        {200, 300, 280, 50, 300, text_.substr(480, 20)},
        {200, 300, 300, 0, 300, ""},
        {200, 300, 100, 0, 300, ""},
        {200, -1, 0, 0, 1000, text_.substr(200)},
        {200, 0, 0, 0, 1000, text_.substr(200)},
        {2000, 10, 0, 0, 10, ""},
        {0, 300, 10, -1, 300, text_.substr(10)},  // a negative limit reads to the end of the file
    };
    for (const auto& c : cases) {
        Value chunk = run(handler_.read_bytes(log_, Slice(c.start, c.size), CharPage(c.offset, c.limit)));
        EXPECT_EQ(chunk.at("count"), c.count) << c.start << " " << c.size << " " << c.offset << " " << c.limit;
        EXPECT_EQ(chunk.at("file_content"), c.content) << c.start << " " << c.size << " " << c.offset << " " << c.limit;
    }
    // The reply's first key is count, ahead of file_content.
    EXPECT_EQ(run(handler_.read_bytes(log_)).begin().key(), "count");
}

// The file is ten two-byte characters then "tail". A slice of size 10 counts characters, so it
// returns all 20 of their bytes. Start 1 is the second byte of the first character and is refused
// with ValueError.
TEST_F(SliceReads, ReadBytesCountsCharacters) {
    std::string mb;
    for (int i = 0; i < 10; ++i) mb += "\xC3\xA9";
    mb += "tail";
    write_file(root_ / "mb", mb);
    Value chunk = run(handler_.read_bytes((root_ / "mb").string(), Slice(0, 10)));
    EXPECT_EQ(chunk.at("count"), 10);
    EXPECT_EQ(chunk.at("file_content"), mb.substr(0, 20));
    EXPECT_THROW(run(handler_.read_bytes((root_ / "mb").string(), Slice(1, 4))), platform::ValueError);
}

// A missing file fails whether or not a slice is given, while a page at offset 10 of a 10-long
// slice is empty without the file. A negative start is refused.
TEST_F(SliceReads, ReadBytesFailures) {
    const std::string missing = (root_ / "missing").string();
    EXPECT_THROW(run(handler_.read_bytes(missing)), platform::NotFoundError);
    EXPECT_THROW(run(handler_.read_bytes(missing, Slice(0, 10))), platform::NotFoundError);
    // Past the slice: answered without opening the file.
    EXPECT_EQ(run(handler_.read_bytes(missing, Slice(0, 10), CharPage(10, 0))).dump(), R"({"count":10,"file_content":""})");
    EXPECT_THROW(run(handler_.read_bytes(log_, Slice(-5, 10))), platform::ValueError);
}

// Slice(start, size) is in bytes and takes whole lines until their running length first passes
// size. With size 9 the totals are 5, then 10, which passes, so two lines. With size 10 the total
// 10 does not pass, and a third line brings it to 15, so three. LinesPage(offset, limit) then
// picks lines[offset:offset+limit], clamped as list slices are.
TEST_F(SliceReads, ReadLinesArithmetic) {
    using std::nullopt;
    struct Case {
        std::optional<std::int64_t> offset, limit;
        std::int64_t start;
        std::optional<std::int64_t> size;
        std::int64_t count;
        std::string content;
    };
    // Start 5 begins at "bbbb\n": its 5 bytes do not pass size 5, "cccc\n" makes 10, so count is
    // 2. A start of 99 lies past the end and counts 0 lines.
    const std::vector<Case> cases = {
        {nullopt, nullopt, 0, 10, 3, "aaaa\nbbbb\ncccc\n"},
        {nullopt, nullopt, 0, 9, 2, "aaaa\nbbbb\n"},
        {nullopt, nullopt, 0, -1, 4, "aaaa\nbbbb\ncccc\ndddd\n"},
        {nullopt, nullopt, 0, 0, 4, "aaaa\nbbbb\ncccc\ndddd\n"},
        {nullopt, nullopt, 0, nullopt, 4, "aaaa\nbbbb\ncccc\ndddd\n"},
        {nullopt, nullopt, 5, 5, 2, "bbbb\ncccc\n"},
        {1, 1, 0, -1, 4, "bbbb\n"},
        {10, 5, 0, -1, 4, ""},
        {2, 10, 0, -1, 4, "cccc\ndddd\n"},
        {nullopt, nullopt, 99, -1, 0, ""},
        // Negative positions count from the end, as slices do.
        {-2, 1, 0, -1, 4, "cccc\n"},
        {-1, 5, 0, -1, 4, "dddd\n"},
        {-9, 2, 0, -1, 4, ""},          // lines[-9:-7]
        {-9, 10, 0, -1, 4, "aaaa\n"},  // lines[-9:1]
        {1, -1, 0, -1, 4, ""},  // lines[1:0]
        {0, -1, 0, -1, 4, "aaaa\nbbbb\ncccc\n"},  // lines[0:-1]
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Value chunk = run(handler_.read_lines(four_, Slice(c.start, c.size), LinesPage(c.offset, c.limit)));
        EXPECT_EQ(chunk.at("count"), c.count) << "case " << i;
        EXPECT_EQ(chunk.at("file_content"), c.content) << "case " << i;
    }
}

// A lone carriage return does not end a line, and both kinds are kept as written. The final line
// without a newline still counts, making 3.
TEST_F(SliceReads, ReadLinesKeepsCarriageReturnsAndFailsClearly) {
    write_file(root_ / "crlf", "one\r\ntwo\rtwo\nlast");
    Value chunk = run(handler_.read_lines((root_ / "crlf").string()));
    EXPECT_EQ(chunk.at("count"), 3);
    EXPECT_EQ(chunk.at("file_content"), "one\r\ntwo\rtwo\nlast");

    // LinesPage needs both or neither of offset and limit; one alone is a TypeError. An empty path
    // fails as not found.
    EXPECT_THROW(run(handler_.read_lines(four_, Slice(), LinesPage(1, std::nullopt))), platform::TypeError);
    EXPECT_THROW(run(handler_.read_lines(four_, Slice(), LinesPage(std::nullopt, 1))), platform::TypeError);
    EXPECT_THROW(run(handler_.read_lines("")), platform::NotFoundError);
    EXPECT_THROW(run(handler_.read_lines((root_ / "missing").string())), platform::NotFoundError);
}

// Both slice reads refuse an absolute path outside, a ".." step, a path into another directory,
// and a link inside the root whose target lies outside.
TEST_F(SliceReads, SlicePathsMustStayInsideTheRoot) {
    ScratchDir outside;
    write_file(outside / "secret", "secret\n");
    fs::create_symlink(outside / "secret", root_ / "link");
    for (const std::string& path : {std::string("/etc/passwd"), (root_ / "../x").string(), (outside / "secret").string(),
                                    (root_ / "link").string()}) {
        EXPECT_THROW(run(handler_.read_bytes(path)), platform::RefusedPathError) << path;
        EXPECT_THROW(run(handler_.read_lines(path)), platform::RefusedPathError) << path;
    }
}

TEST_F(SliceReads, PagesOfALongSliceAgreeWithTheWholeSliceAndTheFileAsItIsNow) {
    // Lines of varied lengths, more than one stretch of remembered positions.
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; ++i) {
        lines.push_back(std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26) + std::to_string(i) + "\n");
        text += lines.back();
    }
    write_file(root_ / "long", text);
    const std::string path = (root_ / "long").string();
    const std::int64_t start = static_cast<std::int64_t>(lines[3].size() + lines[0].size() + lines[1].size() + lines[2].size());
    const std::int64_t hint = 60000;
    // The slice from line 4 whose running length first passes the hint.
    std::vector<std::string> slice;
    std::int64_t total = 0;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        slice.push_back(lines[i]);
        total += static_cast<std::int64_t>(lines[i].size());
        if (total > hint) break;
    }
    const auto n = static_cast<std::int64_t>(slice.size());
    // expect reads slice[from:to] as a list slice would, adding n to a negative index and clamping
    // both ends to 0..n.
    auto expect = [&](std::int64_t from, std::int64_t to) {
        auto clamp = [n](std::int64_t i) { return std::clamp<std::int64_t>(i < 0 ? i + n : i, 0, n); };
        std::string out;
        for (std::int64_t i = clamp(from); i < clamp(to); ++i) out += slice[static_cast<std::size_t>(i)];
        return out;
    };
    // Pages sit just before, on and after indexes 1024 and 2048, at and past the end, with
    // negative offsets and with a negative limit.
    const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {
        {0, 500}, {1020, 10}, {1023, 2}, {1024, 1}, {2047, 1030}, {n - 3, 500}, {n, 5}, {-10, 4}, {-5000, 3}, {5, -2},
        {3000, 20}, {0, 1},
    };
    // Twice: the first page counts the slice, later ones use what it remembered.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [offset, limit] : pages) {
            Value chunk = run(handler_.read_lines(path, Slice(start, hint), LinesPage(offset, limit)));
            EXPECT_EQ(chunk.at("count"), n) << offset << " " << limit;
            EXPECT_EQ(chunk.at("file_content"), expect(offset, offset + limit)) << round << ": " << offset << " " << limit;
        }
    }
    // Whole-file pages follow the file when it changes.
    EXPECT_EQ(run(handler_.read_lines(path, Slice(0, -1), LinesPage(4999, 5))).at("file_content"), lines[4999]);
    write_file(root_ / "long", text + "one more\n");
    Value grown = run(handler_.read_lines(path, Slice(0, -1), LinesPage(4999, 5)));
    EXPECT_EQ(grown.at("count"), 5001);
    EXPECT_EQ(grown.at("file_content"), lines[4999] + "one more\n");
}

// A new handler starts with nothing remembered. All eight whole-file reads are spawned before the
// loop runs, so their first pages overlap while the file is being counted. Each must still see
// 3000 lines and lines i*350 and i*350+1.
TEST_F(SliceReads, ConcurrentFirstPagesOfASliceAgree) {
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        lines.push_back("line " + std::to_string(i) + "\n");
        text += lines.back();
    }
    write_file(root_ / "many", text);
    const std::string path = (root_ / "many").string();
    FileHandler fresh(root_.path());
    boost::asio::io_context loop;
    std::vector<Value> pages(8);
    for (int i = 0; i < 8; ++i) {
        boost::asio::co_spawn(loop, fresh.read_lines(path, Slice(0, -1), LinesPage(i * 350, 2)), [&pages, i](std::exception_ptr e, Value v) {
            // ASSERT_FALSE here only leaves the lambda. A failed read leaves its page an empty
            // Value, and the at() calls below then fail.
            ASSERT_FALSE(e);
            pages[static_cast<std::size_t>(i)] = std::move(v);
        });
    }
    loop.run();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pages[i].at("count"), 3000);
        EXPECT_EQ(pages[i].at("file_content"), lines[i * 350] + lines[i * 350 + 1]) << i;
    }
}

// Offset plus limit would overflow; the page stops at the slice end instead. Slice(200, 300) with
// offset 10 yields bytes 210 to 500, 290 letters.
TEST_F(SliceReads, PagingThatWouldOverflowStaysInsideTheSlice) {
    const std::int64_t huge = INT64_MAX;
    Value chunk = run(handler_.read_bytes(log_, Slice(200, 300), CharPage(10, huge)));
    EXPECT_EQ(chunk.at("count"), 300);
    EXPECT_EQ(chunk.at("file_content"), text_.substr(210, 290));
    chunk = run(handler_.read_lines(four_, Slice(0, -1), LinesPage(1, huge)));
    EXPECT_EQ(chunk.at("file_content"), "bbbb\ncccc\ndddd\n");
    // Offset -huge plus limit huge is 0, so the page is lines[-huge:0], empty.
    chunk = run(handler_.read_lines(four_, Slice(0, -1), LinesPage(-huge, huge)));
    EXPECT_EQ(chunk.at("file_content"), "");  // lines[-huge:0]
}

TEST_F(SliceReads, ViewerPagesCutGiantLinesAndReplaceBadBytes) {
    // The lines are 6 bytes, 25 x's plus newline, one with a stray byte and a cut-off two-byte
    // sequence, and five two-byte characters with no newline.
    const std::string bad = "short\n" + std::string(25, 'x') + "\n" + "bad\xFF\xE2\x82" "end\n" +
                            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    write_file(root_ / "bad", bad);
    const std::string path = (root_ / "bad").string();
    // The plain reads stay strict.
    EXPECT_THROW(run(handler_.read_lines(path)), platform::ValueError);
    EXPECT_THROW(run(handler_.read_bytes(path)), platform::ValueError);

    // With lenient set, bad bytes are replaced and lines over max_line_bytes are cut. The x line
    // keeps 10 and reports the other 15. In the third line each bad run becomes one three-byte
    // replacement, so "bad", two replacements and "e" fill the 10 bytes, leaving "nd" as the 2
    // more. The last line is exactly 10 bytes and stays whole.
    PageOptions options;
    options.lenient = true;
    options.max_line_bytes = 10;
    Value page = run(handler_.read_line_page(path, Slice(0, -1), LinesPage(), options));
    EXPECT_EQ(page.at("count"), 4);
    EXPECT_EQ(page.at("file_content"), "short\n"
                                       "xxxxxxxxxx [... line cut here: 15 more bytes in the file]\n"
                                       "bad\xEF\xBF\xBD\xEF\xBF\xBD" "e [... line cut here: 2 more bytes in the file]\n"
                                       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(page.at("lines_cut"), 2);
    EXPECT_EQ(page.at("invalid_utf8"), true);
    // A cut never splits a character.
    options.max_line_bytes = 3;
    page = run(handler_.read_line_page(path, Slice(0, -1), LinesPage(3, 1), options));
    EXPECT_EQ(page.at("file_content"), "\xC3\xA9 [... line cut here: 8 more bytes in the file]");
    EXPECT_FALSE(page.contains("invalid_utf8"));
    // A clean page carries neither mark.
    options.max_line_bytes = 10;
    // A clean page dumps only count and file_content.
    page = run(handler_.read_line_page(path, Slice(0, -1), LinesPage(0, 1), options));
    EXPECT_EQ(page.dump(), R"({"count":4,"file_content":"short\n"})");

    // The first two lines are 6 and 26 ASCII bytes, so offset 32 starts at "bad". The 7 characters
    // are b, a, d, the two replacements and "en"; the cut-off sequence counts as one character.
    Value chars = run(handler_.read_byte_page(path, Slice(0, -1), CharPage(32, 7), options));
    EXPECT_EQ(chars.at("file_content"), "bad\xEF\xBF\xBD\xEF\xBF\xBD" "en");
    EXPECT_EQ(chars.at("invalid_utf8"), true);
}

}  // namespace
