// The event loop conventions of the viewer: every asynchronous operation is a C++20 coroutine
// returning boost::asio::awaitable<T> and runs on one io_context driven by one thread; blocking
// work goes to one shared pool of worker threads through run_blocking, which resumes the caller
// on its own loop and carries the work's exception back there.
//
// Only <boost/asio/awaitable.hpp> is included here: the full Asio headers stay in async.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace platform::async {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

namespace detail {

// Runs fn on the shared worker pool and resumes the awaiting coroutine on its executor;
// an exception thrown by fn is rethrown in the coroutine.
Awaitable<void> run_blocking_core(std::function<void()> fn);

// Runs task to completion on a fresh io_context on the calling thread; rethrows its failure.
void run_sync_core(Awaitable<void> task);

template <class T>
Awaitable<void> store_result(Awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

}  // namespace detail

// Number of threads of the shared worker pool (made on first use, lives for the process).
std::size_t worker_pool_size();

// co_await run_blocking(fn): fn runs on the shared worker pool while the loop goes on serving;
// the coroutine resumes on its loop with fn's result, or with fn's exception rethrown.
// fn and whatever it refers to live in the awaiting coroutine's frame until fn has returned.
// g++ 12 destroys a lambda's init-captures twice when the lambda is written inside the co_await
// expression: name such a lambda first (plain [&] captures are fine inline).
template <class F>
auto run_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        std::function<void()> job = [&fn] { fn(); };
        co_await detail::run_blocking_core(std::move(job));
    } else {
        std::optional<R> out;
        std::function<void()> job = [&fn, &out] { out.emplace(fn()); };
        co_await detail::run_blocking_core(std::move(job));
        co_return std::move(*out);
    }
}

// Runs a coroutine to completion on a loop of its own on the calling thread (tests and the
// command line); returns its result or rethrows its failure.
template <class T>
T run_sync(Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::run_sync_core(std::move(task));
    } else {
        std::optional<T> out;
        detail::run_sync_core(detail::store_result<T>(std::move(task), out));
        return std::move(*out);
    }
}

// Starts task as a detached task on the executor of the calling coroutine's loop (or any
// executor given). A failure never escapes into the loop: it is logged at debug level with
// its exception text on the logger named `logger_name`, as "Detached task {what} failed".
void spawn_detached(const boost::asio::any_io_executor& executor, Awaitable<void> task, std::string what,
                    std::string_view logger_name = "platform.async");

// An event for coroutines of one loop: set() wakes every coroutine that waits and stays set
// until clear(). A waiter that must not see an earlier set() clears the event before it waits
// (a wake-up call rather than a state). Moving or destroying the event wakes nobody: set it
// first when its waiters must go on.
class Event {
public:
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void clear();
    bool is_set() const;
    // Returns once the event is set (at once when it is set now).
    Awaitable<void> wait();
    // Waits at most `timeout`; true when the event was set (or the wait was cancelled), false
    // when the time ran out.
    Awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Detached tasks that can be waited for together: each one is started as spawn_detached starts
// it (its failure logged, never thrown), and wait() returns once every task started so far has
// ended, however it ended.
class TaskGroup {
public:
    TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(const boost::asio::any_io_executor& executor, Awaitable<void> task, std::string what,
               std::string_view logger_name = "platform.async");
    Awaitable<void> wait();
    std::size_t running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A mutual exclusion for coroutines of one loop (no thread locks: everything runs on the loop
// thread). lock() suspends until the holder releases; waiters are served first come, first
// served, each resumed through its own executor.
class LoopMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(LoopMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        // Hands the mutex on now instead of at the end of the scope.
        void release() {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        LoopMutex* owner_ = nullptr;
    };

    LoopMutex() = default;
    LoopMutex(const LoopMutex&) = delete;
    LoopMutex& operator=(const LoopMutex&) = delete;

    Awaitable<Guard> lock();
    bool locked() const { return locked_; }
    // Runs once, the next time the mutex becomes free (at once when it is free now).
    void when_free(std::function<void()> fn);

private:
    void unlock();

    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
    std::function<void()> on_free_;
};

}  // namespace platform::async
