#include "platform/socketio/socketio.hpp"

namespace platform::socketio {

struct Server::Impl {
    Options options;
};

Server::Server(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }
Server::~Server() = default;
void Server::attach(platform::web::Application&) {}
void Server::on_connect(const std::string&, ConnectHandler) {}
void Server::on_disconnect(const std::string&, DisconnectHandler) {}
void Server::on(const std::string&, const std::string&, EventHandler) {}
boost::asio::awaitable<void> Server::emit(std::string, Json, std::string, std::optional<std::string>) { co_return; }
boost::asio::awaitable<void> Server::emit_args(std::string, Json, std::string, std::optional<std::string>) { co_return; }
boost::asio::awaitable<void> Server::disconnect(std::string) { co_return; }
std::vector<std::string> Server::clients(const std::string&) const { return {}; }

}  // namespace platform::socketio
