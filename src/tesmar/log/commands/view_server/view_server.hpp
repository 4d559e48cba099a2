// The web application that `logs view` runs: the base web server, whose result list answers
// 400 until the result the viewer shows is known.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tesmar/log/commands/server/server.hpp"

namespace tesmar::log::commands::view_server {

using server::ServerOptions;

class ViewServer : public server::LogViewerServer {
public:
    // Static mode: `archive` and `latest`. Live mode (`runinfo_dir`, `keep_alive`) needs the
    // live view channel, which this build does not have yet: it throws platform::Error.
    explicit ViewServer(ServerOptions options = {});

    // GET /results: the base list once `res_uuid` is set and not empty; until then 400 with
    // {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}.
    boost::asio::awaitable<platform::web::Response> results_list(platform::web::Request& request) override;
};

}  // namespace tesmar::log::commands::view_server
