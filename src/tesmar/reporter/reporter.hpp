// The reporter client: the viewer's side of a running job's reporter socket (a Unix socket
// "reporter.sock" in the run directory). Both directions carry newline-delimited JSON.
//
//   client -> reporter   one request line: {"request": "subscribe"} or {"request": "get_testsuite"}
//   reporter -> client   subscribe: one line per event, {"event": name, ...} ("stop_testsuite"
//                        ends the job's test-suite); get_testsuite: one line
//                        {"event": "get_testsuite", "testsuite": {...}, "sections": [event...]},
//                        each entry the latest event of one section, in start order.
//
// A subscription and a test-suite fetch use connections of their own, so an Explorer can be
// built on a worker thread while the subscription reads on the loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tesmar::reporter {

using Value = nlohmann::ordered_json;
using EventCallback = std::function<boost::asio::awaitable<void>(Value event)>;

inline constexpr std::string_view LOGGER_NAME = "tesmar.reporter";
// A reporter line longer than this is refused (the connection is dropped).
inline constexpr std::size_t MAX_LINE = 64 * 1024 * 1024;

class ReportClient {
public:
    explicit ReportClient(std::string socketpath);
    ~ReportClient();
    ReportClient(const ReportClient&) = delete;
    ReportClient& operator=(const ReportClient&) = delete;

    const std::string socketpath;
    // Set false to end a subscription at its next event.
    bool subscribed = false;

    // Connects to the reporter socket (blocking). Throws platform::OSError when nobody listens.
    void connect();
    // Ends the connection; a second call does nothing. Loop thread only.
    void close();
    // True while connected.
    bool _socket() const;

    // Asks for the events and awaits `callback` with each one, in order, until `subscribed`
    // is set false, the client is closed or the reporter ends the connection (then the client
    // closes itself). A callback's failure propagates. Runs on the loop that awaits it.
    boost::asio::awaitable<void> subscribe(EventCallback callback);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;  // shared with a running subscription
};

// The running job's test-suite, fetched over a connection of its own when built (blocking;
// safe on a worker thread while the client's subscription runs on the loop).
class Explorer {
public:
    explicit Explorer(const ReportClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    Value testsuite = Value::object();  // the job's own record
    Value sections = Value::array();    // the latest event of every section so far
};

}  // namespace tesmar::reporter
