#include "tesmar/log/commands/view_server/view_server.hpp"

#include "platform/errors/errors.hpp"

namespace tesmar::log::commands::view_server {

namespace {

ServerOptions checked(ServerOptions options) {
    if (options.runinfo_dir) {
        throw platform::Error("live view is not available yet: open a finished job's archive instead");
    }
    return options;
}

}  // namespace

ViewServer::ViewServer(ServerOptions options) : server::LogViewerServer(checked(std::move(options))) {}

boost::asio::awaitable<platform::web::Response> ViewServer::results_list(platform::web::Request& request) {
    if (res_uuid && !res_uuid->empty()) co_return co_await server::LogViewerServer::results_list(request);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["detail"] = "Job is still running, please try liveview with socket connetion";
    body["status"] = "running";
    co_return platform::web::json_response(std::move(body), 400, _default_header);
}

}  // namespace tesmar::log::commands::view_server
