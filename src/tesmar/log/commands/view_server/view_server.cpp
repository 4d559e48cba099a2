/*
 * Builds the `logs view` application on top of the base server. The constructor reads and checks
 * the allowed live origins only when a run directory is given, then makes the live channel over
 * this object, which serves as both the application and the host. Through the host methods below,
 * the live channel can register a found archive, publish the result id and close the static
 * archive. results_list answers 400 until that id is known.
 */
#include "tesmar/log/commands/view_server/view_server.hpp"

#include "platform/errors/errors.hpp"
#include "tesmar/configuration/configuration.hpp"

namespace tesmar::log::commands::view_server {

ViewServer::ViewServer(ServerOptions options) : server::LogViewerServer(options) {
    liveview::LiveOptions live_options;
    if (options.runinfo_dir) {
        live_options.runinfo_dir = *options.runinfo_dir;
        // Origins besides the viewer's own that may open the live channel (none by default).
        const nlohmann::ordered_json origins = configuration::cfg().get(CFG_LIVEVIEW_ALLOWED_ORIGINS, nlohmann::ordered_json::array());
        // A configured value that is not a list stops construction with ValueError. Every entry
        // must be a non-empty text other than "*", otherwise construction stops and the message
        // shows the offending entry.
        if (!origins.is_array()) {
            throw platform::ValueError(std::string(CFG_LIVEVIEW_ALLOWED_ORIGINS) + " must be a list of origins");
        }
        for (const auto& origin : origins) {
            if (!origin.is_string() || origin.get<std::string>().empty() || origin.get<std::string>() == "*") {
                throw platform::ValueError(std::string(CFG_LIVEVIEW_ALLOWED_ORIGINS) +
                                           " must list origins such as \"http://host:port\", not " + origin.dump());
            }
            live_options.allowed_origins.push_back(origin.get<std::string>());
        }
    }
    // keep_alive is passed on in both modes, while the origins and run directory are set only in
    // live mode.
    live_options.keep_alive = options.keep_alive;
    live = std::make_unique<liveview::LiveViewSIO>(*this, *this, std::move(live_options));
}

ViewServer::~ViewServer() = default;

boost::asio::awaitable<platform::web::Response> ViewServer::results_list(platform::web::Request& request) {
    // An id that is set but empty counts as unknown, like an unset one.
    if (res_uuid && !res_uuid->empty()) co_return co_await server::LogViewerServer::results_list(request);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["detail"] = "Job is still running, please try liveview with socket connetion";
    body["status"] = "running";
    co_return platform::web::json_response(std::move(body), 400, _default_header);
}

std::string ViewServer::add_archive(const std::filesystem::path& found) { return archives->add_archive(found); }

void ViewServer::set_res_uuid(std::string result_id) { res_uuid = std::move(result_id); }

bool ViewServer::close_archive() {
    if (!archive) return false;
    archive->close();
    return true;
}

}  // namespace tesmar::log::commands::view_server
