/*
 * Tests scan_executions, which walks a section's lines as string views and gathers executions
 * opened by a prefixed "+++" banner and closed by the next prefixed line of the section's host. It
 * also tests the helpers that scan rests on: has_line_prefix, get_time, execution_id, py_strip,
 * py_rstrip and LogExecute::_format_type. Input is built from task_line and nine_lines, wrapped in
 * Lines so each line ends in "\n", and paired with a ScanSection from section(). Results are read
 * back through ExecutionMap's at, find, size, empty and to_json.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/parser/executions/executions.hpp"
#include "tesmar/log/commands/parser/executions/worked_example.hpp"

namespace parser = tesmar::log::commands::parser;
using nlohmann::ordered_json;

namespace {

// The log path goes into each execution's logfile and, with the start line, into execution_id:
// execution_id(kLog, 1) in ExecutionIds equals the first id of WorkedExample, so changing this
// path changes every expected id.
const std::string kLog = "/tmp/tesmar.logviewer.abc/TaskLog.Task-1";

using executions_example::nine_lines;
using executions_example::task_line;

// Raw lines with "\n" appended, and views over them as the scan takes them.
struct Lines {
    // Every "\n" is appended before any view is taken, because appending can move a string's
    // buffer and would leave earlier views dangling. The views point into this object's own
    // strings, so a Lines must outlive the scan of its views, and a copy's views still point into
    // the original.
    explicit Lines(std::vector<std::string> raw) : text(std::move(raw)) {
        for (std::string& l : text) l += "\n";
        for (const std::string& l : text) views.emplace_back(l);
    }
    std::vector<std::string> text;
    std::vector<std::string_view> views;
};

// "harbor" is the host that task_line writes, as LineTests shows. log_start and log_size are only
// copied into each execution's section_log_start and section_log_size; they do not cut a scan over
// views, since ManyExecutionsAndLargePreviews scans far more than 4000 bytes and finds every
// execution.
parser::ScanSection section(std::optional<std::string> host = "harbor", std::string logfile = kLog) {
    parser::ScanSection s;
    s.host = std::move(host);
    s.logfile = std::move(logfile);
    s.section_id = "test_clock";
    s.log_start = 120;
    s.log_size = 4000;
    return s;
}


// A config execution of `body` device lines, closed by a prefixed line.
std::vector<std::string> config_with(int body) {
    // The banner sits at index 0 and the closing line at index body + 1; the three trailing blanks
    // on each body line make the right-strip of the preview visible.
    std::vector<std::string> raw{task_line(1, "10:00:00", "+++ r1: config +++")};
    for (int i = 0; i < body; ++i) raw.push_back("line " + std::to_string(i) + "   ");
    raw.push_back(task_line(2, "10:00:09", "done"));
    return raw;
}

}  // namespace

TEST(ExecutionScan, WorkedExample) {
    const Lines lines(nine_lines());
    const auto found = parser::scan_executions(lines.views, section());
    ASSERT_EQ(found.size(), 2u);
    const parser::LogExecute first = found.at(0);
    const parser::LogExecute second = found.at(1);

    EXPECT_EQ(first.execute_id, "51494f03-dab5-3aba-8f30-a60b974ed06e");
    EXPECT_EQ(second.execute_id, "0185904f-fbe9-39c0-9b3d-4594105f0356");
    EXPECT_EQ(first.start_line, 1);
    EXPECT_EQ(first.end_line, 5);
    EXPECT_EQ(second.start_line, 5);
    EXPECT_EQ(second.end_line, 8);
    EXPECT_EQ(first.start_time, "09:12:41");
    EXPECT_EQ(first.stop_time, "09:12:42");
    EXPECT_EQ(second.start_time, "09:12:42");
    EXPECT_EQ(second.stop_time, "09:12:43");
    EXPECT_EQ(first.device, "edge1");
    EXPECT_EQ(second.device, "edge1");
    EXPECT_EQ(first.execute_type, "execute");
    EXPECT_EQ(second.execute_type, "config");
    EXPECT_EQ(first.title, "show clock");
    EXPECT_EQ(second.title, std::nullopt);
    // An execute with a title keeps no preview; the config, which has no title, keeps its lines as
    // logs.
    EXPECT_EQ(first.logs, std::nullopt);
    EXPECT_EQ(second.logs, lines.text[5] + lines.text[6] + " description lab");
    for (const auto* e : {&first, &second}) {
        EXPECT_EQ(e->parent_id, "test_clock");
        EXPECT_EQ(e->logfile, kLog);
        EXPECT_EQ(e->section_log_start, 120);
        EXPECT_EQ(e->section_log_size, 4000);
    }

    // to_json: key order fixed, absent fields left out, internal fields never shown.
    EXPECT_EQ(first.to_json().dump(),
              R"({"execute_id":"51494f03-dab5-3aba-8f30-a60b974ed06e","title":"show clock","execute_type":"execute",)"
              R"("device":"edge1","start_time":"09:12:41"})");
    // The expected object lists keys in to_json's fixed order; title is left out because it is
    // none, and end_line, logfile and the section fields never appear.
    ordered_json expected = ordered_json::object();
    expected["execute_id"] = "0185904f-fbe9-39c0-9b3d-4594105f0356";
    expected["execute_type"] = "config";
    expected["device"] = "edge1";
    expected["start_time"] = "09:12:42";
    expected["logs"] = lines.text[5] + lines.text[6] + " description lab";
    EXPECT_EQ(second.to_json().dump(), expected.dump());

    // find needs the whole id: an id that differs only in its last digit gives std::nullopt, as an
    // unknown id does.
    EXPECT_EQ(found.find("0185904f-fbe9-39c0-9b3d-4594105f0356")->to_json(), second.to_json());
    EXPECT_EQ(found.find("0185904f-fbe9-39c0-9b3d-4594105f0356")->end_line, 8);
    EXPECT_EQ(found.find("no-such-id"), std::nullopt);
    EXPECT_EQ(found.find("0185904f-fbe9-39c0-9b3d-4594105f0357"), std::nullopt);
    EXPECT_EQ(found.to_json().dump(), ordered_json::array({first.to_json(), second.to_json()}).dump());
    // at past the last index throws platform::KeyError, the error these tests expect in place of a
    // standard exception.
    EXPECT_THROW(found.at(2), platform::KeyError);

    // A second scan gives equal ids and fields in new objects.
    const auto again = parser::scan_executions(lines.views, section());
    // Ids depend only on the logfile and the start line, so a rescan of the same lines reproduces
    // them.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.at(1).to_json(), second.to_json());
    EXPECT_EQ(again.at(1).end_line, second.end_line);
}

TEST(ExecutionScan, PreviewHoldsAtMostTenLines) {
    {  // banner and nine lines: the whole text, trailing white space removed
        const Lines lines(config_with(9));
        const auto found = parser::scan_executions(lines.views, section());
        ASSERT_EQ(found.size(), 1u);
        std::string want;
        for (int i = 0; i < 10; ++i) want += lines.text[i];
        EXPECT_EQ(found.at(0).end_line, 10);
        // The banner and nine body lines are exactly ten lines, so the preview holds them all and
        // only the last line's "   \n" (4 bytes) is stripped.
        EXPECT_EQ(found.at(0).logs, want.substr(0, want.size() - 4));  // "   \n" removed
    }
    {  // banner and ten lines: ten lines, then "(truncate)" on a line of its own
        const Lines lines(config_with(10));
        const auto found = parser::scan_executions(lines.views, section());
        ASSERT_EQ(found.size(), 1u);
        std::string want;
        for (int i = 0; i < 10; ++i) want += lines.text[i];
        EXPECT_EQ(found.at(0).end_line, 11);
        // With eleven lines the preview keeps the first ten, each with its "\n", and appends
        // "(truncate)" with no strip.
        EXPECT_EQ(found.at(0).logs, want + "(truncate)");
    }
    {  // banner alone, closed by the next line
        const Lines lines(config_with(0));
        const auto found = parser::scan_executions(lines.views, section());
        // A banner closed by the very next line gives a preview of the banner alone, its "\n"
        // stripped.
        EXPECT_EQ(found.at(0).logs, lines.text[0].substr(0, lines.text[0].size() - 1));
    }
}

// The first target line fails because of its trailing text, and the second counts once its blanks
// are stripped, so candidate lines are stripped before pattern_ping_ip is tried; the third is
// never reached.
TEST(ExecutionScan, PingTakesTheFirstTargetLine) {
    const Lines with_target({
        task_line(1, "10:00:00", "+++ r1: ping +++"),
        "Protocol [ip]:",
        "Target IP address: 10.1.2.3 extra",
        "  Target IP address: 10.1.2.4  ",
        "Target IP address: 10.1.2.5",
        task_line(2, "10:00:01", "done"),
    });
    auto found = parser::scan_executions(with_target.views, section());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).execute_type, "ping");
    EXPECT_EQ(found.at(0).title, "10.1.2.4");
    // A ping that finds a target takes it as title and keeps no preview; without one it keeps a
    // preview as config does, and to_json leaves the title out.
    EXPECT_EQ(found.at(0).logs, std::nullopt);

    const Lines without({task_line(1, "10:00:00", "+++ r1: ping +++"), "no target", task_line(2, "10:00:01", "done")});
    found = parser::scan_executions(without.views, section());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).title, std::nullopt);
    EXPECT_EQ(found.at(0).logs, without.text[0] + "no target");
    EXPECT_EQ(found.at(0).to_json().dump().find("title"), std::string::npos);
}

TEST(ExecutionScan, OpeningAndClosing) {
    // Back-to-back banners: each closes the one before; the last one, never closed, is dropped.
    const Lines lines({
        task_line(1, "10:00:00", "+++ r1: execute command 'a' +++"),
        "out a",
        task_line(2, "10:00:01", "+++ r2: configure command 'hostname b' +++"),
        task_line(3, "10:00:02", "+++ r3: executing command 'c' +++"),
        "+++ r3: executing command 'not a banner: no prefix' +++",
        "out c",
    });
    // The banners at indexes 0, 2 and 3 give only two executions: 0 to 2 and 2 to 3. The one
    // opened at 3 is never closed and is dropped, and its unprefixed "+++" line is output, not a
    // banner.
    const auto found = parser::scan_executions(lines.views, section());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(0).end_line, 2);
    EXPECT_EQ(found.at(1).start_line, 2);
    EXPECT_EQ(found.at(1).end_line, 3);
    EXPECT_EQ(found.at(0).execute_type, "execute");
    // "configure" is reported as "config", the mapping that FormatType checks.
    EXPECT_EQ(found.at(1).execute_type, "config");
    EXPECT_EQ(found.at(1).title, "hostname b");
    EXPECT_EQ(found.at(1).logs, std::nullopt);  // a titled configure gets no preview

    // Lines without a prefixed "+++" line give nothing.
    const Lines plain({task_line(1, "10:00:00", "hello"), "+++ r1: config +++", task_line(2, "10:00:00", "+++ nothing +++")});
    // An unprefixed banner opens nothing, and a prefixed "+++" line that fits no expression opens
    // nothing either; an empty list of views gives an empty map.
    EXPECT_TRUE(parser::scan_executions(plain.views, section()).empty());
    EXPECT_TRUE(parser::scan_executions({}, section()).empty());
}

TEST(ExecutionScan, HostAndLineShapes) {
    // Another host's lines neither open nor close; with an empty host every line with four
    // separators counts, device output included.
    const Lines lines({
        task_line(1, "10:00:00", "+++ r1: config +++"),
        task_line(2, "10:00:01", "from elsewhere", "dock"),
        "a: b: c: d: e",
        task_line(3, "10:00:02", "done"),
    });
    // With host "harbor" the "dock" line is passed over and index 3 closes. With an empty host,
    // the substring test always holds, so the "dock" line at index 1 closes.
    auto found = parser::scan_executions(lines.views, section());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).end_line, 3);
    found = parser::scan_executions(lines.views, section(""));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).end_line, 1);

    // A CRLF log: the tests see lines without "\r", previews keep it inside.
    const Lines crlf({task_line(1, "10:00:00", "+++ r1: config +++\r"), "x\r", task_line(2, "10:00:01", "done\r")});
    // The "\r" stays on every line, yet the banner still matches and the time is still read; in
    // the preview only the last line's "\r\n" is stripped.
    found = parser::scan_executions(crlf.views, section());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).logs, crlf.text[0] + "x");
    EXPECT_EQ(found.at(0).stop_time, "10:00:01");

    // No "T" in the time piece: start_time is none and to_json writes null.
    const Lines no_time({"1: harbor: 10:00:00: %A-6-B: %[pid=1]: +++ r1: config +++", task_line(2, "10:00:01", "done")});
    // A time piece without "T" leaves start_time as none, which to_json writes as null, unlike
    // title, which it leaves out.
    found = parser::scan_executions(no_time.views, section());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(0).start_time, std::nullopt);
    EXPECT_TRUE(found.at(0).to_json().contains("start_time"));
    EXPECT_TRUE(found.at(0).to_json()["start_time"].is_null());

    // A prefixed line without "]: ": its text from the third character on is tested.
    const Lines no_tags({"1: harbor: 2024-01-01T10:00:00: x: +++ r1: config +++", task_line(2, "10:00:01", "done")});
    EXPECT_TRUE(parser::scan_executions(no_tags.views, section()).empty());

    // A missing section_id gives a null parent_id.
    auto s = section();
    // A null section_id is passed through as a null parent_id on each execution.
    s.section_id = nullptr;
    found = parser::scan_executions(Lines(nine_lines()).views, s);
    EXPECT_TRUE(found.at(0).parent_id.is_null());
}

// A missing host raises platform::TypeError only once a line holding "+++" needs testing, so a
// section with no such line scans to an empty map.
TEST(ExecutionScan, SectionWithoutHost) {
    // Fails only at the first line holding "+++".
    const Lines quiet({task_line(1, "10:00:00", "hello"), "world"});
    EXPECT_TRUE(parser::scan_executions(quiet.views, section(std::nullopt)).empty());
    const Lines lines(nine_lines());
    EXPECT_THROW(parser::scan_executions(lines.views, section(std::nullopt)), platform::TypeError);
}

// has_line_prefix needs the host anywhere in the line and at least four ": " separators, so
// "harbor: a: b: c", with three, fails. get_time reads the third field, between the second and
// third ": ", and returns what lies between its first and second "T": "xTyTz" gives "y", "2024T"
// gives "", and fewer than two separators give none.
TEST(ExecutionScan, LineTests) {
    const std::string l = task_line(17, "07:08:09", "Starting");
    EXPECT_TRUE(parser::has_line_prefix("harbor", l));
    EXPECT_TRUE(parser::has_line_prefix("", "a: b: c: d: e"));
    EXPECT_FALSE(parser::has_line_prefix("", "a: b: c: d"));
    EXPECT_FALSE(parser::has_line_prefix("dock", l));
    EXPECT_TRUE(parser::has_line_prefix("arb", l));  // a substring test, not a field match
    EXPECT_FALSE(parser::has_line_prefix("harbor", "harbor: a: b: c"));

    EXPECT_EQ(parser::get_time(l), "07:08:09");
    EXPECT_EQ(parser::get_time("a: b: xTyTz: d"), "y");
    EXPECT_EQ(parser::get_time("a: b: 2024T"), "");
    EXPECT_EQ(parser::get_time("a: b: c"), std::nullopt);
    EXPECT_EQ(parser::get_time("a: b"), std::nullopt);
    EXPECT_EQ(parser::get_time(""), std::nullopt);
}

// The separators of a line are looked up sixteen bytes at a time: wherever they stand, near
// or across those steps, a line tests and times as the plain search for each ": " finds.
TEST(ExecutionScan, LineTestsWhereverTheSeparatorsStand) {
    // Plain reference versions of both tests, built only on string_view::find, against which the
    // real ones are compared.
    const auto prefixed = [](std::string_view host, std::string_view line) {
        if (line.find(host) == std::string_view::npos) return false;
        int n = 0;
        for (std::size_t p = line.find(": "); p != std::string_view::npos; p = line.find(": ", p + 2))
            if (++n == 4) return true;
        return false;
    };
    const auto time = [](std::string_view line) -> std::optional<std::string> {
        const std::size_t p1 = line.find(": ");
        if (p1 == std::string_view::npos) return std::nullopt;
        const std::size_t p2 = line.find(": ", p1 + 2);
        if (p2 == std::string_view::npos) return std::nullopt;
        std::string_view third = line.substr(p2 + 2);
        third = third.substr(0, third.find(": "));
        const std::size_t t = third.find('T');
        if (t == std::string_view::npos) return std::nullopt;
        const std::string_view after = third.substr(t + 1);
        return std::string(after.substr(0, after.find('T')));
    };
    // The host is followed by 0 to 19 filler bytes and by fields 0 to 19 bytes wide, which moves
    // every ": " across each sixteen-byte step. Field 1 carries the T's and "1T2" that get_time
    // reads, and the extra ":" or the dropped last byte change how the final separator ends.
    for (std::size_t first = 0; first < 20; ++first) {
        for (std::size_t gap = 0; gap < 20; ++gap) {
            for (int count = 2; count <= 5; ++count) {
                std::string l = "harbor" + std::string(first, 'x');
                for (int k = 0; k < count; ++k) l += ": " + std::string(gap, k == 1 ? 'T' : 'y') + (k == 1 ? "1T2" : ":");
                for (const std::string& line : {l, l + ":", l.substr(0, l.size() - 1)}) {
                    EXPECT_EQ(parser::has_line_prefix("harbor", line), prefixed("harbor", line)) << line;
                    EXPECT_EQ(parser::get_time(line), time(line)) << line;
                }
            }
        }
    }
}

TEST(ExecutionScan, ExecutionIds) {
    EXPECT_EQ(parser::execution_id(kLog, 1), "51494f03-dab5-3aba-8f30-a60b974ed06e");
    EXPECT_EQ(parser::execution_id(kLog, 12), "255ba935-9cca-3e65-808c-758d3851b157");
    EXPECT_EQ(parser::execution_id("", 0), "66533a7d-66bb-3586-8959-592be1b228e1");
    EXPECT_EQ(parser::execution_id("", 12), "b1d5ad34-372d-3c01-a2b0-6ba5801933aa");
    EXPECT_EQ(parser::execution_id("/tmp/a/caf\xc3\xa9.log", 3), "809a1477-add7-3f34-a93f-f1f321e2abcc");
}

// The expected values give py_strip and py_rstrip the reach of Python's strip: ASCII blanks, the
// control separators 0x1c to 0x1f and the multi-byte spaces shown are removed. Other multi-byte
// characters and stray bytes that are not valid UTF-8 stay.
TEST(ExecutionScan, PythonStrip) {
    struct Case {
        std::string in, strip, rstrip;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b", "  a b"},
        {"\r\n", "", ""},
        {"", "", ""},
        {"\x1c" "a" "\x1f", "a", "\x1c" "a"},
        {"\xc2\xa0" "a" "\xe2\x80\xa8\xe3\x80\x80", "a", "\xc2\xa0" "a"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},                        // e acute is no space
        {"a\xe2\x80\x8b", "a\xe2\x80\x8b", "a\xe2\x80\x8b"},         // nor is the zero-width space
        {"\x80 a \xff", "\x80 a \xff", "\x80 a \xff"},               // stray bytes stay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parser::py_strip(c.in), c.strip) << c.in;
        EXPECT_EQ(parser::py_rstrip(c.in), c.rstrip) << c.in;
    }
}

// _format_type changes "executing" to "execute" and "configure" to "config", leaves other values
// as they are and leaves an absent type absent.
TEST(ExecutionScan, FormatType) {
    parser::LogExecute e;
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"executing", "execute"}, {"execute", "execute"}, {"configure", "config"}, {"ping", "ping"}}) {
        e.execute_type = in;
        e._format_type();
        EXPECT_EQ(e.execute_type, out);
    }
    e.execute_type.reset();
    e._format_type();
    EXPECT_EQ(e.execute_type, std::nullopt);
}

// Every thousandth execution is a config followed by twelve lines of 300,000 bytes; the others are
// titled executes, so they keep no preview.
TEST(ExecutionScan, ManyExecutionsAndLargePreviews) {
    // More executions than one storage chunk holds, and previews larger than one text block.
    std::vector<std::string> raw;
    const std::string wide(300 * 1000, 'w');
    for (int i = 0; i < 5000; ++i) {
        raw.push_back(task_line(i, "10:00:00", i % 1000 == 0 ? "+++ big: config +++" : "+++ r" + std::to_string(i) + ": execute command 'c' +++"));
        if (i % 1000 == 0)
            for (int k = 0; k < 12; ++k) raw.push_back(wide);
    }
    raw.push_back(task_line(5000, "10:00:01", "done"));
    const Lines lines(raw);
    const auto found = parser::scan_executions(lines.views, section());
    ASSERT_EQ(found.size(), 5000u);
    EXPECT_EQ(found.at(4096).device, "r4096");
    // The last execution closes on the final "done" line, so its end_line is that line's index.
    EXPECT_EQ(found.at(4999).end_line, static_cast<std::int64_t>(raw.size() - 1));
    const auto big = found.find(parser::execution_id(kLog, found.at(4000).start_line));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->device, "big");
    std::string want;
    for (std::size_t k = 0; k < 10; ++k) want += lines.text[static_cast<std::size_t>(big->start_line) + k];
    // A preview from the line scan keeps ten full lines with no byte bound, here about three
    // million bytes, before "(truncate)".
    EXPECT_EQ(big->logs, want + "(truncate)");
    EXPECT_EQ(found.at(4001).title, "c");
    EXPECT_EQ(found.to_json().size(), 5000u);
}
