/*
 * Tests the loop helpers. run_blocking moves a callable to a worker thread and resumes the
 * awaiting coroutine on the loop thread, carrying results and exceptions back. run_sync drives an
 * awaitable to completion on the calling thread. spawn_detached and TaskGroup start coroutines
 * whose failures are logged at debug level instead of escaping the loop, and TaskGroup also counts
 * and awaits its tasks. Event wakes all its waiters and stays set, while LoopMutex admits holders
 * one at a time in arrival order and can defer callbacks until it is free.
 */
#include "platform/async/async.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "support/log_capture.hpp"

namespace asio = boost::asio;
using platform::async::Awaitable;
using platform::async::LoopMutex;
using platform::async::run_blocking;
using platform::async::run_sync;

namespace {

// Suspends the calling coroutine on a timer, so other coroutines on the same loop get to run in
// the meantime.
Awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// run_sync drives the loop on the test's own thread, so the resumed id must equal the id captured
// before the task starts.
TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheLoopThread) {
    const auto loop_thread = std::this_thread::get_id();
    auto task = [&]() -> Awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
        co_return std::make_pair(worker, std::this_thread::get_id());
    };
    auto [worker, resumed] = run_sync(task());
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(resumed, loop_thread);
}

// The move-only callable and result check that run_blocking never needs to copy either one; a void
// job must also work, and an exception thrown on the worker must be rethrown at the co_await.
TEST(RunBlocking, CarriesResultsAndExceptionsBack) {
    auto task = []() -> Awaitable<std::string> {
        auto moved = std::make_unique<int>(41);
        // A move-only callable and a move-only result.
        auto job = [p = std::move(moved)] { return std::make_unique<int>(*p + 1); };
        auto value = co_await run_blocking(std::move(job));
        co_await run_blocking([] {});
        try {
            co_await run_blocking([]() -> int { throw platform::ValueError("bad value"); });
        } catch (const platform::ValueError& e) {
            co_return std::to_string(*value) + " " + e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(run_sync(task()), "42 bad value");
}

TEST(RunBlocking, TheLoopServesOthersWhileWorkRuns) {
    // The blocking work waits for a flag that only another coroutine on the loop sets: it can
    // finish only if the loop keeps running while the work is away.
    std::atomic<bool> flag{false};
    auto waiter = [&]() -> Awaitable<bool> {
        co_return co_await run_blocking([&] {
            // The wait is capped at 5000 one-millisecond sleeps, so a stalled loop makes the job
            // return false and the test fail instead of hanging.
            for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return flag.load();
        });
    };
    auto setter = [&]() -> Awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(5));
        flag = true;
    };
    asio::io_context loop;
    bool result = false;
    asio::co_spawn(loop, setter(), asio::detached);
    // The completion handler gets the exception, if any, and the job's result, so a failure inside
    // waiter shows up as a test failure.
    asio::co_spawn(loop, waiter(), [&](std::exception_ptr e, bool r) {
        ASSERT_FALSE(e);
        result = r;
    });
    loop.run();
    EXPECT_TRUE(result);
}

TEST(RunSync, ReturnsOrRethrows) {
    EXPECT_EQ(run_sync([]() -> Awaitable<int> { co_return 7; }()), 7);
    EXPECT_THROW(run_sync([]() -> Awaitable<void> {
                     throw platform::NotFoundError("gone");
                     co_return;
                 }()),
                 platform::NotFoundError);
}

// The first task throws before its first suspension, and the second task still runs to completion.
// Only one log record is expected, so a task that succeeds logs nothing; the message uses the
// task's name and exc_text carries the exception text.
TEST(SpawnDetached, AFailureIsLoggedAtDebugAndTheLoopGoesOn) {
    test_support::LogCapture capture("tests.async");
    asio::io_context loop;
    bool later_ran = false;
    platform::async::spawn_detached(
        loop.get_executor(),
        []() -> Awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        "subscription", "tests.async");
    auto later = [&]() -> Awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        later_ran = true;
    };
    platform::async::spawn_detached(loop.get_executor(), later(), "later", "tests.async");
    EXPECT_NO_THROW(loop.run());
    EXPECT_TRUE(later_ran);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // Debug level keeps a failed detached task out of normal log output while its traceback stays
    // available.
    EXPECT_EQ(records[0].levelno, platform::logging::DEBUG);
    EXPECT_EQ(records[0].message, "Detached task subscription failed");
    EXPECT_NE(records[0].exc_text.find("boom"), std::string::npos);
}

