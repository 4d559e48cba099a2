#include "platform/socketio/engineio.hpp"

namespace platform::engineio {

struct Server::Impl {
    Options options;
};

Server::Server(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }
Server::~Server() = default;
const Options& Server::options() const { return impl_->options; }
void Server::attach(platform::web::Application&) {}
bool Server::send(const std::string&, Message) { return false; }
void Server::close(const std::string&) {}
bool Server::is_open(const std::string&) const { return false; }
std::size_t Server::session_count() const { return 0; }

}  // namespace platform::engineio
