// HTTP/2 on a TLS connection whose ALPN chose "h2" (internal to the server).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "internal/httpserver/server_impl.h"

namespace lantora::httpserver {

struct Http2Limits {
  std::chrono::milliseconds readTimeout;
  std::chrono::milliseconds writeTimeout;
  size_t maxHeaderBytes;          // decoded header fields of all open streams together
  size_t maxBodyBytes;            // request bodies of all open streams together
  uint32_t maxConcurrentStreams;  // also the most handlers one connection runs at once
  HeadBudget* headBudget;         // the listener's, for all connections together
};

struct Http2Hooks {
  // Server::Impl::RunHandler: false when cancelled before the handler ended.
  std::function<boost::asio::awaitable<bool>(const std::shared_ptr<HandlerJob>&)> runHandler;
  std::function<bool()> shuttingDown;
  // The connection is sent away for want of room in the budget of heads.
  std::function<void()> overBudget;
  // Receives the function that asks the connection to finish and go away.
  std::function<void(std::function<void()>)> setDrain;
};

using TLSStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

// Serves the connection until the peer leaves, it idles out or it is drained.
boost::asio::awaitable<void> ServeHTTP2(TLSStream& stream, Http2Limits limits, Http2Hooks hooks, std::string remote,
                                        const std::string& (*date)());

}  // namespace lantora::httpserver
