// One accepted connection: TLS handshake, the choice between HTTP/1.1 and
// HTTP/2, and the hand-over of requests to the handler.
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <ctime>
#include <type_traits>

#include "internal/httpserver/http2.h"
#include "internal/httpserver/server_impl.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace log = platform::log;
using asio::use_awaitable;

const std::string& HTTPDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

namespace {

// A ByteStream over the connection's stream (plain TCP or TLS over it).
template <class Stream>
class StreamOf final : public ByteStream {
 public:
  explicit StreamOf(Stream& s) : s_(s) {}

  asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(std::span<char> into,
                                                                         std::chrono::milliseconds timeout) override {
    beast::get_lowest_layer(s_).expires_after(timeout);
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(use_awaitable));
    co_return std::pair{ec, n};
  }

  asio::awaitable<boost::system::error_code> Write(std::string_view head, std::string_view body,
                                                   std::chrono::milliseconds timeout) override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // A response nearly always fits the socket's send buffer: written at
      // once it needs no asynchronous operation, timer or hand-over.
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                asio::buffer(body.data(), body.size())};
      boost::system::error_code ec;
      size_t n = s_.socket().write_some(buffers, ec);
      if (ec && ec != asio::error::would_block) co_return ec;
      if (n >= head.size()) {
        body.remove_prefix(n - head.size());
        head = {};
      } else {
        head.remove_prefix(n);
      }
      if (head.empty() && body.empty()) co_return boost::system::error_code();
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
    beast::get_lowest_layer(s_).expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(s_, buffers, asio::as_tuple(use_awaitable));
    co_return ec;
  }

  asio::awaitable<void> Close() override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      boost::system::error_code ec;
      s_.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    } else {
      beast::get_lowest_layer(s_).expires_after(std::chrono::seconds(1));
      co_await s_.async_shutdown(asio::as_tuple(use_awaitable));
    }
  }

 private:
  Stream& s_;
};

}  // namespace

asio::awaitable<bool> Server::Impl::RunHandler(const std::shared_ptr<HandlerJob>& job) {
  auto run = [this](HandlerJob& j) {
    try {
      handler->ServeHTTP(j.resp, j.req);
    } catch (const std::exception& e) {
      // Handlers report by status; an escaping exception is a bug, not a crash.
      logger.Error("http: panic serving request", log::String("name", name), log::String("path", j.req.path),
                   log::String("err", e.what()));
      j.resp = BufferedResponse();
      j.resp.WriteHeader(500);
    }
  };
  if (!handler->MayBlock(job->req)) {
    run(*job);
    if (job->finished) job->finished();
    co_return true;
  }
  // The wait for the pool ends with the handler, or earlier with a terminal
  // cancellation; whichever comes first completes it (both on the caller's
  // executor, so no lock is needed).
  // (The initiation is a named object: g++ 12 mishandles lambda temporaries
  // inside a co_await expression.)
  bool waits = handler->WaitsOnPeers(job->req);
  auto initiation = [this, waits, job = std::shared_ptr<HandlerJob>(job)](auto completion) {
    using Completion = decltype(completion);
    struct Wait {
      explicit Wait(Completion c) : completion(std::move(c)) {}
      Completion completion;
      bool done = false;
    };
    auto slot = asio::get_associated_cancellation_slot(completion);
    auto ex = asio::get_associated_executor(completion);
    auto wait = std::make_shared<Wait>(std::move(completion));
    auto complete = [slot](Wait& w, bool completed) mutable {
      if (w.done) return;
      w.done = true;
      if (slot.is_connected()) slot.clear();
      std::move(w.completion)(completed);
    };
    auto finish = [wait, complete](bool completed) mutable { complete(*wait, completed); };
    if (slot.is_connected()) {
      // Only the job owns the wait: a job dropped unrun (the pool stopped)
      // takes the waiting coroutine with it, where a strong reference in the
      // slot would keep it, and the connection it holds, alive in a cycle.
      std::weak_ptr<Wait> weak = wait;
      slot.assign([ex, weak, complete](asio::cancellation_type type) mutable {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        asio::post(ex, [w, complete]() mutable { complete(*w, false); });
      });
    }
    auto work = [this, job = job, ex, finish]() mutable {
      auto done = [job, ex, finish]() mutable {
        if (job->finished) job->finished();
        asio::post(ex, [finish]() mutable { finish(true); });
      };
      if (job->abandoned) return done();
      // The handler may hand the rest of its work on (its own threads wait
      // for the provider) and free this thread; the answer goes once it is done.
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto finishOnce = [once, done]() mutable {
        if (!once->exchange(true)) done();
      };
      try {
        handler->ServeHTTPAsync(job->resp, job->req, finishOnce);
      } catch (const std::exception& e) {
        logger.Error("http: panic serving request", log::String("name", name), log::String("path", job->req.path),
                     log::String("err", e.what()));
        if (!once->load()) {
          job->resp = BufferedResponse();
          job->resp.WriteHeader(500);
        }
        finishOnce();
      }
    };
    if (waits) {
      RunWaiting(std::move(work));
    } else {
      asio::post(*pool, std::move(work));
    }
  };
  bool completed = co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(initiation, use_awaitable);
  co_return completed;
}

