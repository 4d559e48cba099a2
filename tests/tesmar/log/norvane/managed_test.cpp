/*
 * Checks the process-wide mapping of managed log handlers and the closeManagedHandlers call that
 * shuts them down. The mapping starts with a task-log handler and a screen handler, and every
 * record any logger makes is a NorvaneLogRecord. Recording stands in for a file handler: its close
 * appends its label to a shared vector and can throw, so a test can read which handlers were
 * closed and in what order. KeepManaged snapshots the mapping and writes it back on destruction,
 * so a test that edits the mapping leaves it as it was for later tests. The exit test forks a
 * child and reads a pipe to count close calls made at exit.
 */
#include <gtest/gtest.h>

#include "platform/proc/proc.hpp"
#include "test_util.hpp"

using namespace norvane_test;
namespace io = platform::io;
namespace proc = platform::proc;

namespace {

// Thrown by a close that fails with something other than a standard exception.
struct NotAStandardException {};

// A handler that notes its close and can fail it.
struct Recording : lg::StreamHandler {
    // Chooses what close does after noting the label: return, throw a std::runtime_error, or throw
    // a type outside the standard hierarchy.
    enum class Fail { no, standard, other };
    // true maps to Fail::standard and false to Fail::no.
    Recording(std::shared_ptr<io::Stream> s, std::vector<std::string>& log, std::string label, bool fail = false)
        : Recording(std::move(s), log, std::move(label), fail ? Fail::standard : Fail::no) {}
    Recording(std::shared_ptr<io::Stream> s, std::vector<std::string>& log, std::string label, Fail fail)
        : lg::StreamHandler(std::move(s)), log_(log), label_(std::move(label)), fail_(fail) {}
    // The label is pushed before any throw, so a failing close still shows up in the log; the base
    // close is not called.
    void close() override {
        log_.push_back(label_);
        if (fail_ == Fail::standard) throw std::runtime_error("close failed");
        if (fail_ == Fail::other) throw NotAStandardException{};
    }
    // Held by reference, so the vector must outlive every close call made on this handler.
    std::vector<std::string>& log_;
    std::string label_;
    Fail fail_;
};

// Restores the managed handlers after a test changed the mapping.
struct KeepManaged {
    // Taken when the guard is built; the destructor assigns it back, undoing added keys, replaced
    // handlers and clear().
    nv::ManagedHandlers saved = nv::managed_handlers();
    ~KeepManaged() { nv::managed_handlers() = saved; }
};

TEST(ManagedHandlers, BuiltAtLoadInOrderAndAttachedNowhere) {
    auto& m = nv::managed_handlers();
    // The keys come back in the order the handlers were added: the task log first.
    ASSERT_EQ(m.keys(), (std::vector<std::string>{"tasklog", "screen"}));
    auto tasklog = std::dynamic_pointer_cast<nv::TaskLogHandler>(m.attr("tasklog"));
    auto screen = std::dynamic_pointer_cast<nv::ScreenHandler>(m.at("screen"));
    ASSERT_TRUE(tasklog && screen);
    // attr and at reach the same handler object.
    EXPECT_EQ(m.attr("tasklog"), m.at("tasklog"));
    EXPECT_EQ(tasklog->logfile, "");
    EXPECT_EQ(tasklog->mode, "a");
    // The task log gets the plain task-log formatter, not the coloured one, while the screen gets
    // the coloured screen formatter.
    EXPECT_NE(dynamic_cast<nv::TaskLogFormatter*>(tasklog->formatter().get()), nullptr);
    EXPECT_EQ(dynamic_cast<nv::ColouredTaskLogFormatter*>(tasklog->formatter().get()), nullptr);
    EXPECT_NE(dynamic_cast<nv::ColouredScreenFormatter*>(screen->formatter().get()), nullptr);
    EXPECT_EQ(screen->stream(), io::current_stdout());
    // Neither the root logger nor the norvane logger has a handler attached, and only the root
    // logger has a level set.
    EXPECT_TRUE(lg::getLogger("").handlers().empty());
    EXPECT_EQ(lg::getLogger("").level(), lg::WARNING);
    EXPECT_TRUE(lg::getLogger("tesmar.log.norvane").handlers().empty());
    EXPECT_EQ(lg::getLogger("tesmar.log.norvane").level(), lg::NOTSET);
}

// The logger has nothing to do with norvane, yet its record is a NorvaneLogRecord, so the record
// type is in force for every logger from the start.
TEST(ManagedHandlers, EveryRecordIsANorvaneRecordFromTheStart) {
    struct Check : lg::Handler {
        bool norvane = false;
        void emit(lg::LogRecord& r) override { norvane = dynamic_cast<nv::NorvaneLogRecord*>(&r) != nullptr; }
    };
    auto check = std::make_shared<Check>();
    Attach a("some.other.library", check);
    lg::getLogger("some.other.library").info("x");
    EXPECT_TRUE(check->norvane);
}

TEST(ManagedHandlers, TaskLogBeforeChangeFileWritesTheNullDevice) {
    auto tasklog = std::dynamic_pointer_cast<nv::TaskLogHandler>(nv::managed_handlers().attr("tasklog"));
    EXPECT_EQ(tasklog->stream()->name(), "/dev/null");
    auto out = std::make_shared<io::StringStream>();
    // Output that went to standard output would land here; set_stdout(nullptr) brings back the
    // original.
    io::set_stdout(out);
    auto r = make_record("tesmar.log.norvane", lg::INFO, "nowhere");
    tasklog->handle(*r);
    io::set_stdout(nullptr);
    EXPECT_EQ(out->str(), "");
}

// Handlers on a file stream are closed, while handlers on the current standard output or error are
// skipped. A close that throws, of either kind, is swallowed, and closing goes on with the next
// handler.
TEST(CloseManagedHandlers, ClosesAllButThoseOnStandardOutputOrError) {
    KeepManaged keep;
    TempDir d;
    std::vector<std::string> closed;
    auto& m = nv::managed_handlers();
    auto tasklog = std::make_shared<nv::TaskLogHandler>(d.file("t.log"));
    m["tasklog"] = tasklog;
    m["file_screen"] = std::make_shared<nv::ScreenHandler>(io::FileStream::open(d.file("s.log")));
    // Its stream is the current standard error, so it must not appear among the closed labels.
    m["on_stderr"] = std::make_shared<Recording>(io::current_stderr(), closed, "on_stderr");
    m["failing"] = std::make_shared<Recording>(io::FileStream::open(d.file("f.log")), closed, "failing", true);
    m["odd_failure"] = std::make_shared<Recording>(io::FileStream::open(d.file("o.log")), closed, "odd_failure",
                                                   Recording::Fail::other);
    m["added"] = std::make_shared<Recording>(io::FileStream::open(d.file("a.log")), closed, "added");
    EXPECT_NO_THROW(nv::closeManagedHandlers());
    // Closing a TaskLogHandler leaves it with a null stream.
    EXPECT_EQ(tasklog->stream(), nullptr);
    // "added" comes after both failing handlers, so neither throw stopped the loop.
    EXPECT_EQ(closed, (std::vector<std::string>{"failing", "odd_failure", "added"}));
    auto screen = std::dynamic_pointer_cast<nv::ScreenHandler>(m.at("screen"));
    EXPECT_EQ(screen->stream(), io::current_stdout());
}

// Standard output is swapped before the call. The handler on the replacement is skipped, and the
// one on the original standard output is closed. The comparison uses the streams current at call
// time.
TEST(CloseManagedHandlers, ComparesWithTheStreamsOfTheMoment) {
    KeepManaged keep;
    std::vector<std::string> closed;
    auto& m = nv::managed_handlers();
    auto replaced = std::make_shared<io::StringStream>("replaced stdout");
    m.clear();
    // A ScreenHandler built without a stream follows whatever standard output currently is.
    m["screen"] = std::make_shared<nv::ScreenHandler>();
    m["on_replaced"] = std::make_shared<Recording>(replaced, closed, "on_replaced");
    m["on_original"] = std::make_shared<Recording>(io::original_stdout(), closed, "on_original");
    io::set_stdout(replaced);
    nv::closeManagedHandlers();
    io::set_stdout(nullptr);
    EXPECT_EQ(closed, std::vector<std::string>{"on_original"});

    // An empty mapping has nothing to close and raises nothing.
    m.clear();
    EXPECT_NO_THROW(nv::closeManagedHandlers());
}

// The child registers two reporters that each write "closed;" to a pipe when closed, then exits
// normally. The parent reads exactly one "closed;". The file reporter was closed once, and the
// stdout reporter was skipped.
TEST(CloseManagedHandlers, RunsOnceAtNormalProcessExit) {
    TempDir d;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        struct Reporter : lg::StreamHandler {
            int fd;
            Reporter(std::shared_ptr<io::Stream> s, int f) : lg::StreamHandler(std::move(s)), fd(f) {}
            void close() override { (void)!::write(fd, "closed;", 7); }
        };
        auto tasklog = std::dynamic_pointer_cast<nv::TaskLogHandler>(nv::managed_handlers().attr("tasklog"));
        // Moves the task log onto a real file, so at exit it is a file-backed handler to be
        // closed.
        tasklog->changeFile(d.file("exit.log"));
        nv::managed_handlers()["reporter"] = std::make_shared<Reporter>(io::FileStream::open(d.file("r.log")), fds[1]);
        nv::managed_handlers()["stdout_reporter"] = std::make_shared<Reporter>(io::current_stdout(), fds[1]);
        // std::exit, unlike _exit, runs the handlers registered for normal termination.
        std::exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(proc::wait_child(child), 0);
    EXPECT_EQ(got, "closed;");
}

}  // namespace
