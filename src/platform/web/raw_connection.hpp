// The raw side of one HTTP connection, for a prefix handler that takes requests over (a
// WebSocket upgrade). Includes Beast: include it only where the stream is really used.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::web {

class RawConnection {
public:
    using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

    RawConnection(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, BeastRequest& request)
        : stream_(stream), buffer_(buffer), request_(request) {}

    // The connection's stream; a handler that takes the connection over may move it away.
    boost::beast::tcp_stream& stream() { return stream_; }
    // Bytes the server has read past the end of this request.
    boost::beast::flat_buffer& buffer() { return buffer_; }
    // The request as parsed (a WebSocket accept takes it).
    BeastRequest& request() { return request_; }

private:
    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    BeastRequest& request_;
};

}  // namespace platform::web