void Server::Impl::RunWaiting(std::function<void()> work) {
  {
    platform::sync::MutexLock lock(waitingMu);
    if (waitingRunning >= options.waitingHandlerThreads) {
      waitingQueue.push_back(std::move(work));
      return;
    }
    ++waitingRunning;
  }
  // The thread that took a turn in the share runs the queued ones after its
  // own, so the share never holds more threads than it may.
  asio::post(*pool, [this, work = std::move(work)]() mutable {
    for (;;) {
      work();
      platform::sync::MutexLock lock(waitingMu);
      if (waitingQueue.empty()) {
        --waitingRunning;
        return;
      }
      work = std::move(waitingQueue.front());
      waitingQueue.pop_front();
    }
  });
}

asio::awaitable<void> Server::Impl::HandleConn(tcp::socket sock, std::shared_ptr<ConnState> cs, uint64_t id) {
  auto accepted = std::chrono::steady_clock::now();
  // A "total" cancellation ends a connection only while it waits for a
  // request; one that serves a request ends after its answer (it sees the
  // stop then). "terminal" always passes.
  // (The filter lives in the signal, which cs owns: hence no shared_ptr.)
  co_await asio::this_coro::reset_cancellation_state([state = cs.get()](asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
      return asio::cancellation_type::terminal;
    }
    if ((type & asio::cancellation_type::total) != asio::cancellation_type::none && state->idle) {
      return asio::cancellation_type::terminal;
    }
    return asio::cancellation_type::none;
  });
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = FormatEndpoint(ep);
    sock.set_option(tcp::no_delay(true), ec);
    // Synchronous writes return would_block instead of waiting (plain TCP
    // tries each response that way first); asynchronous ones are unaffected.
    if (!tls) sock.non_blocking(true, ec);
  }
  beast::tcp_stream stream(std::move(sock));
  try {
    if (!tls) {
      StreamOf<beast::tcp_stream> bytes(stream);
      co_await ServeHTTP1(bytes, *cs, false, remote, accepted);
    } else {
      asio::ssl::stream<beast::tcp_stream&> ss(stream, *tls);
      stream.expires_after(options.readHeaderTimeout);
      auto [ec] = co_await ss.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          logger.Error(fmt::format("http: TLS handshake error from {}: {}", remote, ec.message()),
                       log::String("name", name));
        }
      } else {
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ss.native_handle(), &proto, &len);
        if (std::string_view(reinterpret_cast<const char*>(proto), len) == "h2") {
          stream.expires_never();
          cs->idle = false;
          Http2Limits limits{options.readTimeout,  options.writeTimeout,         options.maxHeaderBytes,
                             options.maxBodyBytes, options.maxConcurrentStreams, headBudget.get()};
          Http2Hooks hooks;
          hooks.runHandler = [this](const std::shared_ptr<HandlerJob>& job) { return RunHandler(job); };
          hooks.shuttingDown = [this] { return shuttingDown.load(); };
          hooks.overBudget = [this] { NoteOverBudget(); };
          hooks.setDrain = [cs](std::function<void()> f) { cs->drain = std::move(f); };
          co_await ServeHTTP2(ss, limits, hooks, remote, HTTPDate);
        } else {
          StreamOf<asio::ssl::stream<beast::tcp_stream&>> bytes(ss);
          co_await ServeHTTP1(bytes, *cs, true, remote, accepted);
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    // A terminal cancellation surfaces as an aborted operation: the stop
    // asked for it, nothing failed.
    if (e.code() != asio::error::operation_aborted) {
      logger.Error("http: connection failed", log::String("name", name), log::String("remote", remote),
                   log::String("err", e.what()));
    }
  } catch (const std::exception& e) {
    logger.Error("http: connection failed", log::String("name", name), log::String("remote", remote),
                 log::String("err", e.what()));
  }
  cs->ended = true;
  cs->drain = nullptr;
  boost::system::error_code ec;
  stream.socket().close(ec);
  Unregister(id);
}

}  // namespace lantora::httpserver
