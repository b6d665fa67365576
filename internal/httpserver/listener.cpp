// The accept loop, serving until stopped, and the graceful stop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/platform/sync/mutex.h"

#include "internal/httpserver/server_impl.h"

namespace lantora::httpserver {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// Accept errors that pass by themselves (descriptor exhaustion and the like):
// retried after a growing pause so they never spin the CPU.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      // The same number can mean something else in another category, so only codes of the system
      // category are taken for errno values.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Retry pauses: short at first, so a passing shortage costs little latency,
// and never longer than this, so accepting resumes soon after it ends.
constexpr auto kFirstAcceptRetry = 5ms;
constexpr auto kMaxAcceptRetry = 250ms;
constexpr auto kAcceptLogInterval = 1s;

}  // namespace

// Counts each failure but writes at most one line per interval, with the failures since the
// previous line. When accepts keep failing at once, the first is logged at 0ms; the pauses of 5,
// 10, 20, 40, 80, 160 and then 250ms bring the next line at 1065ms, with a count of 9. It takes no
// lock, because the accept loop calls it on its strand.
void Server::Impl::LogAcceptError(const boost::system::error_code& ec, std::chrono::milliseconds retry) {
  ++acceptErrorsSinceLog;
  auto now = std::chrono::steady_clock::now();
  if (lastAcceptLog != std::chrono::steady_clock::time_point{} && now - lastAcceptLog < kAcceptLogInterval) return;
  logger.Error(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), retry.count()),
               log::String("name", name), log::Uint("failures", acceptErrorsSinceLog));
  lastAcceptLog = now;
  acceptErrorsSinceLog = 0;
}

// Takes a mutex, unlike the accept log, since connections are spread over several io_contexts,
// each run by its own thread. A zero time means nothing was logged yet, so the first refusal is
// written at once.
void Server::Impl::NoteOverBudget() {
  platform::sync::MutexLock lock(overBudgetMu);
  ++overBudgetSinceLog;
  auto now = std::chrono::steady_clock::now();
  if (lastOverBudgetLog != std::chrono::steady_clock::time_point{} && now - lastOverBudgetLog < kAcceptLogInterval) {
    return;
  }
  logger.Warn("http: request heads of all connections hold their whole budget, refusing requests with large heads",
              log::String("name", name), log::Uint("refused", overBudgetSinceLog),
              log::Uint("budget_bytes", options.maxHeadBytesInFlight));
  lastOverBudgetLog = now;
  overBudgetSinceLog = 0;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds delay = kFirstAcceptRetry;
  asio::steady_timer pause(*acceptStrand);
  for (;;) {
    // The context is chosen before the accept: the new socket is bound to its executor and the
    // coroutine below is spawned on the same one, so a connection's I/O stays on one thread.
    auto ex = NextContext().get_executor();
    auto [ec, sock] = co_await acceptor->async_accept(ex, asio::as_tuple(use_awaitable));
    if (ec) {
      // The flag is tested besides the abort code because a close during the retry pause finds no
      // accept to abort; the next accept then fails with a different error.
      if (shuttingDown || ec == asio::error::operation_aborted) co_return;
      if (TemporaryAcceptError(ec)) {
        LogAcceptError(ec, delay);
        pause.expires_after(delay);
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        delay = std::min(delay * 2, std::chrono::milliseconds(kMaxAcceptRetry));
        continue;
      }
      // Stored before the contexts stop, because Serve reads it once its own run has returned.
      serveError = Errorf("accept: {}", ec.message());
      StopContexts();
      co_return;
    }
    delay = kFirstAcceptRetry;
    auto cs = std::make_shared<ConnState>(ex);
    uint64_t id;
    {
      // Registered before the coroutine starts. On another io thread it could otherwise end first,
      // and an erase by id that came before the insert would leave an entry that keeps Shutdown
      // waiting until its deadline.
      platform::sync::MutexLock lock(connMu);
      id = nextConn++;
      conns.emplace(id, cs);
    }
    // The completion handler owns cs: the coroutine's own reference goes
    // with its frame, before co_spawn lets go of the signal's slot.
    auto slot = cs->signal.slot();
    asio::co_spawn(ex, HandleConn(std::move(sock), cs, id),
                   asio::bind_cancellation_slot(slot, [cs](const std::exception_ptr&) {}));
  }
}

