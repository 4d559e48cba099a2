// A web application served on a real socket (127.0.0.1, a port of the system's choice) in a
// thread of its own, and stopped with a real signal, as a user stops the viewer.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/web/web.hpp"

namespace testsupport {

class ServerThread {
public:
    explicit ServerThread(platform::web::Application& app)
        : app_(app), socket_(platform::web::ListeningSocket::open("127.0.0.1", 0)) {
        port_ = socket_.port();
        auto ready = std::make_shared<std::promise<void>>();
        auto started = ready->get_future();
        app_.on_startup.push_back([ready](platform::web::Application&) -> boost::asio::awaitable<void> {
            try {
                ready->set_value();
            } catch (const std::future_error&) {
                // a later serve of the same application
            }
            co_return;
        });
        thread_ = std::thread([this] {
            try {
                app_.serve(socket_);
            } catch (...) {
                failure_ = std::current_exception();
            }
            done_ = true;
        });
        // Signals are handled by serve from before its first start-up hook.
        if (started.wait_for(std::chrono::seconds(20)) == std::future_status::ready) started_ = true;
        else ADD_FAILURE() << "server did not start";
    }
    // A failure of serve that no test asked for (rethrow) fails the test.
    ~ServerThread() {
        stop();
        if (!failure_) return;
        try {
            std::rethrow_exception(failure_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "serve failed: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "serve failed";
        }
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Sends the signal (SIGINT: Ctrl-C) and waits until serve has returned.
    void stop(int signo = SIGINT) {
        if (!thread_.joinable()) return;
        // Only while serve handles the signal: otherwise it would end the test program.
        if (started_ && !done_) ::kill(::getpid(), signo);
        thread_.join();
    }
    // Throws what serve failed with, once it has returned.
    void rethrow() {
        if (std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    platform::web::ListeningSocket& socket() { return socket_; }

private:
    platform::web::Application& app_;
    platform::web::ListeningSocket socket_;
    int port_ = 0;
    std::thread thread_;
    std::exception_ptr failure_;
    bool started_ = false;
    std::atomic<bool> done_{false};
};

}  // namespace testsupport
