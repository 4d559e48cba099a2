/*
 * Checks TaskLogHandler, which writes task-log lines to a file, or to the null device when it has
 * no file. It covers the defaults, appending and flushing per record, and how paths resolve at
 * construction and in changeFile. It also covers what history records, reopening after close,
 * failures when a file cannot be opened, appending another log's bytes with concatenateLog, and
 * the encoding and colour settings. log_to makes a record on the norvane logger and hands it to
 * the handler.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/errors/errors.hpp"
#include "platform/proc/proc.hpp"
#include "test_util.hpp"

using namespace norvane_test;
namespace io = platform::io;

namespace {

std::string cwd() { return fs::current_path().string(); }

void log_to(nv::TaskLogHandler& h, const std::string& msg, int level = lg::INFO) {
    auto r = make_record("tesmar.log.norvane", level, msg);
    h.handle(*r);
}

// An absent name and an empty name behave the same. logfile and the single history entry both
// become "", logdir is the working directory, the name is "TaskLog-", and output goes to
// /dev/null.
TEST(TaskLogHandler, WithoutFileWritesTheNullDevice) {
    for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        nv::TaskLogHandler h(none);
        EXPECT_EQ(h.logfile, "");
        EXPECT_EQ(h.logdir, cwd());
        EXPECT_EQ(h.name(), "TaskLog-");
        ASSERT_EQ(h.history.size(), 1u);
        EXPECT_EQ(h.history[0], std::optional<std::string>(""));
        EXPECT_EQ(h.stream()->name(), "/dev/null");
        EXPECT_EQ(h.mode, "a");
        EXPECT_EQ(h.encoding, std::nullopt);
        EXPECT_EQ(std::get<bool>(h.coloured()), false);
        EXPECT_NE(dynamic_cast<nv::TaskLogFormatter*>(h.formatter().get()), nullptr);
        EXPECT_EQ(dynamic_cast<nv::ColouredTaskLogFormatter*>(h.formatter().get()), nullptr);
        EXPECT_EQ(h.forked_log_pattern, "{parent}:pid-{pid}");
        EXPECT_EQ(h._on_fork_logfile, std::nullopt);
        EXPECT_FALSE(h._consolidate_forked_logs);
        log_to(h, "into the void");
    }
}

// The file already holds one line, so mode "a" keeps it. Its count of two lines right after the
// first record shows each record is on disk before the next is made. The hostname follows the
// first ": ". A multi-line ERROR record prints its severity, 3, and a part tag on each line.
TEST(TaskLogHandler, WritesTaskLogLinesAndAppendsByDefault) {
    TempDir d;
    const std::string p = d.file("task.log");
    write_file(p, "earlier\n");
    nv::TaskLogHandler h(p);
    EXPECT_EQ(h.logfile, p);
    EXPECT_EQ(h.logdir, d.path.string());
    EXPECT_EQ(h.name(), "TaskLog-" + p);
    log_to(h, "one");
    EXPECT_EQ(split_lines(slurp(p)).size(), 2u) << "each record reaches the file before the next one";
    // A single trailing break does not split the record, so its line feed plus the line terminator
    // leaves an empty line after "abc".
    log_to(h, "abc\n");
    log_to(h, "x\ny", lg::ERROR);
    const auto lines = split_lines(slurp(p));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "earlier");
    const std::string host = platform::proc::hostname();
    EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2, host.size()), host);
    EXPECT_EQ(message_of(lines[1]), "one");
    EXPECT_EQ(message_of(lines[2]), "abc");
    EXPECT_EQ(lines[3], "") << "a message ending in a line feed leaves an empty line";
    EXPECT_NE(lines[4].find("%LOG-3-ERROR: %[part="), std::string::npos);
    EXPECT_EQ(message_of(lines[5]), "y");
}

// At construction, "~" expands through HOME and the path is made absolute and normalised. In
// changeFile, relative names are joined to logdir without normalising and without home expansion.
// For an absolute name, logfile is normalised but logdir keeps the raw parent text. A null name
// goes back to /dev/null and leaves logdir alone. history holds the first name resolved, and every
// later name exactly as passed.
TEST(TaskLogHandler, PathRules) {
    TempDir d;
    fs::create_directories(d.path / "run");
    {
        const testsupport::EnvVar home("HOME", d.path.string());
        nv::TaskLogHandler h(std::string("~/run/a.log"));
        EXPECT_EQ(h.logfile, (d.path / "run/a.log").string());
        EXPECT_EQ(h.logdir, (d.path / "run").string());
        h.changeFile(std::string("b.log"));
        EXPECT_EQ(h.logfile, (d.path / "run/b.log").string());
        log_to(h, "in b");
        EXPECT_TRUE(fs::exists(d.path / "run/b.log"));
        h.close();
    }

    const fs::path saved_cwd = fs::current_path();
    // The working directory becomes the temporary directory, so the relative name below resolves
    // inside it.
    fs::current_path(d.path);
    {
        nv::TaskLogHandler h(std::string("run/./rel.log"));
        EXPECT_EQ(h.logfile, (d.path / "run/rel.log").string());
        EXPECT_EQ(h.logdir, (d.path / "run").string());
        // A real directory named "~" lets the unexpanded tilde path open.
        fs::create_directories(d.path / "y" / "~");
        fs::create_directories(d.path / "x");
        const std::string abs_in = d.path.string() + "/x/../y/c.log";
        h.changeFile(abs_in);
        EXPECT_EQ(h.logfile, (d.path / "y/c.log").string());
        EXPECT_EQ(h.logdir, d.path.string() + "/x/../y");
        EXPECT_EQ(h.name(), "TaskLog-" + (d.path / "y/c.log").string());
        h.changeFile(std::string("../c2.log"));
        EXPECT_EQ(h.logfile, d.path.string() + "/x/../y/../c2.log") << "relative names are joined, not normalised";
        h.changeFile(std::string("~/tilde.log"));
        EXPECT_EQ(h.logfile, d.path.string() + "/x/../y/~/tilde.log") << "no home expansion after construction";
        h.changeFile(std::nullopt);
        EXPECT_EQ(h.logfile, "");
        EXPECT_EQ(h.name(), "TaskLog-");
        EXPECT_EQ(h.logdir, d.path.string() + "/x/../y");
        EXPECT_EQ(h.stream()->name(), "/dev/null");
        const std::vector<std::optional<std::string>> expected = {(d.path / "run/rel.log").string(), abs_in,
                                                                  std::string("../c2.log"), std::string("~/tilde.log"),
                                                                  std::nullopt};
        EXPECT_EQ(h.history, expected);
        h.close();
    }
    fs::current_path(saved_cwd);
}

// After close the stream is null, and a second close does nothing. Logging while closed prints a
// "--- Logging error ---" report to standard error instead of throwing. changeFile opens a fresh
// stream, and mode "a" appends when an earlier file is reused.
TEST(TaskLogHandler, CloseThenChangeFileReopens) {
    TempDir d;
    nv::TaskLogHandler h(d.file("a.log"));
    log_to(h, "before");
    h.close();
    EXPECT_EQ(h.stream(), nullptr);
    EXPECT_NO_THROW(h.close());
    auto err = std::make_shared<io::StringStream>();
    io::set_stderr(err);
    log_to(h, "while closed");
    io::set_stderr(nullptr);
    EXPECT_NE(err->str().find("--- Logging error ---"), std::string::npos);
    h.changeFile(d.file("b.log"));
    EXPECT_EQ(h.name(), "TaskLog-" + d.file("b.log"));
    log_to(h, "after");
    EXPECT_EQ(message_of(split_lines(slurp(d.file("a.log")))[0]), "before");
    EXPECT_EQ(split_lines(slurp(d.file("a.log"))).size(), 1u);
    EXPECT_EQ(message_of(split_lines(slurp(d.file("b.log")))[0]), "after");
    // Mode "a": going back to a file written earlier appends.
    h.changeFile(d.file("a.log"));
    log_to(h, "again");
    EXPECT_EQ(split_lines(slurp(d.file("a.log"))).size(), 2u);
}

// A file that cannot be opened throws OSError, both at construction and in changeFile. After a
// failed switch, logfile already holds the new path, but the name stays on the old file. Records
// made in between fail with a closed-file report on standard error. Switching back to the old file
// resumes appending.
TEST(TaskLogHandler, UnwritableFilesFailClearly) {
    EXPECT_THROW(nv::TaskLogHandler(std::string("/nonexistent-dir/task.log")), platform::OSError);
    TempDir d;
    nv::TaskLogHandler h(d.file("ok.log"));
    log_to(h, "kept");
    try {
        h.changeFile(std::string("/nonexistent-dir/next.log"));
        FAIL();
    } catch (const platform::OSError& e) {
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent-dir/next.log'");
    }
    EXPECT_EQ(h.logfile, "/nonexistent-dir/next.log");
    EXPECT_EQ(h.name(), "TaskLog-" + d.file("ok.log")) << "the name stays until a switch succeeds";
    auto err = std::make_shared<io::StringStream>();
    io::set_stderr(err);
    log_to(h, "lost while the switch failed");
    io::set_stderr(nullptr);
    EXPECT_NE(err->str().find("I/O operation on closed file."), std::string::npos) << err->str();
    h.changeFile(d.file("ok.log"));
    log_to(h, "recovered");
    const auto lines = split_lines(slurp(d.file("ok.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "kept");
    EXPECT_EQ(message_of(lines[1]), "recovered");
}

// concatenateLog copies the other file's bytes unchanged and deletes it by default, and false
// keeps it. The copied text is flushed at once, so a child forked afterwards does not write it a
// second time. A missing source throws OSError and leaves the target as it was. A handler with no
// file still deletes the source. A closed handler throws ValueError and keeps the source.
TEST(TaskLogHandler, ConcatenateLogAppendsBytesUnchangedAndLeavesNothingBuffered) {
    TempDir d;
    nv::TaskLogHandler h(d.file("main.log"));
    log_to(h, "first");
    // Not UTF-8: latin-1 bytes and a stray continuation byte must arrive as they are.
    const std::string foreign = "caf\xe9 \x85 r\xe9sum\xe9\n";
    write_file(d.file("other.log"), foreign);
    h.concatenateLog(d.file("other.log"));
    EXPECT_FALSE(fs::exists(d.file("other.log")));
    std::string text = slurp(d.file("main.log"));
    EXPECT_EQ(text.substr(text.size() - foreign.size()), foreign) << "on disk without another record";

    // A child forked now must not write the appended text a second time.
    const pid_t child = platform::proc::fork([&] {
        log_to(h, "from child");
        return 0;
    });
    EXPECT_EQ(platform::proc::wait_child(child), 0);
    log_to(h, "last");
    text = slurp(d.file("main.log"));
    // The first and last match being at the same place means the copied text appears once.
    EXPECT_EQ(text.find(foreign), text.rfind(foreign));
    const auto lines = split_lines(text);
    // The four lines are the first record, the copied line, the child's record and the last
    // record.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(message_of(lines[2]), "from child");
    EXPECT_EQ(message_of(lines[3]), "last");

    write_file(d.file("keep.log"), "kept text\n");
    h.concatenateLog(d.file("keep.log"), false);
    EXPECT_TRUE(fs::exists(d.file("keep.log")));
    EXPECT_EQ(split_lines(slurp(d.file("main.log"))).back(), "kept text");

    const std::string before = slurp(d.file("main.log"));
    EXPECT_THROW(h.concatenateLog(d.file("missing.log")), platform::OSError);
    EXPECT_EQ(slurp(d.file("main.log")), before);

    nv::TaskLogHandler null_handler(std::nullopt);
    write_file(d.file("gone.log"), "discarded\n");
    null_handler.concatenateLog(d.file("gone.log"));
    EXPECT_FALSE(fs::exists(d.file("gone.log")));

    h.close();
    write_file(d.file("late.log"), "late\n");
    EXPECT_THROW(h.concatenateLog(d.file("late.log")), platform::ValueError);
    EXPECT_TRUE(fs::exists(d.file("late.log")));
}

// Mode "w" with latin-1: the two UTF-8 bytes of "é" are written as one byte, so the last five
// bytes are "caf", that byte and the line feed.
TEST(TaskLogHandler, EncodingAppliesToRecordsOnly) {
    TempDir d;
    nv::TaskLogHandler h(d.file("latin.log"), "w", std::string("latin-1"));
    log_to(h, "caf\xc3\xa9");
    EXPECT_EQ(slurp(d.file("latin.log")).substr(slurp(d.file("latin.log")).size() - 5), "caf\xe9\n");
}

// The colour value stays an integer as given, and being non-zero it selects the coloured task-log
// formatter. Every set_coloured call builds a new formatter, and an empty value gives the plain
// one.
TEST(TaskLogHandler, ColouredSetterKeepsTheValueAsGiven) {
    nv::TaskLogHandler h(std::nullopt, "a", std::nullopt, std::int64_t{1});
    EXPECT_EQ(std::get<std::int64_t>(h.coloured()), 1);
    EXPECT_NE(dynamic_cast<nv::ColouredTaskLogFormatter*>(h.formatter().get()), nullptr);
    auto before = h.formatter();
    h.set_coloured(true);
    EXPECT_NE(h.formatter(), before);
    h.set_coloured(std::monostate{});
    EXPECT_EQ(dynamic_cast<nv::ColouredTaskLogFormatter*>(h.formatter().get()), nullptr);
}

}  // namespace
