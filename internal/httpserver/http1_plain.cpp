// HTTP/1.1 over plain TCP.
#include "internal/httpserver/http1_serve.h"

namespace lantora::httpserver {

// Emits the coroutine's code for plain TCP here; CloseStream then takes its socket half-close
// branch, and no TLS shutdown is awaited.
template boost::asio::awaitable<void> Server::Impl::ServeHTTP1<boost::beast::tcp_stream>(boost::beast::tcp_stream&,
                                                                                         ConnState&, bool,
                                                                                         const std::string&);

}  // namespace lantora::httpserver
