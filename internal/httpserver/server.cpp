// The listener's public face: construction, Listen with its graceful stop,
// and the hand-over of results between the service thread and serving.
#include "internal/httpserver/server.h"

#include <algorithm>
#include <thread>

#include "internal/httpserver/server_impl.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::httpserver {

namespace log = platform::log;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::string& Server::Name() const { return impl_->name; }

// The address is read under the same lock as the wait, so a timeout yields the empty string. It is
// cleared again when Listen ends, so a later call waits for the next start.
std::string Server::WaitAddr(std::chrono::milliseconds timeout) const {
  platform::sync::MutexLock lock(impl_->addrMu);
  impl_->addrCv.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(impl_->addrMu) { return !impl_->addr.empty(); });
  return impl_->addr;
}

std::unique_ptr<Server> NewHTTPServer(std::string name, log::Logger logger, std::shared_ptr<Handler> router,
                                      const HTTPSection& http, Options options) {
  auto impl = std::make_unique<Server::Impl>();
  impl->name = std::move(name);
  impl->logger = std::move(logger);
  impl->handler = std::move(router);
  impl->http = http;
  impl->options = options;
  impl->headBudget = std::make_unique<HeadBudget>(options.maxHeadBytesInFlight);
  if (impl->options.ioThreads < 1) impl->options.ioThreads = 1;
  if (impl->options.handlerThreads < 2) impl->options.handlerThreads = 2;
  // Runs after handlerThreads is raised to at least 2, since clamp needs an upper bound no lower
  // than 1. The default 24 of 32 stays as it is; with 1 handler thread asked for, the pool gets 2
  // and waiting handlers may take 1.
  impl->options.waitingHandlerThreads =
      std::clamp(impl->options.waitingHandlerThreads, 1, impl->options.handlerThreads - 1);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::function<std::shared_ptr<const Certificate>()> Server::GetCertificateFunc() const {
  Impl* impl = impl_.get();
  // Holds a plain pointer to the Impl, so the function must not outlive the Server. Each call
  // returns its own shared reference, which keeps a certificate alive for its user after a reload
  // has replaced it.
  return [impl]() {
    platform::sync::ReaderLock lock(impl->tlsCertificateMu);
    return impl->tlsCertificate;
  };
}

Status Server::Reload(const Context&) { return impl_->Reload(); }

Status Server::Listen(const Context& ctx) {
  Impl& s = *impl_;
  if (!s.handler) return {};
  if (s.http.TLS) {
    if (auto st = s.Reload(); !st) return st;
    if (auto st = s.SetUpTLS(); !st) return st;
  }
  s.iocs.clear();
  // Built anew for each Listen, because a stopped io_context does not run again without a restart.
  // The hint of 1 matches the single thread that runs each.
  for (int i = 0; i < s.options.ioThreads; ++i) s.iocs.push_back(std::make_unique<boost::asio::io_context>(1));
  s.pool = std::make_unique<boost::asio::thread_pool>(s.options.handlerThreads);
  s.acceptStrand.emplace(boost::asio::make_strand(s.MainContext()));
  s.shuttingDown = false;

  platform::sync::Mutex mu;  // guards result
  platform::sync::CondVar cv;
  std::optional<Status> result;
  std::jthread serveThread([&] {
    Status st = s.Serve();
    platform::sync::MutexLock lock(mu);
    result = std::move(st);
    cv.NotifyAll();
  });

  // Joins the serving thread and then the pool, so neither I/O nor a handler is running when the
  // objects they use are destroyed. What holds an executor goes before the io_contexts.
  auto finish = [&]() {
    serveThread.join();
    s.pool->join();
    s.acceptor.reset();
    {
      // Connections cut at the end of a forced stop never unregistered; their
      // executors must go before the io_context they belong to.
      platform::sync::MutexLock lock(s.connMu);
      s.conns.clear();
    }
    s.acceptStrand.reset();
    s.iocs.clear();
    s.pool.reset();
    platform::sync::MutexLock lock(s.addrMu);
    s.addr.clear();
  };

  platform::sync::MutexLock lock(mu);
  cv.Wait(lock, ctx.StopToken(), [&] { return result.has_value(); });
  if (result) {
    Status st = std::move(*result);
    lock.Unlock();
    finish();
    if (st) return {};
    return Fail("error http {} listening: {}", s.name, st.error());
  }
  // The serving thread needs mu to store its result; joining it in finish with the lock held would
  // never end.
  lock.Unlock();
  s.logger.Info(fmt::format("start graceful shutdown of http {} listener", s.name), log::String("name", s.name));
  Status down = s.Shutdown();
  // A stop that overran its time is logged but does not make Listen fail, and the result of
  // serving is then not looked at.
  if (!down && !Is(down.error(), ErrCanceled())) {
    s.logger.Error(fmt::format("error graceful shutdown {}: {}", s.name, down.error().Text()),
                   log::String("name", s.name));
    finish();
    return {};
  }
  finish();
  // Read without mu, as finish has joined the only thread that writes it. ErrServerClosed is the
  // expected end here and is not reported.
  Status st = result ? std::move(*result) : Status{};
  if (!st && !Is(st.error(), ErrServerClosed())) {
    auto err = Errorf("error during shutdown of http {} listener: {}", s.name, st.error());
    s.logger.Error(err.Text(), log::String("name", s.name));
    return Fail(err);
  }
  s.logger.Info(fmt::format("http {} listener successfully terminated", s.name), log::String("name", s.name));
  return {};
}

}  // namespace lantora::httpserver