// Both waiters are suspended before the setter's one-millisecond sleep ends, so "set" is always
// first in the trace.
TEST(Event, SetWakesEveryWaiterAndStaysSetUntilCleared) {
    platform::async::Event event;
    std::vector<std::string> trace;
    auto waiter = [&](std::string name) -> Awaitable<void> {
        co_await event.wait();
        trace.push_back(name);
    };
    auto setter = [&]() -> Awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        trace.push_back("set");
        event.set();
    };
    asio::io_context loop;
    asio::co_spawn(loop, waiter("a"), asio::detached);
    asio::co_spawn(loop, waiter("b"), asio::detached);
    asio::co_spawn(loop, setter(), asio::detached);
    loop.run();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], "set");
    std::sort(trace.begin() + 1, trace.end());  // waiters wake in no set order
    EXPECT_EQ(trace, (std::vector<std::string>{"set", "a", "b"}));
    EXPECT_TRUE(event.is_set());

    // Set: a wait returns at once; cleared: a bounded wait runs out and says so.
    auto bounded = [&]() -> Awaitable<std::pair<bool, bool>> {
        // The event is already set here, so a one-hour bound would only matter if wait_for did not
        // return at once; true means it was set.
        const bool was_set = co_await event.wait_for(std::chrono::hours(1));
        event.clear();
        // After clear, nothing sets the event again, so the one-millisecond bound runs out and
        // wait_for returns false.
        const bool woken = co_await event.wait_for(std::chrono::milliseconds(1));
        co_return std::make_pair(was_set, woken);
    };
    EXPECT_EQ(run_sync(bounded()), std::make_pair(true, false));
}

// The Event is destroyed right after set, before the waiter resumes, so the bounded wait must
// deliver true without touching the Event afterwards.
TEST(Event, ABoundedWaitEndsEarlyWhenSetAndOutlivesTheEvent) {
    auto event = std::make_unique<platform::async::Event>();
    bool woken = false;
    auto waiter = [&]() -> Awaitable<void> { woken = co_await event->wait_for(std::chrono::hours(1)); };
    auto setter = [&]() -> Awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        event->set();
        event.reset();  // the waiter resumes after the event is gone
    };
    asio::io_context loop;
    asio::co_spawn(loop, waiter(), asio::detached);
    asio::co_spawn(loop, setter(), asio::detached);
    loop.run();
    EXPECT_TRUE(woken);
}

// The failing task ends after about 1 ms and the slow one after about 5 ms. wait must return only
// after both have ended, including the one that threw, and only the failure produces a log record.
TEST(TaskGroup, WaitReturnsOnceEveryTaskHasEndedAndFailuresAreLogged) {
    test_support::LogCapture capture("tests.async");
    platform::async::TaskGroup group;
    std::vector<std::string> trace;
    auto task = [&](std::string name, int ms, bool fail) -> Awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(ms));
        trace.push_back(name);
        if (fail) throw std::runtime_error("boom");
    };
    auto main = [&]() -> Awaitable<void> {
        co_await group.wait();  // nothing started: at once
        auto executor = co_await asio::this_coro::executor;
        group.spawn(executor, task("slow", 5, false), "slow", "tests.async");
        group.spawn(executor, task("failing", 1, true), "failing", "tests.async");
        // Both tasks are suspended in their sleeps, so each spawned task still counts as running.
        EXPECT_EQ(group.running(), 2u);
        co_await group.wait();
        trace.push_back("all done");
    };
    run_sync(main());
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[2], "all done");
    std::sort(trace.begin(), trace.begin() + 2);  // the two tasks may end in either order
    EXPECT_EQ(trace, (std::vector<std::string>{"failing", "slow", "all done"}));
    EXPECT_EQ(group.running(), 0u);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Detached task failing failed");
}

// a takes the lock first and holds it for 10 ms, while b and c need only 1 ms. Any overlap or
// reordering would put "b in" before "a out", so the exact trace proves exclusion and first-come
// order.
TEST(LoopMutex, WaitersRunOneAtATimeInArrivalOrder) {
    LoopMutex mutex;
    std::vector<std::string> trace;
    auto worker = [&](std::string name, int ms) -> Awaitable<void> {
        // The guard releases the mutex when the coroutine ends; locked() being false afterwards
        // depends on that.
        auto guard = co_await mutex.lock();
        trace.push_back(name + " in");
        co_await sleep_for(std::chrono::milliseconds(ms));
        trace.push_back(name + " out");
    };
    asio::io_context loop;
    asio::co_spawn(loop, worker("a", 10), asio::detached);
    asio::co_spawn(loop, worker("b", 1), asio::detached);
    asio::co_spawn(loop, worker("c", 1), asio::detached);
    loop.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
    EXPECT_FALSE(mutex.locked());
}

TEST(LoopMutex, WhenFreeRunsAfterTheLastHolder) {
    LoopMutex mutex;
    std::vector<std::string> trace;
    // On a free mutex, when_free runs the callback at once, before the loop even starts.
    mutex.when_free([&] { trace.push_back("free at once"); });
    auto holder = [&]() -> Awaitable<void> {
        auto guard = co_await mutex.lock();
        // While the mutex is held, the callback is queued and runs only after the guard is
        // released at the end of the coroutine, which puts it after "holder done".
        mutex.when_free([&] { trace.push_back("deferred"); });
        co_await sleep_for(std::chrono::milliseconds(2));
        trace.push_back("holder done");
    };
    asio::io_context loop;
    asio::co_spawn(loop, holder(), asio::detached);
    loop.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"free at once", "holder done", "deferred"}));
}

}  // namespace
