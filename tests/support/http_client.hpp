// A blocking HTTP client for tests (libcurl): one request at a time, answers with their status,
// body and headers.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace testsupport {

// One answer from try_request: the libcurl callbacks below fill body and headers while the
// transfer runs, and status and new_connections are read once it has finished.
struct Reply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    long new_connections = 0;                    // connections the request had to open
    // Parses the body again on each call; ordered_json keeps the body's key order, and a body that
    // is not JSON makes parse throw.
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

namespace detail {

// libcurl write callback: appends the size * n bytes to the std::string given as WRITEDATA.
// Returning the full count tells libcurl every byte was taken; any other count would abort the
// transfer.
inline std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// libcurl header callback, called once per header line. The status line and the final blank line
// have no colon and are skipped. A repeated header name keeps only its last value.
inline std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Converts through unsigned char so that tolower never sees a negative char value.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // Removes leading spaces only; a value of nothing but spaces gives npos, and erase(0,
        // npos) then empties it.
        value.erase(0, value.find_first_not_of(' '));
        // Strips the line ending, so "Content-Type: text/plain\r\n" gives "text/plain"; on an
        // empty value npos + 1 wraps to 0 and the erase leaves it empty.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

}  // namespace detail

class Client {
public:
    // The function-local static runs curl_global_init once per process, before the first easy
    // handle is made; its result is not checked.
    Client() {
        static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        (void)initialised;
        curl_ = curl_easy_init();
    }
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // nullopt when the request failed below HTTP (refused, cut, timed out). The bound is
    // generous: it only ends a test whose server never answers.
    std::optional<Reply> try_request(const std::string& method, const std::string& url, const std::string& body = "",
                                     bool path_as_is = false) {
        Reply reply;
        // Clears every option left by the previous request (NOBODY, POSTFIELDS) while keeping the
        // handle's open connections for reuse.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        // HEAD needs NOBODY as well, so that libcurl does not wait for a body that never comes.
        if (method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        if (!body.empty()) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
            // libcurl does not copy POSTFIELDS, and `body` stays alive through perform. The
            // explicit size lets the body hold NUL bytes.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, path_as_is ? 1L : 0L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, detail::collect_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, detail::collect_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        // Keeps libcurl from using signals for its timeout, which threads in the test process
        // could otherwise receive.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        const CURLcode rc = curl_easy_perform(curl_);
        if (rc != CURLE_OK) {
            // Kept so that request() can show why the call failed.
            last_error_ = curl_easy_strerror(rc);
            return std::nullopt;
        }
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        // Counts only connections this transfer opened, so 0 means a cached connection was reused.
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        return reply;
    }
    std::optional<Reply> try_get(const std::string& url) { return try_request("GET", url); }

    // The same, failing the test when no answer came.
    Reply request(const std::string& method, const std::string& url, const std::string& body = "",
                  bool path_as_is = false) {
        std::optional<Reply> reply = try_request(method, url, body, path_as_is);
        // EXPECT is non-fatal: the test goes on and gets an empty Reply with status 0.
        EXPECT_TRUE(reply.has_value()) << method << " " << url << " failed: " << last_error_;
        return reply.value_or(Reply{});
    }
    Reply get(const std::string& url, bool path_as_is = false) { return request("GET", url, "", path_as_is); }

private:
    CURL* curl_;
    std::string last_error_;
};

}  // namespace testsupport
