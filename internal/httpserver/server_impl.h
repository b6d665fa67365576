// The listener's inner state, shared by the translation units of this
// package only (it pulls in Asio; nothing outside the package includes it).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/httpserver/head_budget.h"
#include "internal/httpserver/server.h"
#include "internal/platform/sync/mutex.h"

namespace boost::asio::ssl {
class context;
}

namespace lantora::httpserver {

using tcp = boost::asio::ip::tcp;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// A connection runs on the executor of the io_context it was given. Each of
// those is run by one I/O thread alone, so the executor already keeps the
// connection's handlers from running at once, as a strand would, without
// the strand's queue and lock on every hand-over.
using ConnExecutor = boost::asio::io_context::executor_type;

// The byte stream of one connection (plain TCP or TLS), so that HTTP/1.1 is
// written once, without templates over the stream type. Each call ends with
// an error when `timeout` passes first.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      std::span<char> into, std::chrono::milliseconds timeout) = 0;
  // Writes head, then body.
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string_view head, std::string_view body,
                                                                  std::chrono::milliseconds timeout) = 0;
  // Ends the connection in order (TLS close_notify, or a TCP half-close).
  virtual boost::asio::awaitable<void> Close() = 0;
};

// One accepted connection, as seen by the graceful stop. Everything here is
// used on the connection's executor only.
struct ConnState {
  explicit ConnState(ConnExecutor ex) : executor(std::move(ex)) {}
  ConnExecutor executor;
  // Attached to the connection's coroutine when it is spawned. "total" asks
  // it to end once nothing is lost by ending (at once when it waits for a
  // request, after the answer when it serves one); "terminal" ends it now.
  boost::asio::cancellation_signal signal;
  // Waiting for the next request with nothing of it read yet.
  bool idle = true;
  // The coroutine has finished; the signal has no listener any more.
  bool ended = false;
  // Set by an HTTP/2 connection: finish the open streams, then go away.
  std::function<void()> drain;

  // Delivers a cancellation to the connection (on its executor).
  void Cancel(boost::asio::cancellation_type type) {
    if (ended) return;
    if ((type & boost::asio::cancellation_type::total) != boost::asio::cancellation_type::none && drain) drain();
    signal.emit(type);
  }
};

// A request and its answer, owned together so that a handler still running
// on the pool keeps them alive after its connection gave up on it.
struct HandlerJob {
  Request req;
  BufferedResponse resp;
  // Called once the handler has returned (on whichever thread ran it),
  // also when nobody waits for the answer any more.
  std::function<void()> finished;
  // Set when nobody wants the answer any more (an HTTP/2 stream reset): a
  // handler that has not started yet is skipped.
  std::atomic<bool> abandoned{false};
};

struct Server::Impl {
  Impl();
  ~Impl();

  std::string name;
  platform::log::Logger logger;
  std::shared_ptr<Handler> handler;
  HTTPSection http;
  Options options;
  // Heads of all connections together (HTTP/1.1 and HTTP/2).
  std::unique_ptr<HeadBudget> headBudget;
  // Refusals for want of room in it, logged at most once a second.
  platform::sync::Mutex overBudgetMu;
  std::chrono::steady_clock::time_point lastOverBudgetLog LANTORA_GUARDED_BY(overBudgetMu){};
  uint64_t overBudgetSinceLog LANTORA_GUARDED_BY(overBudgetMu) = 0;

  mutable platform::sync::SharedMutex tlsCertificateMu;
  std::shared_ptr<const Certificate> tlsCertificate LANTORA_GUARDED_BY(tlsCertificateMu);  // swapped on reload

  // Run state of one Listen. One io_context per I/O thread, each run by
  // that thread alone, so a connection's work never contends for a lock
  // with another thread's; the first also runs the acceptor.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  size_t nextIoc = 0;  // accept strand only
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::unique_ptr<boost::asio::ssl::context> tls;
  // The acceptor and everything that touches it run on this strand, so the
  // graceful stop's close never races an accept in flight.
  std::optional<Strand> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> shuttingDown{false};
  std::optional<Error> serveError;  // written on the accept loop only

  // Accept failures are logged at most once a second (a descriptor shortage
  // fails every attempt); accept strand only.
  std::chrono::steady_clock::time_point lastAcceptLog{};
  uint64_t acceptErrorsSinceLog = 0;

  // Handlers that wait on outside peers: how many run, and the ones that
  // wait for their turn (oldest first).
  platform::sync::Mutex waitingMu;
  int waitingRunning LANTORA_GUARDED_BY(waitingMu) = 0;
  std::deque<std::function<void()>> waitingQueue LANTORA_GUARDED_BY(waitingMu);

  platform::sync::Mutex connMu;
  platform::sync::CondVar connCv;  // a connection unregistered
  uint64_t nextConn LANTORA_GUARDED_BY(connMu) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns LANTORA_GUARDED_BY(connMu);

  mutable platform::sync::Mutex addrMu;
  mutable platform::sync::CondVar addrCv;  // the listener has its address
  std::string addr LANTORA_GUARDED_BY(addrMu);

  Status Reload();
  Status SetUpTLS();
  Result<tcp::acceptor> OpenSocket();
  Result<tcp::acceptor> SystemdFileListener();
  Status Serve();
  Status Shutdown();
  boost::asio::io_context& MainContext() { return *iocs.front(); }
  // The I/O thread that serves the next accepted connection (in turn).
  boost::asio::io_context& NextContext() { return *iocs[nextIoc++ % iocs.size()]; }
  void StopContexts();

  boost::asio::awaitable<void> AcceptLoop();
  void LogAcceptError(const boost::system::error_code& ec, std::chrono::milliseconds retry);
  // A request (HTTP/2: a connection) refused for want of room in headBudget.
  void NoteOverBudget();
  boost::asio::awaitable<void> HandleConn(tcp::socket sock, std::shared_ptr<ConnState> cs, uint64_t id);
  boost::asio::awaitable<void> ServeHTTP1(ByteStream& stream, ConnState& cs, bool tls, const std::string& remote,
                                          std::chrono::steady_clock::time_point accepted);
  // Runs the handler, on the I/O thread when it never blocks, else on the
  // handler pool. False when a terminal cancellation came first: the job
  // then finishes by itself and its answer is dropped.
  boost::asio::awaitable<bool> RunHandler(const std::shared_ptr<HandlerJob>& job);
  // Runs work on the handler pool within the share of handlers that wait on
  // peers, at once or when one of those ends.
  void RunWaiting(std::function<void()> work);
  // Sends `type` to every connection (each on its own executor).
  void CancelConnections(boost::asio::cancellation_type type);
  void Unregister(uint64_t id);
};

// "127.0.0.1:8080" / "[::1]:8080", with IPv4-mapped addresses unmapped.
std::string FormatEndpoint(const tcp::endpoint& ep);

// The Date header, formatted once per second per thread.
const std::string& HTTPDate();

}  // namespace lantora::httpserver
