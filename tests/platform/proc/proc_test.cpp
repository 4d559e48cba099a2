/*
 * Tests the process and thread identity queries and the fork and exit machinery of platform::proc.
 * proc::fork runs a function in a child, and the function's return value becomes the exit status
 * that wait_child returns. Around that run after-fork hooks, register_at_fork callbacks,
 * finalizers and exit hooks, each with its own order and reach. Children report what they observed
 * through a Pipe created before the fork, and the parent reads it only after wait_child, so the
 * output of successive children arrives in fork order. Most tests remove or cancel what they
 * registered, so their hooks never outlive the locals they capture.
 */
#include "platform/proc/proc.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "platform/errors/errors.hpp"

namespace proc = platform::proc;

namespace {

// A pipe a child writes its observations to; the parent reads them after the child ended.
class Pipe {
public:
    // Both ends stay open in the parent and, after a fork, in the child.
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    // Child side: each call goes straight to the pipe without buffering, and the result of write
    // is discarded.
    void say(const std::string& text) const { (void)!::write(fds_[1], text.data(), text.size()); }
    // Parent side, after wait_child. Closing the parent's own write end first lets read return 0
    // once the child's copy is closed too; otherwise the loop would block forever.
    std::string read_all() {
        ::close(fds_[1]);
        // Marked closed so the destructor does not close this end a second time.
        fds_[1] = -1;
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(ProcIdentity, ProcessAndThreadNames) {
    EXPECT_EQ(proc::pid(), ::getpid());
    EXPECT_EQ(proc::thread_id(), ::gettid());
    // These are the names the library gives the main thread and the process.
    EXPECT_EQ(proc::thread_name(), "MainThread");
    EXPECT_EQ(proc::process_name(), "MainProcess");
    std::string worker, named;
    std::int64_t worker_tid = 0;
    // A new thread gets a default name starting with "Thread-" and an id of its own. Renaming it
    // leaves the main thread's name untouched.
    std::thread([&] {
        worker = proc::thread_name();
        worker_tid = proc::thread_id();
        proc::set_thread_name("poller");
        named = proc::thread_name();
    }).join();
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(worker.rfind("Thread-", 0), 0u) << worker;
    EXPECT_NE(worker_tid, proc::thread_id());
    EXPECT_EQ(named, "poller");
    EXPECT_EQ(proc::thread_name(), "MainThread");
}

TEST(ProcIdentity, HostNameNullDeviceAndThreadCount) {
    // Zero-filled and one byte longer than HOST_NAME_MAX, so the name is terminated even at full
    // length.
    char buf[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf), 0);
    EXPECT_EQ(proc::hostname(), buf);
    EXPECT_EQ(proc::null_device(), "/dev/null");

    const int before = proc::thread_count();
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    // The thread spins until stop, so it is alive while counted. started makes sure it exists
    // before the count is taken.
    std::thread t([&] {
        started = true;
        while (!stop) std::this_thread::yield();
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(proc::thread_count(), before + 1);
    // A child of a process with threads has one thread: it counts its own.
    Pipe p;
    const pid_t child = proc::fork([&] {
        p.say(std::to_string(proc::thread_count()));
        return 0;
    });
    // wait_child returns the child's exit status, here the function's 0.
    EXPECT_EQ(proc::wait_child(child), 0);
    EXPECT_EQ(p.read_all(), "1");
    stop = true;
    t.join();
    // The kernel drops the thread right after join returns; give it a moment.
    for (int i = 0; i < 1000 && proc::thread_count() != before; ++i) std::this_thread::yield();
    EXPECT_EQ(proc::thread_count(), before);
}

TEST(ProcIdentity, LoginNameFromTheEnvironmentInOrderThenThePasswordDatabase) {
    const char* names[] = {"LOGNAME", "USER", "LNAME", "USERNAME"};
    // Originals are kept as optionals so that, at the end, a variable that was unset is unset
    // again rather than set to empty.
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    // Each variable wins over the ones after it; an empty one counts as unset.
    for (const char* name : names) ::setenv(name, (std::string("by-") + name).c_str(), 1);
    EXPECT_EQ(proc::login_name(), "by-LOGNAME");
    ::setenv("LOGNAME", "", 1);
    EXPECT_EQ(proc::login_name(), "by-USER");
    ::unsetenv("USER");
    EXPECT_EQ(proc::login_name(), "by-LNAME");
    ::unsetenv("LNAME");
    EXPECT_EQ(proc::login_name(), "by-USERNAME");
    ::unsetenv("USERNAME");
    // With no variable left, the name comes from the password entry of the real user id. Without
    // such an entry, login_name throws KeyError.
    const passwd* pw = ::getpwuid(::getuid());
    if (pw != nullptr) {
        EXPECT_EQ(proc::login_name(), pw->pw_name);
    } else {
        EXPECT_THROW(proc::login_name(), platform::KeyError);
    }
    // Restores the environment. No check above is fatal, so this always runs.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
        else ::unsetenv(names[i]);
    }
}

TEST(ProcFork, ChildSeesItsOwnPidAndInheritedNames) {
    Pipe p;
    const pid_t child = proc::fork([&] {
        // In the child, pid() matches getpid() rather than the parent's pid. The names are
        // inherited, and fork_generation is one more than in the parent.
        p.say(std::to_string(proc::pid() == ::getpid()) + "|" + proc::process_name() + "|" + proc::thread_name() +
              "|" + std::to_string(proc::fork_generation()));
        return 7;
    });
    // The function's return value 7 becomes the exit status.
    EXPECT_EQ(proc::wait_child(child), 7);
    EXPECT_EQ(p.read_all(), "1|MainProcess|MainThread|" + std::to_string(proc::fork_generation() + 1));
    EXPECT_EQ(proc::pid(), ::getpid());
}

TEST(ProcFork, AfterForkHooksRunInOrderAndCanBeRemoved) {
    Pipe p;
    int a = 0, b = 0, c = 0;
    int parent_calls = 0;
    // register_after_fork takes an object pointer, a hook run in the child with that pointer and,
    // optionally, a hook run in the parent. It returns the key that remove_after_fork takes.
    const auto ka = proc::register_after_fork(&a, [&](void* o) { p.say(o == &a ? "a" : "?"); });
    const auto kb = proc::register_after_fork(&b, [&](void*) { throw std::runtime_error("hook b failed"); });
    const auto kc = proc::register_after_fork(&c, [&](void*) { p.say("c"); }, [&](void*) { ++parent_calls; });
    // The registry lists (key, object) pairs in registration order, so the three just added are
    // the last three.
    auto reg = proc::after_fork_registry();
    ASSERT_GE(reg.size(), 3u);
    EXPECT_EQ(reg[reg.size() - 3], std::make_pair(ka, static_cast<void*>(&a)));
    EXPECT_EQ(reg[reg.size() - 1], std::make_pair(kc, static_cast<void*>(&c)));

    // A failing hook is reported and the later ones still run.
    pid_t child = proc::fork([&] {
        p.say("|work");
        return 0;
    });
    // The child hooks wrote "ac" before the function wrote "|work", so the hooks run before the
    // function. The parent hook of c has run once in the parent.
    EXPECT_EQ(proc::wait_child(child), 0);
    EXPECT_EQ(parent_calls, 1);

    // remove_after_fork returns true only for a key that is still registered.
    EXPECT_TRUE(proc::remove_after_fork(ka));
    EXPECT_FALSE(proc::remove_after_fork(ka));
    child = proc::fork([&] {
        p.say("|second");
        return 0;
    });
    EXPECT_EQ(proc::wait_child(child), 0);
    // The first child wrote a, then c even though b threw, then its work. The second child wrote
    // only c, because a was removed.
    EXPECT_EQ(p.read_all(), "ac|workc|second");
    // Both are still registered and capture this test's locals, so they are removed before the
    // test ends.
    proc::remove_after_fork(kb);
    proc::remove_after_fork(kc);
}

TEST(ProcFork, RawForkRunsNoAfterForkHooksButTheLockHooks) {
    Pipe p;
    int obj = 0;
    const auto key = proc::register_after_fork(&obj, [&](void*) { p.say("hook"); });
    // The register_at_fork callback is a lambda without captures, so it reaches the pipe through
    // this static. The static is set for this run and cleared afterwards.
    static Pipe* lock_pipe = nullptr;
    lock_pipe = &p;
    // Nothing removes the callback, so once keeps a repeated run of this test from registering it
    // again.
    static std::atomic<bool> once{false};
    // The third callback runs in the child, as the output shows; the first two are left empty.
    if (!once.exchange(true)) proc::register_at_fork({}, {}, [] { if (lock_pipe) lock_pipe->say("child-cb;"); });
    // A plain ::fork bypasses proc::fork: the after-fork hook does not run, but the at-fork
    // callback runs before the child's own code.
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit ends the child without running atexit handlers.
        p.say("raw");
        ::_exit(0);
    }
    EXPECT_EQ(proc::wait_child(child), 0);
    // Cleared so that a later fork in another test does not write into this Pipe after it is
    // destroyed.
    lock_pipe = nullptr;
    EXPECT_EQ(p.read_all(), "child-cb;raw");
    proc::remove_after_fork(key);
}

TEST(ProcFork, FinalizersRunByDecreasingPriorityAtChildExit) {
    Pipe p;
    int obj = 0;
    const pid_t child = proc::fork([&] {
        // Finalizers registered in the child run after its function returns, highest priority
        // first.
        proc::register_finalizer(&obj, [&] { p.say("low;"); }, -9999);
        proc::register_finalizer(&obj, [&] { p.say("high;"); }, 10);
        proc::register_finalizer(&obj, [&] { p.say("zero-first;"); }, 0);
        // A throwing finalizer does not stop the ones after it.
        proc::register_finalizer(&obj, [&] { throw std::runtime_error("finalizer failed"); }, 5);
        proc::register_finalizer(&obj, [&] { p.say("zero-second;"); }, 0);
        int other = 0;
        proc::register_finalizer(&other, [&] { p.say("cancelled;"); }, 1);
        // cancel_finalizers drops every finalizer of that object, so "cancelled;" never appears.
        proc::cancel_finalizers(&other);
        return 3;
    });
    // The function's 3 is the exit status, reached after the finalizers ran.
    EXPECT_EQ(proc::wait_child(child), 3);
    // Equal priority: the later registered first.
    EXPECT_EQ(p.read_all(), "high;zero-second;zero-first;low;");
}

TEST(ProcFork, FinalizersOfTheParentAreNotInherited) {
    Pipe p;
    int obj = 0;
    proc::register_finalizer(&obj, [&] { p.say("parent's;"); }, 0);
    // The child does not run the finalizer its parent registered.
    const pid_t child = proc::fork([&] { return 0; });
    EXPECT_EQ(proc::wait_child(child), 0);
    // Cancelled before the test ends so it never runs at the parent's exit, after p has been
    // destroyed.
    proc::cancel_finalizers(&obj);
    EXPECT_EQ(p.read_all(), "");
}

TEST(ProcFork, FailingChildFunctionExitsWithOne) {
    // An exception escaping the child function gives exit status 1.
    const pid_t child = proc::fork([]() -> int { throw platform::ValueError("child failed"); });
    EXPECT_EQ(proc::wait_child(child), 1);
}

TEST(ProcExit, ExitHooksRunOnceLastFirstAtNormalExit) {
    Pipe p;
    // A plain fork, so the hooks are registered only in the child, which then leaves through
    // std::exit.
    const pid_t child = ::fork();
    if (child == 0) {
        proc::register_exit_hook([&] { p.say("first;"); });
        proc::register_exit_hook([&] { throw std::runtime_error("hook failed"); });
        proc::register_exit_hook([&] { p.say("second;"); });
        int obj = 0;
        proc::register_finalizer(&obj, [&] { p.say("finalizer;"); }, 0);
        std::exit(0);
    }
    EXPECT_EQ(proc::wait_child(child), 0);
    // The finalizer runs before the exit hooks, and the exit hooks run last registered first. The
    // throwing hook does not stop "first;".
    EXPECT_EQ(p.read_all(), "finalizer;second;first;");
}

TEST(ProcExit, ChildExitPathSkipsExitHooks) {
    Pipe p;
    // proc::fork ends its child without running exit hooks, even hooks registered inside the
    // function.
    const pid_t child = proc::fork([&] {
        proc::register_exit_hook([&] { p.say("exit hook;"); });
        return 0;
    });
    EXPECT_EQ(proc::wait_child(child), 0);
    EXPECT_EQ(p.read_all(), "");
}

}  // namespace
