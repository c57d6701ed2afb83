/*
 * HttpServer is a thin front for the engine: it builds one Engine inside a privately allocated
 * Impl and forwards Bind, LocalAddr, Serve and Shutdown to it unchanged, so the header needs none
 * of the engine's types.
 */
#include "internal/server/listener.h"

#include <utility>

#include "internal/server/engine.h"

namespace orvn::server {

using detail::Engine;

struct HttpServer::Impl {
  Impl(Handler handler, std::optional<tlscert::Pair> tls, HttpServerOptions options)
      : engine(std::move(handler), std::move(tls), options) {}
  Engine engine;
};

HttpServer::HttpServer(Handler handler, std::optional<tlscert::Pair> tls,
                       HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(tls), options)) {}

// Defined here, where Impl is complete, so the unique_ptr can destroy it.
HttpServer::~HttpServer() = default;

Err HttpServer::Bind(const std::string& addr) { return impl_->engine.Bind(addr); }

std::string HttpServer::LocalAddr() const { return impl_->engine.LocalAddr(); }

Err HttpServer::Serve() { return impl_->engine.Serve(); }

void HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.Shutdown(deadline);
}

}  // namespace orvn::server