void Server::Impl::Unregister(uint64_t id) {
  platform::sync::MutexLock lock(connMu);
  conns.erase(id);
  connCv.NotifyAll();
}

Status Server::Impl::Serve() {
  Result<tcp::acceptor> acc = [&]() -> Result<tcp::acceptor> {
    std::optional<std::string> pid;
    // A given environment replaces the process's own entirely, even when it has no LISTEN_PID. The
    // value is compared as text with our pid, so a variable inherited from a process that was
    // meant to take the socket does not count here.
    if (options.environment) {
      if (auto it = options.environment->find("LISTEN_PID"); it != options.environment->end()) pid = it->second;
    } else if (const char* v = std::getenv("LISTEN_PID"); v != nullptr) {
      pid = v;
    }
    if (name == "server" && pid && *pid == std::to_string(getpid())) return SystemdFileListener();
    return OpenSocket();
  }();
  if (!acc) return Fail(acc.error());
  acceptor.emplace(std::move(*acc));
  boost::system::error_code ec;
  std::string local = FormatEndpoint(acceptor->local_endpoint(ec));
  {
    platform::sync::MutexLock lock(addrMu);
    addr = local;
  }
  addrCv.NotifyAll();
  logger.Info(fmt::format("start {} {} listener on {}", http.TLS ? "HTTPS" : "HTTP", name, local),
              log::String("name", name));
  asio::co_spawn(*acceptStrand, AcceptLoop(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Without a guard, run would return at once on a context that has no connection yet. With one,
  // it lasts until StopContexts.
  for (auto& c : iocs) work.push_back(asio::make_work_guard(*c));
  std::vector<std::jthread> threads;
  for (size_t i = 1; i < iocs.size(); ++i) threads.emplace_back([c = iocs[i].get()] { c->run(); });
  MainContext().run();
  threads.clear();
  if (serveError) {
    return Fail("{}: {}", http.TLS ? "serve TLS" : "serve", *serveError);
  }
  return Fail(ErrServerClosed());
}

void Server::Impl::StopContexts() {
  for (auto& c : iocs) c->stop();
}

void Server::Impl::CancelConnections(asio::cancellation_type type) {
  platform::sync::MutexLock lock(connMu);
  for (auto& [id, cs] : conns) {
    // Posted because a cancellation signal must be emitted where its connection runs, not from the
    // stopping thread. A post never runs inline, so Cancel is not called under this lock, and the
    // copy of cs keeps the state alive until then.
    asio::post(cs->executor, [cs, type] { cs->Cancel(type); });
  }
}

Status Server::Impl::Shutdown() {
  if (iocs.empty()) return Fail("http {} server is nil", name);
  auto deadline = std::chrono::steady_clock::now() + options.shutdownTimeout;
  shuttingDown = true;
  asio::post(*acceptStrand, [this] {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  // Waiting connections end now; busy ones after their answer (they see
  // shuttingDown), HTTP/2 ones once their open streams are done.
  CancelConnections(asio::cancellation_type::total);
  platform::sync::MutexLock lock(connMu);
  std::optional<Error> err;
  auto none = [&]() LANTORA_REQUIRES(connMu) { return conns.empty(); };
  if (!connCv.WaitUntil(lock, deadline, none)) {
    err = Wrap(ErrDeadlineExceeded(), "graceful shutdown");
    // CancelConnections takes connMu itself, so holding it here would deadlock. The error is
    // already set: a forced stop is reported as a failure even if the last connections leave
    // within the extra second.
    lock.Unlock();
    CancelConnections(asio::cancellation_type::terminal);
    lock.Lock();
    // Cut connections end at once; a handler still running finishes on
    // the pool with nobody waiting for it.
    connCv.WaitFor(lock, 1s, none);
  }
  lock.Unlock();
  StopContexts();
  if (err) return Fail(*err);
  return {};
}

}  // namespace lantora::httpserver
