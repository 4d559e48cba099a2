// The file scan skips lines in bulk; it must find exactly what the line-by-line scan over
// read_lines finds, and fail the same way on text that is not UTF-8.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "platform/text/slice.hpp"
#include "support/files.hpp"
#include "support/temp.hpp"
#include "tesmar/log/commands/parser/executions/executions.hpp"

namespace fs = std::filesystem;
namespace parser = tesmar::log::commands::parser;

namespace {

struct TempFile {
    testsupport::TempDir dir{"scan-file"};
    fs::path path = dir.path / "scan.log";
};

std::string prefixed(int seq, const std::string& message) {
    return std::to_string(seq) + ": harbor: 2024-03-05T10:00:" + std::to_string(10 + seq % 50) +
           ": %SCRIPT-6-INFO: %[pid=1][pname=Task-1]: " + message + "\n";
}

// A log mixing every shape the scan tells apart: banners of each kind, outputs shorter and
// longer than the preview, pings with and without a target line, the host name and "+++" in
// output lines, blank and multi-byte lines.
std::string mixed_log(unsigned seed, int groups) {
    std::mt19937 rng(seed);
    std::string out;
    int seq = 1;
    for (int g = 0; g < groups; ++g) {
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) out += prefixed(seq++, "step caf\xc3\xa9 " + std::to_string(rng() % 100));
        switch (rng() % 5) {
            case 0: out += prefixed(seq++, "+++ edge1: executing command 'show clock' +++"); break;
            case 1: out += prefixed(seq++, "+++ core2: config +++"); break;
            case 2: out += prefixed(seq++, "+++ edge3: ping +++"); break;
            case 3: out += "  +++ not prefixed +++\n"; break;
            default: out += prefixed(seq++, "+++ almost a banner"); break;
        }
        for (int i = static_cast<int>(rng() % 15); i > 0; --i) {
            switch (rng() % 6) {
                case 0: out += "Target IP address: 10.0.0." + std::to_string(rng() % 250) + "\n"; break;
                case 1: out += "harbor said \xe2\x86\x92 up\n"; break;
                case 2: out += "\n"; break;
                case 3: out += "x: y: z: harbor: w +++\n"; break;
                default: out += " line " + std::to_string(i) + "  \r\n"; break;
            }
        }
    }
    out += prefixed(seq, "end");
    return out;
}

parser::ScanSection section_of(const fs::path& path, std::int64_t start, std::int64_t size) {
    parser::ScanSection s;
    s.host = "harbor";
    s.logfile = path.string();
    s.section_id = "s";
    s.log_start = start;
    s.log_size = size;
    return s;
}

// The reference: the same scan fed one line at a time from read_lines.
std::string by_lines(const fs::path& path, const parser::ScanSection& s) {
    const std::vector<std::string> lines = platform::text::read_lines(path, s.log_start, s.log_size);
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    return parser::scan_executions(views, s).to_json().dump();
}

std::string by_file(const fs::path& path, const parser::ScanSection& s) {
    return parser::scan_log_file(path, s).to_json().dump();
}

}  // namespace

TEST(ExecutionFileScan, FindsWhatTheLineScanFinds) {
    TempFile f;
    const std::string log = mixed_log(7, 400);
    testsupport::write_file(f.path, log);
    const std::int64_t len = static_cast<std::int64_t>(log.size());
    // Whole file, starts at line boundaries, size hints ending anywhere, a last line without "\n".
    for (std::int64_t start : {std::int64_t{0}, static_cast<std::int64_t>(log.find('\n', 5000) + 1)}) {
        for (std::int64_t size : {std::int64_t{0}, std::int64_t{1}, std::int64_t{137}, std::int64_t{4000}, len / 2, len * 2}) {
            const parser::ScanSection s = section_of(f.path, start, size);
            EXPECT_EQ(by_file(f.path, s), by_lines(f.path, s)) << start << " " << size;
        }
    }
    testsupport::write_file(f.path, log + "+++ tail without end");
    const parser::ScanSection s = section_of(f.path, 0, 0);
    EXPECT_EQ(by_file(f.path, s), by_lines(f.path, s));
    EXPECT_FALSE(parser::scan_log_file(f.path, s).empty());
}

TEST(ExecutionFileScan, LinesAcrossReadBlocks) {
    // More than one read block, with a line far longer than a block in the middle.
    TempFile f;
    std::string log = mixed_log(11, 30000);
    const std::size_t mid = log.find('\n', log.size() / 2) + 1;
    log.insert(mid, prefixed(1, "+++ edge9: config +++") + std::string(9 << 20, 'a') + "\n");
    testsupport::write_file(f.path, log);
    const parser::ScanSection s = section_of(f.path, 0, 0);
    EXPECT_EQ(by_file(f.path, s), by_lines(f.path, s));
}

