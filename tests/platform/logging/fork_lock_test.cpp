/*
 * Checks that a forked child can still log through a FileHandler whose lock another parent thread
 * held at the moment of the fork, both with a raw ::fork and with platform::proc::fork. The child
 * must exit within the timeout and write its record exactly once. The parent thread's half-written
 * text must appear once after a raw fork and twice after the helper's fork.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/proc/proc.hpp"
#include "support/temp.hpp"

namespace lg = platform::logging;

namespace {

// Waits up to ten seconds for a child; a child stuck on a lock is killed and reported.
int wait_or_kill(pid_t child) {
    // Polls 1000 times at 10 ms. It returns the exit code, -1 for a child ended by a signal, or -2
    // on timeout, after killing and reaping the child so none is left behind.
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -2;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search restarts one past each hit, so overlapping matches are counted too.
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(ForkSafety, ChildLogsThoughAnotherThreadHeldTheHandlerLockAtTheFork) {
    const testsupport::TempDir dir("tesmar-forklock");
    const std::string file = dir.file("f.log");
    auto h = std::make_shared<lg::FileHandler>(file, "w");
    h->setFormatter(std::make_shared<lg::Formatter>("%(process)d %(message)s"));
    lg::Logger& log = lg::getLogger("forklock");
    log.setLevel(lg::INFO);
    log.propagate = false;
    log.addHandler(h);

    for (bool through_helper : {false, true}) {
        // Both flags are fresh for each round, so the second round waits for its own writer.
        std::atomic<bool> holding{false}, go{false};
        // Another thread is in the middle of writing a record: lock held, text half buffered.
        std::thread writer([&] {
            h->acquire();
            h->stream()->write("partial ");
            holding = true;
            while (!go) std::this_thread::yield();
            h->stream()->write("line\n");
            h->stream()->flush();
            h->release();
        });
        while (!holding) std::this_thread::yield();
        // The fork happens only once the writer thread holds the lock and has buffered "partial ".
        const pid_t child = through_helper ? platform::proc::fork() : ::fork();
        if (child == 0) {
            // The child leaves by _exit, so no exit handlers or destructors run in the copied
            // process.
            log.info("from child");
            ::_exit(0);
        }
        const int rc = wait_or_kill(child);
        // The writer is released only after the child is reaped, so the lock stays held for the
        // child's whole life.
        go = true;
        writer.join();
        EXPECT_EQ(rc, 0) << (rc == -2 ? "the child deadlocked on the handler lock" : "child failed");

        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        EXPECT_EQ(count(text, std::to_string(child) + " from child\n"), 1u) << text;
        // What the parent's thread had buffered is written by the parent alone.
        EXPECT_EQ(count(text, "partial "), through_helper ? 2u : 1u) << text;
    }
    log.removeHandler(h);
    h->close();
}

}  // namespace
