// The only translation unit of the async layer that sees the full Asio headers.
#include "platform/async/async.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"

namespace platform::async {

namespace asio = boost::asio;

namespace {

std::size_t pool_size() {
    // Extraction and file reads are mostly waiting on the disk: a few threads more than cores.
    unsigned n = std::thread::hardware_concurrency();
    return std::max<std::size_t>(4, n == 0 ? 4 : n);
}

asio::thread_pool& shared_pool() {
    // Never destroyed: worker threads may still finish a job while static objects go away.
    static auto* pool = new asio::thread_pool(pool_size());
    return *pool;
}

}  // namespace

std::size_t worker_pool_size() { return pool_size(); }

namespace detail {

Awaitable<void> run_blocking_core(std::function<void()> fn) {
    // Everything the worker touches lives in this frame, which the completion handler owns
    // until it has been handed back to the loop. The initiation is a named object with plain
    // pointer captures: g++ 12 mishandles temporaries with destructors inside co_await.
    std::exception_ptr failure;
    std::function<void()>* work_fn = &fn;
    std::exception_ptr* failure_out = &failure;
    auto initiate = [work_fn, failure_out](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(shared_pool(), [work_fn, failure_out, handler = std::move(handler), work = std::move(work)]() mutable {
            try {
                (*work_fn)();
            } catch (...) {
                *failure_out = std::current_exception();
            }
            asio::post(std::move(handler));
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

void run_sync_core(Awaitable<void> task) {
    asio::io_context loop(1);
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("run_sync: the task did not complete");
}

}  // namespace detail

namespace {

// The completion of a detached task: its failure is logged, never thrown into the loop.
void log_failure(const std::exception_ptr& e, const std::string& what, const std::string& logger) {
    if (!e) return;
    try {
        platform::logging::getLogger(logger).exception(platform::logging::DEBUG,
                                                       fmt::format("Detached task {} failed", what), e);
    } catch (...) {
        // Logging must not take the loop down either.
    }
}

}  // namespace

void spawn_detached(const asio::any_io_executor& executor, Awaitable<void> task, std::string what,
                    std::string_view logger_name) {
    asio::co_spawn(executor, std::move(task),
                   [what = std::move(what), logger = std::string(logger_name)](std::exception_ptr e) {
                       log_failure(e, what, logger);
                   });
}

// The waiters are timers of their own that never expire (or expire at the time-out); set()
// cancels them. The state is shared with every waiter, so an event that goes away while
// coroutines wait leaves them waiting on the state, never on freed memory.
struct Event::State {
    bool set = false;
    std::set<asio::steady_timer*> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
    state_->set = true;
    for (asio::steady_timer* waiter : std::set<asio::steady_timer*>(state_->waiters)) waiter->cancel();
}

void Event::clear() { state_->set = false; }

bool Event::is_set() const { return state_->set; }

Awaitable<void> Event::wait() {
    std::shared_ptr<State> state = state_;
    if (state->set) co_return;
    asio::steady_timer waiter(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    state->waiters.insert(&waiter);
    boost::system::error_code ignored;
    co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    state->waiters.erase(&waiter);
}

Awaitable<bool> Event::wait_for(std::chrono::steady_clock::duration timeout) {
    std::shared_ptr<State> state = state_;
    if (state->set) co_return true;
    asio::steady_timer waiter(co_await asio::this_coro::executor, timeout);
    state->waiters.insert(&waiter);
    boost::system::error_code ec;
    co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state->waiters.erase(&waiter);
    co_return ec == asio::error::operation_aborted;
}

struct TaskGroup::State {
    std::size_t running = 0;
    Event idle;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) { state_->idle.set(); }

void TaskGroup::spawn(const asio::any_io_executor& executor, Awaitable<void> task, std::string what,
                      std::string_view logger_name) {
    ++state_->running;
    state_->idle.clear();
    asio::co_spawn(executor, std::move(task),
                   [state = state_, what = std::move(what), logger = std::string(logger_name)](std::exception_ptr e) {
                       log_failure(e, what, logger);
                       if (--state->running == 0) state->idle.set();
                   });
}

Awaitable<void> TaskGroup::wait() {
    std::shared_ptr<State> state = state_;
    while (state->running > 0) co_await state->idle.wait();
}

std::size_t TaskGroup::running() const { return state_->running; }

Awaitable<LoopMutex::Guard> LoopMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            waiters_.push_back([held] { asio::post(std::move(*held)); });
        },
        asio::use_awaitable);
    // unlock() handed the mutex over to us: it stayed locked in between.
    co_return Guard(this);
}

void LoopMutex::unlock() {
    if (!waiters_.empty()) {
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next();
        return;
    }
    locked_ = false;
    if (on_free_) std::exchange(on_free_, nullptr)();
}

void LoopMutex::when_free(std::function<void()> fn) {
    if (!locked_) {
        fn();
        return;
    }
    on_free_ = std::move(fn);
}

}  // namespace platform::async