TEST(ExecutionFileScan, DecodingFaultsAsTheLineReadReportsThem) {
    TempFile f;
    const std::string good = prefixed(1, "+++ r1: config +++") + "caf\xc3\xa9\n";
    struct Case {
        std::string text;
        std::int64_t size;
    };
    const std::vector<Case> cases = {
        {good + "bad \xff byte\n" + good, 0},   // invalid start byte
        {good + "cut \xe2\x82\nx\n", 0},        // sequence cut by the line end
        {good + "end \xe2\x82", 0},             // sequence cut by the end of the file
        {good + "late \xff\n", static_cast<std::int64_t>(good.size()) - 3},  // past the hint: no fault
        {good + "same line \xff\n", static_cast<std::int64_t>(good.size()) - 1},
    };
    for (const Case& c : cases) {
        testsupport::write_file(f.path, c.text);
        const parser::ScanSection s = section_of(f.path, 0, c.size);
        std::string expected, got;
        try {
            expected = by_lines(f.path, s);
        } catch (const platform::ValueError& e) {
            expected = std::string("error: ") + e.what();
        }
        try {
            got = by_file(f.path, s);
        } catch (const platform::ValueError& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, expected) << c.text;
    }
}

// Lines longer than the scan holds are examined piece by piece: as a closing line they count
// exactly as in the line scan (separators stripped away with trailing blanks included), a line
// longer than a read piece but not long is read whole, a long one opens no execution, and a
// preview holds a bounded number of bytes.
TEST(ExecutionFileScan, LongLinesAreExaminedInPieces) {
    TempFile f;
    const std::size_t piece = platform::text::SLICE_PIECE_BYTES;
    const std::string long_x(parser::LONG_LINE_BYTES + piece + 7, 'x');
    auto scan = [&](const std::string& log) {
        testsupport::write_file(f.path, log);
        const parser::ScanSection s = section_of(f.path, 0, -1);
        return std::make_pair(by_file(f.path, s), by_lines(f.path, s));
    };
    // Exactly as the line scan: a long prefixed line closes (its time from its start), a long
    // line whose fourth separator is stripped away with its trailing blanks does not, and a
    // banner longer than a piece but not long opens.
    const std::string same[] = {
        prefixed(1, "+++ edge1: executing command 'show clock' +++") + "out\n" + prefixed(2, long_x) + prefixed(3, "end"),
        prefixed(1, "+++ edge1: executing command 'show clock' +++") + "1: harbor: 2024-03-05T10:00:12: " + long_x +
            ": \t \n" + prefixed(3, "end"),
        prefixed(1, "+++ edge1: executing command '" + std::string(2 * piece, 'c') + "' +++") + prefixed(2, "end"),
        " \t" + prefixed(1, "+++ core2: config +++") + " " + prefixed(2, long_x + " +++"),
        prefixed(1, "+++ core2: config +++") + long_x + "\n" + prefixed(2, "end"),  // previewed whole
    };
    for (const std::string& log : same) {
        const auto [file, lines] = scan(log);
        EXPECT_TRUE(file == lines) << file.substr(0, 300) << "\n" << lines.substr(0, 300);
        EXPECT_NE(file, "[]");
    }
    // A long banner opens nothing.
    EXPECT_EQ(scan(prefixed(1, "+++ edge1: executing command '" + long_x + "' +++") + "out\n" + prefixed(2, "end")).first,
              "[]");
    // A preview holds at most PREVIEW_BYTES bytes of its lines.
    const std::string banner = prefixed(1, "+++ core2: config +++");
    const std::string longer(parser::PREVIEW_BYTES + 5, 'y');
    testsupport::write_file(f.path, banner + longer + "\n" + prefixed(2, "end"));
    const parser::ExecutionMap found = parser::scan_log_file(f.path, section_of(f.path, 0, -1));
    ASSERT_EQ(found.size(), 1u);
    const parser::LogExecute e = found.at(0);
    EXPECT_EQ(e.end_line, 2);
    EXPECT_EQ(e.stop_time, "10:00:12");
    ASSERT_TRUE(e.logs.has_value());
    EXPECT_EQ(e.logs->size(), parser::PREVIEW_BYTES);
    EXPECT_TRUE(*e.logs == (banner + longer).substr(0, parser::PREVIEW_BYTES));
}
