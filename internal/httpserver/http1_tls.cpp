// HTTP/1.1 over TLS (ALPN chose "http/1.1" or nothing).
#include <boost/asio/ssl/stream.hpp>

#include "internal/httpserver/http1_serve.h"

namespace lantora::httpserver {

using TLSStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

template boost::asio::awaitable<void> Server::Impl::ServeHTTP1<TLSStream>(TLSStream&, ConnState&, bool,
                                                                          const std::string&);

}  // namespace lantora::httpserver
