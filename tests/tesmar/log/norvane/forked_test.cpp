/*
 * Tests how the task-log handler deals with forked children: its entries in the platform's
 * after-fork registry, child logs folded back into the parent's file or kept in files of their
 * own, names for the next child set through blocks, and per-handler file patterns. Most tests fork
 * real processes through platform::proc and read the files only after wait_child, because a
 * child's lines are complete only once it has exited. The fixture attaches one handler at INFO to
 * the root logger. Its destructor disables the handler until no registration remains, so
 * registrations left by one test do not reach the next.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/proc/proc.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"

using namespace norvane_test;
namespace proc = platform::proc;

namespace {

// A task-log handler on the root logger, at INFO, as a job runner sets it up.
struct ForkedFixture : ::testing::Test {
    TempDir dir;
    // Declared after dir so that the file name is built from the temporary directory that already
    // exists; these initializers depend on member order.
    std::string parent_file = dir.file("job.log");
    std::shared_ptr<nv::TaskLogHandler> h = std::make_shared<nv::TaskLogHandler>(parent_file);
    // The empty name attaches h to the root logger at INFO for the fixture's lifetime.
    Attach attach{"", h, lg::INFO};
    lg::Logger& log = lg::getLogger("tesmar.test.forked");

    // Each disableForked call removes one registration and a test may register several times, so
    // the loop runs until none remain.
    ~ForkedFixture() override {
        while (h->forkRegistered()) h->disableForked();
    }

    // Reads a log file and keeps only the message part of each line, dropping the prefixes.
    std::vector<std::string> messages(const std::string& file) {
        std::vector<std::string> out;
        for (auto& l : split_lines(slurp(file))) out.push_back(message_of(l));
        return out;
    }
};

// A one-way signal between parent and child.
struct Gate {
    int fds[2];
    // The pipe is made before fork, so both processes share it; wait blocks in read until the
    // other side writes.
    Gate() { EXPECT_EQ(::pipe(fds), 0); }
    ~Gate() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Each open writes one byte and each wait reads one, so one open releases exactly one wait.
    void open() const { (void)!::write(fds[1], "x", 1); }
    void wait() const {
        char c;
        (void)!::read(fds[0], &c, 1);
    }
};

TEST_F(ForkedFixture, EnableAndDisableRegistration) {
    test_support::LogCapture cap("tesmar.log.norvane");
    EXPECT_FALSE(h->forkRegistered());
    // Passing true both registers the handler and turns consolidation on.
    h->enableForked(true);
    EXPECT_TRUE(h->forkRegistered());
    EXPECT_TRUE(h->_consolidate_forked_logs);
    h->enableForked();
    EXPECT_FALSE(h->_consolidate_forked_logs) << "each call sets the flag";
    int entries = 0;
    // Despite two enables the registry holds the handler once; the second call only logged that it
    // was already enabled.
    for (auto& [k, o] : proc::after_fork_registry()) entries += (o == h.get());
    EXPECT_EQ(entries, 1);
    h->disableForked();
    h->disableForked();
    // The second disable finds nothing registered and only logs; all four messages are at DEBUG.
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Enabled forked tasklog generation",
                                                         "Forked tasklog generation is already enabled",
                                                         "Disabled forked tasklog generation",
                                                         "Forked tasklog generation was not enabled."}));
    for (auto& r : cap.records()) EXPECT_EQ(r.levelno, lg::DEBUG);

    h->enableForked(true);
    h->disableForked();
    EXPECT_FALSE(h->forkRegistered());
    EXPECT_TRUE(h->_consolidate_forked_logs) << "disabling leaves the flag";

    // Registered twice (once directly with the platform): two disables are needed.
    h->enableForked();
    // A second entry for the same object is registered straight with the platform; each
    // disableForked removes only one entry, so forkRegistered stays true after the first call.
    proc::register_after_fork(h.get(), [](void* o) { nv::TaskLogHandler::forked(*static_cast<nv::TaskLogHandler*>(o)); });
    h->disableForked();
    EXPECT_TRUE(h->forkRegistered());
    h->disableForked();
    EXPECT_FALSE(h->forkRegistered());
}

TEST_F(ForkedFixture, ConsolidatedChildIsFoldedBackAtItsExit) {
    h->enableForked(true);
    log.info("p1");
    Gate parent_wrote;
    // The child logs c1 and the two-line message before waiting, while the parent logs p2 and then
    // opens the gate; the child's lines are folded in at its exit, after p2.
    const pid_t child = proc::fork([&] {
        log.info("c1");
        log.info("c2\nc3");
        parent_wrote.wait();
        return 0;
    });
    log.info("p2");
    parent_wrote.open();
    ASSERT_EQ(proc::wait_child(child), 0);
    log.info("p3");
    // The child's file is the parent file plus :pid-<pid>, and it is removed once it has been
    // folded back.
    const std::string child_file = parent_file + ":pid-" + std::to_string(child);
    EXPECT_FALSE(fs::exists(child_file));
    EXPECT_EQ(messages(parent_file), (std::vector<std::string>{"p1", "p2", ">>>> Begin child log " + child_file, "c1",
                                                                "c2", "c3", "<<<< End child log " + child_file, "p3"}));
    // The child's lines carry its own identity and its own count from 0.
    const auto lines = split_lines(slurp(parent_file));
    EXPECT_EQ(lines[2].substr(0, 3), "0: ");
    EXPECT_NE(lines[2].find("[pid=" + std::to_string(child) + "]"), std::string::npos);
    EXPECT_EQ(lines[6].substr(0, 3), "4: ");
    EXPECT_NE(lines[4].find("[part=2.1/2][pid=" + std::to_string(child) + "]"), std::string::npos);
}

TEST_F(ForkedFixture, ChildLeavingByNormalExitIsFoldedBackToo) {
    h->enableForked(true);
    // Without a function, fork returns 0 in the child; the child leaves through std::exit rather
    // than by returning, and it is still folded back.
    const pid_t child = proc::fork();
    if (child == 0) {
        log.info("exiting normally");
        std::exit(0);
    }
    ASSERT_EQ(proc::wait_child(child), 0);
    const std::string child_file = parent_file + ":pid-" + std::to_string(child);
    EXPECT_EQ(messages(parent_file), (std::vector<std::string>{">>>> Begin child log " + child_file, "exiting normally",
                                                                "<<<< End child log " + child_file}));
    EXPECT_FALSE(fs::exists(child_file));
}

TEST_F(ForkedFixture, WithoutConsolidationTheChildKeepsItsOwnFile) {
    // Without consolidation the parent file gets only one notice naming the child's file, and the
    // child's lines stay in that file.
    h->enableForked();
    log.info("p1");
    const pid_t child = proc::fork([&] {
        log.info("c1");
        return 0;
    });
    ASSERT_EQ(proc::wait_child(child), 0);
    log.info("p2");
    const std::string child_file = parent_file + ":pid-" + std::to_string(child);
    EXPECT_EQ(messages(parent_file), (std::vector<std::string>{
                                         "p1", "Forked process " + std::to_string(child) + " started, log: " + child_file,
                                         "p2"}));
    EXPECT_EQ(messages(child_file), std::vector<std::string>{"c1"});
    const auto lines = split_lines(slurp(parent_file));
    // The notice line carries the child's pid tag, not the parent's.
    EXPECT_NE(lines[1].find("[pid=" + std::to_string(child) + "]"), std::string::npos);
}

TEST_F(ForkedFixture, NextForkLogfileNamesTheNextChild) {
    fs::create_directories(dir.path / "sub");
    const pid_t first = [&] {
        // next_fork_logfile registers the handler if needed, sets the name for the next child and,
        // given true, turns consolidation on; the returned block undoes all of this when
        // destroyed.
        auto block = h->next_fork_logfile(std::string("sub/child.log"), true);
        EXPECT_TRUE(h->forkRegistered());
        EXPECT_EQ(h->_on_fork_logfile, "sub/child.log");
        // The block lives only inside this lambda, so it is destroyed right after the fork and
        // before the child is waited on.
        return proc::fork([&] {
            log.info("named child");
            return 0;
        });
    }();
    ASSERT_EQ(proc::wait_child(first), 0);
    EXPECT_FALSE(h->forkRegistered()) << "the block removes the registration it made";
    EXPECT_EQ(h->_on_fork_logfile, std::nullopt);
    EXPECT_FALSE(h->_consolidate_forked_logs);
    // The relative name is resolved against the parent file's directory: the begin marker shows
    // the name as given, the end marker shows the resolved path.
    const std::string resolved = dir.path.string() + "/sub/child.log";
    EXPECT_FALSE(fs::exists(resolved));
    EXPECT_EQ(messages(parent_file), (std::vector<std::string>{">>>> Begin child log sub/child.log", "named child",
                                                                "<<<< End child log " + resolved}));

    // The block has cleared the name, so this child goes back to the pid pattern.
    h->enableForked();
    const pid_t later = proc::fork([&] { return 0; });
    ASSERT_EQ(proc::wait_child(later), 0);
    EXPECT_EQ(messages(parent_file).back(), "Forked process " + std::to_string(later) + " started, log: " +
                                                parent_file + ":pid-" + std::to_string(later));
    {
        // This block only turns consolidation on and leaves the name unset.
        auto block = h->consolidate_next_forked_logfile();
        EXPECT_TRUE(h->_consolidate_forked_logs);
        EXPECT_EQ(h->_on_fork_logfile, std::nullopt);
    }
    EXPECT_TRUE(h->forkRegistered()) << "a handler registered before the block stays registered";
    EXPECT_FALSE(h->_consolidate_forked_logs);
}

TEST_F(ForkedFixture, BlockConsolidationRules) {
    h->enableForked(true);
    {
        // Passing false leaves the consolidate flag as it was instead of clearing it.
        auto block = h->next_fork_logfile(std::string("a.log"), false);
        EXPECT_TRUE(h->_consolidate_forked_logs) << "false keeps the handler's setting";
        {
            auto inner = h->next_fork_logfile(std::string("b.log"));
            EXPECT_EQ(h->_on_fork_logfile, "b.log");
        }
        EXPECT_EQ(h->_on_fork_logfile, std::nullopt) << "an inner block's exit clears the outer name";
        EXPECT_TRUE(h->_consolidate_forked_logs);
    }
    // Cleared by hand so the next block's restore can be seen: the block sets the flag to true and
    // its exit returns it to false.
    h->_consolidate_forked_logs = false;
    {
        auto block = h->next_fork_logfile(std::nullopt, true);
        EXPECT_TRUE(h->_consolidate_forked_logs);
    }
    EXPECT_FALSE(h->_consolidate_forked_logs);
    h->disableForked();

    // A block left by a failure keeps its settings in force.
    try {
        auto block = h->next_fork_logfile(std::string("kept.log"), true);
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    // Only a normal exit restores, so after the throw the handler stays registered with kept.log
    // pending and consolidation on.
    EXPECT_EQ(h->_on_fork_logfile, "kept.log");
    EXPECT_TRUE(h->_consolidate_forked_logs);
    EXPECT_TRUE(h->forkRegistered());
}

TEST_F(ForkedFixture, ANameSetDirectlyAfterAChildTookOneIsTakenByTheNextChild) {
    h->enableForked();
    for (const char* name : {"a.log", "b.log"}) {
        // Each pass assigns a new name directly, without a block, and that child writes to the
        // file of that name under the parent file's directory instead of to the pid pattern.
        h->_on_fork_logfile = std::string(name);
        const pid_t child = proc::fork([&] {
            log.info(std::string("in ") + name);
            return 0;
        });
        ASSERT_EQ(proc::wait_child(child), 0);
        EXPECT_EQ(messages(dir.file(name)), std::vector<std::string>{std::string("in ") + name}) << name;
        EXPECT_FALSE(fs::exists(parent_file + ":pid-" + std::to_string(child))) << name;
    }
    // The name stays set in the parent; a further child without a new name takes the pattern.
    EXPECT_EQ(h->_on_fork_logfile, "b.log");
    // A fork that logs nothing still produces the notice, so the parent's last line names the
    // third child's pattern file.
    const pid_t third = proc::fork([&] { return 0; });
    ASSERT_EQ(proc::wait_child(third), 0);
    EXPECT_EQ(messages(parent_file).back(), "Forked process " + std::to_string(third) + " started, log: " +
                                                parent_file + ":pid-" + std::to_string(third));
}

TEST_F(ForkedFixture, HandlerWithoutFileLeavesChildrenOnTheNullDevice) {
    // With no file the handler writes to /dev/null; the child reports what it sees through a pipe,
    // since it has no file that could be checked.
    h->changeFile(std::nullopt);
    Gate done;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child;
    {
        auto block = h->next_fork_logfile(std::string("never.log"), true);
        child = proc::fork([&] {
            log.info("nowhere");
            // The three values are joined with | so that one string checks them all; an empty
            // logfile shows as two bars side by side.
            const std::string s = h->stream()->name() + "|" + h->logfile + "|" + h->_on_fork_logfile.value_or("-");
            (void)!::write(fds[1], s.data(), s.size());
            return 0;
        });
    }
    ::close(fds[1]);
    // The parent's write end was closed above, so the read ends at the child's exit even if
    // nothing was written; the zeroed last byte keeps buf terminated for STREQ.
    char buf[256] = {};
    (void)!::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_EQ(proc::wait_child(child), 0);
    EXPECT_STREQ(buf, "/dev/null||never.log");
    // The pending name creates no file, not even in the working directory, and no pid file either.
    EXPECT_FALSE(fs::exists(fs::current_path() / "never.log"));
    EXPECT_FALSE(fs::exists(parent_file + ":pid-" + std::to_string(child)));
}

TEST_F(ForkedFixture, SeveralChildrenOfOneBlockEachKeepTheirLines) {
    std::vector<pid_t> kids;
    Gate release;
    {
        // One block covers three forks: only the first child takes shared.log, and the later ones
        // fall back to the pid pattern, each folded back on its own.
        auto block = h->next_fork_logfile(std::string("shared.log"), true);
        for (int i = 0; i < 3; ++i)
            kids.push_back(proc::fork([&, i] {
                log.info("child " + std::to_string(i));
                // The children hold until released, so all three are alive at once.
                release.wait();
                return 0;
            }));
    }
    for (int i = 0; i < 3; ++i) release.open();
    for (pid_t k : kids) ASSERT_EQ(proc::wait_child(k), 0);
    const auto got = messages(parent_file);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::count(got.begin(), got.end(), "child " + std::to_string(i)), 1) << i;
    const std::string shared = dir.path.string() + "/shared.log";
    EXPECT_EQ(std::count(got.begin(), got.end(), ">>>> Begin child log shared.log"), 1);
    for (std::size_t i = 1; i < kids.size(); ++i) {
        const std::string own = parent_file + ":pid-" + std::to_string(kids[i]);
        EXPECT_EQ(std::count(got.begin(), got.end(), ">>>> Begin child log " + own), 1) << own;
        EXPECT_FALSE(fs::exists(own));
    }
    EXPECT_FALSE(fs::exists(shared));
    // Nine lines: for each child a begin marker, its message and an end marker.
    EXPECT_EQ(got.size(), 9u);
}

TEST_F(ForkedFixture, FoldBackCopiesBytesWhateverTheEncoding) {
    h->changeFile(std::nullopt);
    // A second handler that writes in latin-1 on its own logger, with propagation off so the
    // record does not also reach h, which has no file here.
    auto latin = std::make_shared<nv::TaskLogHandler>(dir.file("latin.log"), "a", std::string("latin-1"));
    Attach also{"tesmar.test.latin", latin, lg::INFO};
    lg::getLogger("tesmar.test.latin").propagate = false;
    latin->enableForked(true);
    const pid_t child = proc::fork([&] {
        lg::getLogger("tesmar.test.latin").info("caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9");
        return 0;
    });
    ASSERT_EQ(proc::wait_child(child), 0);
    latin->disableForked();
    lg::getLogger("tesmar.test.latin").propagate = true;
    const std::string text = slurp(dir.file("latin.log"));
    // The child's message is re-encoded by the latin-1 handler into its child file, and the
    // fold-back copies those bytes unchanged, so the parent file holds the single-byte form and no
    // 0xc3 byte.
    EXPECT_NE(text.find(": caf\xe9 r\xe9sum\xe9\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc3"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("latin.log") + ":pid-" + std::to_string(child)));
}

TEST_F(ForkedFixture, PatternIsPerHandler) {
    // {parent} and {pid} are filled in for each child, so this child's file becomes
    // <parent>.<pid>.child.
    h->forked_log_pattern = "{parent}.{pid}.child";
    h->enableForked();
    const pid_t child = proc::fork([&] {
        log.info("c");
        return 0;
    });
    ASSERT_EQ(proc::wait_child(child), 0);
    EXPECT_EQ(messages(parent_file + "." + std::to_string(child) + ".child"), std::vector<std::string>{"c"});
    // fill_pattern turns doubled braces into a literal brace and replaces named fields from the
    // map.
    EXPECT_EQ(nv::fill_pattern("{{x}} {a}", {{"a", "1"}}), "{x} 1");
}

}  // namespace
