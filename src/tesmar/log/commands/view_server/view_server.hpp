// The web application that `logs view` runs: the base web server and, in live mode, the live
// view channel on the same application; its result list answers 400 until a result id is known.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tesmar/log/commands/liveview/liveview.hpp"
#include "tesmar/log/commands/server/server.hpp"

namespace tesmar::log::commands::view_server {

using server::ServerOptions;

// Configuration key: origins besides the viewer's own that may open the live channel.
inline constexpr std::string_view CFG_LIVEVIEW_ALLOWED_ORIGINS = "logs.liveview.allowed_origins";

class ViewServer : public server::LogViewerServer, public liveview::LiveHost {
public:
    // Static mode: `archive` and `latest`, taken by the base web server. Live mode:
    // `runinfo_dir` and `keep_alive`, which set up the live channel.
    explicit ViewServer(ServerOptions options = {});
    ~ViewServer() override;

    // GET /results: the base list once `res_uuid` is set and not empty; until then 400 with
    // {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}.
    boost::asio::awaitable<platform::web::Response> results_list(platform::web::Request& request) override;

    // The live channel (inert in static mode).
    std::unique_ptr<liveview::LiveViewSIO> live;

    std::string add_archive(const std::filesystem::path& archive) override;
    void set_res_uuid(std::string result_id) override;
    bool close_archive() override;
};

}  // namespace tesmar::log::commands::view_server
