/*
 * Runs Redis commands over a bounded pool of connections by TCP, TLS or unix socket, finding the
 * master through Sentinel when so configured. A command goes from Do to exec, which borrows a
 * connection from acquire, uses RoundTrip on the calling thread and hands the connection back to
 * release. When no idle connection fits and a slot is free, acquire has dial connect and log in.
 * The pool, the known master and the generation counter share one mutex, which is released while
 * dialling and during a round trip. Raising the generation retires the connections made before it.
 */
#include <poll.h>

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

#include "internal/platform/redis/reader.h"
#include "internal/platform/redis/redis.h"
#include "internal/platform/redis/url_impl.h"
#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"

namespace lantora::platform::redis {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

struct HostPort {
  std::string host;
  std::string port;
  std::string Address() const {
    // Brackets an IPv6 host, as in "[::1]:6379", so that splitHostPort can undo it; exec relies on
    // this to get the host and port back from a connection's address.
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
};

Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  // The last colon splits, so "[::1]:26379" gives host "::1" and port "26379". An address that
  // ends in a colon has no port and is refused.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return Fail("redis: sentinel address {} is not host:port", text::Quote(addr));
  }
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Fail("redis: sentinel address {} has no host", text::Quote(addr));
  hp.host = host;
  hp.port = addr.substr(colon + 1);
  return hp;
}

// Decides how ConnectTCP names the server to TLS, since an IP address is matched differently from
// a DNS name.
bool isIPAddress(const std::string& host) {
  ErrorCode ec;
  (void)asio::ip::make_address(host, ec);  // only whether it parses matters
  return !ec;
}

// One connection with its own event loop: a command runs the loop on the
// calling thread until its reply, the deadline or the caller's context.
class Conn {
 public:
  // gen is the pool's generation when the dial began, not when it ended, so a connection whose
  // dial overlaps a failure elsewhere counts as old.
  Conn(std::size_t maxReplyBytes, std::uint64_t gen) : generation(gen), reader_(maxReplyBytes) {}

  std::string address;
  // Not to be used again; lost also says the link itself failed.
  bool broken = false;
  bool lost = false;
  const std::uint64_t generation;

  Status ConnectTCP(const HostPort& hp, ssl::context* tlsContext, const std::string& serverName,
                    Clock::time_point deadline, const Context& ctx) {
    address = hp.Address();
    // done and ec are captured by reference in the handlers. If await gives up, a handler may
    // still be pending, so the loop must not run again on this connection; broken marks that, and
    // destroying io_ drops the handler without calling it.
    bool done = false;
    ErrorCode ec;
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(hp.host, hp.port, [&](const ErrorCode& e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    // The one deadline covers resolving, connecting and the handshake together, so a slow lookup
    // leaves less time for the rest.
    if (auto st = await(done, deadline, ctx, "resolving"); !st) return st;
    if (ec) return Fail("{}: resolving {}: {}", ErrConnection(), address, ec.message());

    if (tlsContext != nullptr) {
      tls_.emplace(io_, *tlsContext);
    } else {
      tcp_.emplace(io_);
    }
    // Both kinds of connection share the code below: for TLS the plain socket lies under the
    // stream and must be connected before the handshake.
    tcp::socket& sock = tls_ ? tls_->next_layer() : *tcp_;
    done = false;
    // Tries the resolved endpoints in turn until one accepts; ec is set only if none did.
    asio::async_connect(sock, endpoints, [&](const ErrorCode& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (auto st = await(done, deadline, ctx, "connecting to"); !st) return st;
    if (ec) return Fail("{}: connecting to {}: {}", ErrConnection(), address, ec.message());
    // Sends small commands at once instead of waiting to fill a packet. A failure here costs only
    // speed, so ec is not looked at.
    sock.set_option(tcp::no_delay(true), ec);

    if (!tls_) return {};
    // The configured name takes precedence, which matters when the address dialled is not the one
    // in the certificate, as with a master named by Sentinel.
    const std::string& name = serverName.empty() ? hp.host : serverName;
    // OpenSSL checks the name itself, so that a mismatch is reported as one.
    SSL* h = tls_->native_handle();
    if (isIPAddress(name)) {
      // An IP address is checked against the certificate's IP entries, and no SNI is sent because
      // SNI carries only DNS names.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), name.c_str());
    } else {
      SSL_set_tlsext_host_name(h, name.c_str());
      SSL_set1_host(h, name.c_str());
    }
    // The name and the verify mode must be set before the handshake, which is where OpenSSL
    // applies them.
    tls_->set_verify_mode(ssl::verify_peer);
    done = false;
    tls_->async_handshake(ssl::stream_base::client, [&](const ErrorCode& e) {
      ec = e;
      done = true;
    });
    if (auto st = await(done, deadline, ctx, "TLS handshake with"); !st) return st;
    if (ec) return Fail("{}: TLS handshake with {}: {}", ErrConnection(), address, tlsMessage(ec));
    return {};
  }

  Status ConnectUnix(const std::string& path, Clock::time_point deadline, const Context& ctx) {
    address = path;
    unix_.emplace(io_);
    bool done = false;
    ErrorCode ec;
    unix_->async_connect(local::endpoint(path), [&](const ErrorCode& e) {
      ec = e;
      done = true;
    });
    if (auto st = await(done, deadline, ctx, "connecting to"); !st) return st;
    if (ec) return Fail("{}: connecting to {}: {}", ErrConnection(), address, ec.message());
    return {};
  }

  // Sends wire (count commands) and reads count replies.
  Result<std::vector<Reply>> RoundTrip(std::string_view wire, std::size_t count, Clock::time_point deadline,
                                       const Context& ctx) {
    bool done = false;
    ErrorCode ec;
    // The commands go out together before a reply is read. wire is not copied, so it must stay
    // valid until done, which the await below sees to.
    withStream([&](auto& s) {
      asio::async_write(s, asio::buffer(wire.data(), wire.size()), [&](const ErrorCode& e, std::size_t) {
        ec = e;
        done = true;
      });
    });
    if (auto st = await(done, deadline, ctx, "sending to"); !st) return std::unexpected(st.error());
    if (ec) return ioFailure("sending to", ec);

    std::vector<Reply> replies;
    replies.reserve(count);
    while (replies.size() < count) {
      // The reader is asked before the socket, as one read may hold several replies. With count 3
      // and a read that brings two, both are taken here and only the third causes another read.
      auto next = reader_.Next();
      if (!next) {
        // After a protocol error the start of the next reply is unknown, so the connection cannot
        // be reused. lost stays false because the link itself works.
        broken = true;
        return Fail("{} ({})", next.error(), address);
      }
      if (*next) {
        replies.push_back(std::move(**next));
        continue;
      }
      done = false;
      std::size_t n = 0;
      withStream([&](auto& s) {
        s.async_read_some(asio::buffer(buf_), [&](const ErrorCode& e, std::size_t got) {
          ec = e;
          n = got;
          done = true;
        });
      });
      if (auto st = await(done, deadline, ctx, "waiting for the reply from"); !st) return std::unexpected(st.error());
      if (ec) return ioFailure("reading from", ec);
      if (auto st = reader_.Feed(std::string_view(buf_.data(), n)); !st) {
        broken = true;
        return Fail("{} ({})", st.error(), address);
      }
    }
    // Error replies from the server are in the list like any other; RoundTrip fails only when the
    // exchange itself does.
    return replies;
  }

  // An idle connection that is readable has been closed by the server (or
  // sent something unasked): either way it is not to be used.
  bool Stale() {
    if (broken) return true;
    pollfd p{nativeFd(), POLLIN, 0};
    // With a time-out of 0 poll returns at once. Any result but 0 counts as stale, which includes
    // a hang-up and a failure of poll itself.
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  template <typename F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else if (tcp_) {
      f(*tcp_);
    } else {
      f(*unix_);
    }
  }

  int nativeFd() {
    if (tls_) return tls_->next_layer().native_handle();
    if (tcp_) return tcp_->native_handle();
    return unix_->native_handle();
  }

  std::string tlsMessage(const ErrorCode& ec) {
    std::string msg = ec.message();
    // "certificate verify failed" says little: add what was wrong.
    if (long v = SSL_get_verify_result(tls_->native_handle()); v != X509_V_OK) {
      msg += fmt::format(" ({})", X509_verify_cert_error_string(v));
    }
    return msg;
  }

  std::unexpected<Error> ioFailure(std::string_view what, const ErrorCode& ec) {
    // Setting lost makes release retire the connections of the same generation. A time-out in
    // await sets only broken, so one slow reply does not condemn the others.
    broken = true;
    lost = true;
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
      return Fail("{}: {} {}: connection closed by the server", ErrConnection(), what, address);
    }
    return Fail("{}: {} {}: {}", ErrConnection(), what, address, ec.message());
  }

  // Runs the event loop until done is set, the deadline passes or ctx ends;
  // a connection whose operation did not finish is broken.
  Status await(const bool& done, Clock::time_point deadline, const Context& ctx, std::string_view what) {
    // A loop that ran out of work or was stopped stays stopped until restarted, and run_one_until
    // would return at once. The restart comes before the stop callback is registered, or it could
    // wipe out a stop that had just arrived.
    io_.restart();
    std::stop_callback stop(ctx.StopToken(), [this] { io_.stop(); });
    // done is tested first, so an operation that has finished counts even if the deadline has
    // passed meanwhile.
    while (!done) {
      if (ctx.Done()) {
        broken = true;
        return Fail("redis: {} {}: {}", what, address, *ctx.Err());
      }
      if (Clock::now() >= deadline) {
        broken = true;
        // The caller's deadline may pass here before its context says so.
        if (auto cd = ctx.Deadline(); cd && *cd <= deadline) {
          return Fail("redis: {} {}: {}", what, address, ErrDeadlineExceeded());
        }
        return Fail("{}: {} {}", ErrTimeout(), what, address);
      }
      // Returns after one handler, at the deadline or when stopped; the loop then finds out which.
      io_.run_one_until(deadline);
    }
    return {};
  }

  // Declared first: destroyed last, after the sockets whose handlers it owns.
  asio::io_context io_{1};
  std::optional<tcp::socket> tcp_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::optional<local::socket> unix_;
  Reader reader_;
  std::array<char, 16384> buf_{};
};

// "redis: <what>: <the server's text>", wrapping the ErrServer error.
std::optional<Error> replyError(const Reply& r, const std::string& what) {
  auto err = r.ServerErr();
  if (!err) return std::nullopt;
  return Error::Wrapping(fmt::format("redis: {}: {}", what, r.Raw()), {*err});
}

bool hasCode(const Reply& r, std::string_view code) {
  // The code must be a whole word: "READONLY You can't write" matches READONLY, "READONLYX" does
  // not.
  return r.IsError() && r.Raw().starts_with(code) && (r.Raw().size() == code.size() || r.Raw()[code.size()] == ' ');
}

}  // namespace

// The state behind a Client. New fills in the fields above mu and they are only read afterwards,
// so they need no lock; those below change under mu.
struct Client::Impl {
  Options options;
  Endpoint endpoint;
  std::optional<ssl::context> tls;
  std::vector<HostPort> sentinels;

  sync::Mutex mu;
  sync::CondVar freed;  // a connection went idle or closed
  std::vector<std::unique_ptr<Conn>> idle LANTORA_GUARDED_BY(mu);
  // Counts idle and borrowed connections as well as those still being dialled, and stays at or
  // below pool_size.
  std::size_t open LANTORA_GUARDED_BY(mu) = 0;
  // Bumped when a connection broke or the master moved: idle connections of
  // an older generation are closed instead of used.
  std::uint64_t generation LANTORA_GUARDED_BY(mu) = 0;
  // The master that Sentinel named last.
  std::optional<HostPort> master LANTORA_GUARDED_BY(mu);

  // The configured time-out or the caller's deadline, whichever is earlier. It is computed anew
  // for waiting, dialling and the round trip, so one command may take longer than a single
  // time-out.
  Clock::time_point deadlineFor(const Context& ctx) const {
    auto d = Clock::now() + options.timeout;
    if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
    return d;
  }

  ssl::context* tlsContext() { return tls ? &*tls : nullptr; }

  // The commands that make a fresh connection usable, pipelined.
  Batch loginBatch(bool askRole) const {
    Batch b;
    // AUTH comes first, since a server that wants a password refuses the other commands before it.
    // The order here must match the order in which login reads the replies.
    if (!endpoint.password.empty()) {
      if (!endpoint.user.empty()) {
        b.Add({"AUTH", endpoint.user, endpoint.password});
      } else {
        b.Add({"AUTH", endpoint.password});
      }
    }
    if (endpoint.db != 0) {
      const std::string db = std::to_string(endpoint.db);
      b.Add({"SELECT", db});
    }
    if (askRole) b.Add({"ROLE"});
    return b;
  }

  Status login(Conn& c, bool askRole, Clock::time_point deadline, const Context& ctx) {
    Batch b = loginBatch(askRole);
    if (b.Empty()) return {};
    auto replies = c.RoundTrip(b.Wire(), b.Size(), deadline, ctx);
    if (!replies) return std::unexpected(replies.error());
    // i counts the replies used so far, under the same conditions as in loginBatch. With a
    // password, database 0 and askRole, AUTH is reply 0 and ROLE is reply 1.
    std::size_t i = 0;
    if (!endpoint.password.empty()) {
      if (auto err = replyError((*replies)[i++], fmt::format("authenticating to {}", c.address))) {
        return std::unexpected(*err);
      }
    }
    if (endpoint.db != 0) {
      if (auto err = replyError((*replies)[i++], fmt::format("selecting database {} on {}", endpoint.db, c.address))) {
        return std::unexpected(*err);
      }
    }
    // A sentinel, or the remembered address, may still name a server that has been demoted. Asking
    // the server itself keeps writes from going to a replica.
    if (askRole) {
      const Reply& role = (*replies)[i];
      auto elements = role.Elements();
      if (!elements) return Fail("redis: asking {} for its role: {}", c.address, elements.error());
      auto name = elements->empty() ? Result<std::string>(Fail("empty")) : (*elements)[0].String();
      if (!name) return Fail("redis: asking {} for its role: {}", c.address, name.error());
      if (*name != "master") {
        return Fail("{}: {} named as master {} reports the role {}", ErrConnection(), c.address,
                    text::Quote(options.sentinel_master), text::Quote(*name));
      }
    }
    return {};
  }

  Result<std::unique_ptr<Conn>> connectTo(const HostPort& hp, bool askRole, std::uint64_t gen,
                                          Clock::time_point deadline, const Context& ctx) {
    // On a failed connect or login c is destroyed here, so the caller gets only a connection that
    // is ready for commands.
    auto c = std::make_unique<Conn>(options.max_reply_bytes, gen);
    if (auto st = c->ConnectTCP(hp, tlsContext(), options.tls_server_name, deadline, ctx); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = login(*c, askRole, deadline, ctx); !st) return std::unexpected(st.error());
    return c;
  }

  // Asks each sentinel in turn for the master's address.
  Result<HostPort> askSentinels(Clock::time_point deadline, const Context& ctx) {
    std::vector<std::string> failures;
    for (const HostPort& s : sentinels) {
      // A short-lived connection that does not enter the pool, hence generation 0. It gets the
      // same TLS settings as the master but no login.
      Conn c(options.max_reply_bytes, 0);
      if (auto st = c.ConnectTCP(s, tlsContext(), options.tls_server_name, deadline, ctx); !st) {
        failures.push_back(st.error().Text());
        // Once the context has ended the other sentinels would fail the same way. Otherwise a
        // failure moves on to the next one, under the same deadline.
        if (ctx.Done()) break;
        continue;
      }
      Batch b;
      b.Add({"SENTINEL", "get-master-addr-by-name", options.sentinel_master});
      auto replies = c.RoundTrip(b.Wire(), 1, deadline, ctx);
      if (!replies) {
        failures.push_back(replies.error().Text());
        continue;
      }
      const Reply& r = (*replies)[0];
      // Nil is the answer of a sentinel that does not monitor this name; another one may.
      if (r.IsNil()) {
        failures.push_back(fmt::format("sentinel {} does not know the master", s.Address()));
        continue;
      }
      auto elements = r.Elements();
      if (!elements || elements->size() != 2 || !(*elements)[0].String() || !(*elements)[1].String()) {
        failures.push_back(fmt::format("sentinel {}: unexpected answer: {}", s.Address(),
                                       elements ? "not host and port" : elements.error().Text()));
        continue;
      }
      // The first usable answer wins, and the remaining sentinels are not asked.
      return HostPort{*(*elements)[0].String(), *(*elements)[1].String()};
    }
    std::string all;
    for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
    return Fail("{}: no sentinel named the master {}: {}", ErrConnection(), text::Quote(options.sentinel_master), all);
  }

  // Must be called without mu, which it takes itself for short moments. The caller has already
  // counted the new connection in open.
  Result<std::unique_ptr<Conn>> dial(std::uint64_t gen, const Context& ctx) {
    const auto deadline = deadlineFor(ctx);
    if (!endpoint.path.empty()) {
      auto c = std::make_unique<Conn>(options.max_reply_bytes, gen);
      if (auto st = c->ConnectUnix(endpoint.path, deadline, ctx); !st) return std::unexpected(st.error());
      if (auto st = login(*c, false, deadline, ctx); !st) return std::unexpected(st.error());
      return c;
    }
    if (sentinels.empty()) return connectTo(HostPort{endpoint.host, endpoint.port}, false, gen, deadline, ctx);

    // Copied under the lock, so that connecting does not hold up the other callers.
    std::optional<HostPort> known;
    {
      sync::MutexLock lk(mu);
      known = master;
    }
    if (known) {
      auto c = connectTo(*known, true, gen, deadline, ctx);
      // If the caller has given up, the failure says nothing about the master, so its address is
      // kept.
      if (c || ctx.Done()) return c;
      forgetMaster(*known);
    }
    auto found = askSentinels(deadline, ctx);
    if (!found) return std::unexpected(found.error());
    auto c = connectTo(*found, true, gen, deadline, ctx);
    if (!c) {
      return Fail("{} (master {} from sentinel)", c.error(), text::Quote(options.sentinel_master));
    }
    sync::MutexLock lk(mu);
    // Remembered only after the server has accepted the login and confirmed its role.
    master = *found;
    return c;
  }

  void forgetMaster(const HostPort& was) {
    sync::MutexLock lk(mu);
    // Another thread may have stored a new master meanwhile, and that one must stay. When several
    // threads report the same old master, only the first finds it here and raises the generation.
    if (master && master->host == was.host && master->port == was.port) {
      master.reset();
      ++generation;
    }
  }

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    sync::MutexLock lk(mu);
    for (;;) {
      while (!idle.empty()) {
        // Takes the connection used last. One that is stale or of an older generation is closed,
        // and its slot becomes free for a new one.
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        if (c->generation == generation && !c->Stale()) return c;
        --open;
        // Closed outside the lock: it may wait for nothing, but it is I/O.
        lk.Unlock();
        c.reset();
        // The pool may have changed while unlocked, so the loop looks at idle afresh.
        lk.Lock();
      }
      if (open < options.pool_size) {
        // The slot is taken before unlocking. With pool_size 4 and open 3, a second caller then
        // sees 4 and waits instead of dialling a fifth connection.
        ++open;
        const std::uint64_t gen = generation;
        lk.Unlock();
        auto c = dial(gen, ctx);
        if (!c) {
          lk.Lock();
          // A failed dial gives its slot back and wakes one waiter, which would otherwise sleep on
          // although there is room.
          --open;
          freed.NotifyOne();
          return c;
        }
        return c;
      }
      const auto deadline = deadlineFor(ctx);
      // A wake-up promises nothing: another caller may take the connection first, so after a
      // successful wait the loop starts again from the top.
      if (!freed.WaitUntil(lk, ctx.StopToken(), deadline,
                           [&]() LANTORA_REQUIRES(mu) { return !idle.empty() || open < options.pool_size; })) {
        if (ctx.Done()) return Fail("redis: waiting for a connection: {}", *ctx.Err());
        return Fail("{}: all {} connections stayed busy", ErrTimeout(), options.pool_size);
      }
    }
  }

  void release(std::unique_ptr<Conn> c) {
    sync::MutexLock lk(mu);
    if (c->broken || c->generation != generation) {
      // Suppose three connections of generation 5 are lost together: the first raises it to 6, and
      // the other two no longer match and leave it alone. Otherwise they would retire connections
      // made since.
      if (c->lost && c->generation == generation) ++generation;  // its siblings likely broke too
      --open;
      freed.NotifyOne();
      lk.Unlock();
      return;  // c closes here
    }
    idle.push_back(std::move(c));
    freed.NotifyOne();
  }

  // Takes commands already encoded and returns one reply for each, with server errors left among
  // them.
  Result<std::vector<Reply>> exec(const Context& ctx, std::string_view wire, std::size_t count) {
    // A refused write after a fail-over (the old master became a replica)
    // ran nothing: it is sent once more to the master Sentinel names now.
    for (int attempt = 0;; ++attempt) {
      auto c = acquire(ctx);
      if (!c) return std::unexpected(c.error());
      Conn& conn = **c;
      auto replies = conn.RoundTrip(wire, count, deadlineFor(ctx), ctx);
      bool moved = false;
      // Without Sentinel there is no other server to look for, so a READONLY reply just goes back
      // to the caller.
      if (replies && !sentinels.empty()) {
        for (const Reply& r : *replies) moved = moved || hasCode(r, "READONLY");
      }
      if (moved || (!replies && conn.broken && !sentinels.empty() && Is(replies.error(), ErrConnection()))) {
        // Comes before release: once forgetMaster has raised the generation, release does not
        // raise it again.
        if (auto hp = splitHostPort(conn.address)) forgetMaster(*hp);
        // Needed when forgetMaster changed nothing because another thread had replaced the master:
        // the connection to the old server must still be closed.
        conn.broken = true;
      }
      release(std::move(*c));
      // Only a READONLY answer is retried, and once. After a lost connection the command may
      // already have run, so that error goes to the caller, as does a second READONLY.
      if (moved && attempt == 0) continue;
      return replies;
    }
  }
};

// Checks the settings without connecting, so a wrong address or password shows up only at the
// first command.
Result<Client> Client::New(Options options) {
  auto impl = std::make_shared<Impl>();
  const bool sentinel = !options.sentinel_master.empty() || !options.sentinel_addrs.empty();
  if (sentinel && (options.sentinel_master.empty() || options.sentinel_addrs.empty())) {
    return Fail("redis: Sentinel needs both the master's name and the sentinels' addresses");
  }
  auto ep = ParseURL(options.url, options.password, sentinel);
  if (!ep) return std::unexpected(ep.error());
  impl->endpoint = std::move(*ep);
  if (sentinel && !impl->endpoint.path.empty()) return Fail("redis: Sentinel does not go with a unix URL");
  for (const auto& addr : options.sentinel_addrs) {
    auto hp = splitHostPort(addr);
    if (!hp) return std::unexpected(hp.error());
    impl->sentinels.push_back(std::move(*hp));
  }
  if (options.timeout <= std::chrono::milliseconds::zero()) return Fail("redis: the time-out must be positive");
  if (options.pool_size == 0) return Fail("redis: the pool needs at least one connection");
  // Refused rather than ignored, since the connection would otherwise go unencrypted although a CA
  // file suggests TLS.
  if (!options.ca_file.empty() && !impl->endpoint.tls) {
    return Fail("redis: a CA file is given but the URL is not rediss://");
  }
  if (impl->endpoint.tls) {
    ErrorCode ec;
    impl->tls.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
    // A CA file replaces the system's certificates; it does not add to them.
    if (options.ca_file.empty()) {
      impl->tls->set_default_verify_paths(ec);
      if (ec) return Fail("redis: loading the system's CA certificates: {}", ec.message());
    } else {
      impl->tls->load_verify_file(options.ca_file, ec);
      if (ec) return Fail("redis: reading the CA file {}: {}", text::Quote(options.ca_file), ec.message());
    }
  }
  // Comes after the last use of options, which is empty of meaning once moved from.
  impl->options = std::move(options);
  impl->options.password.clear();  // kept once, in the endpoint
  return Client(std::move(impl));
}

Result<Reply> Client::Do(const Context& ctx, std::span<const std::string_view> args) const {
  // The server would wait for a command after an empty one, until the time-out.
  if (args.empty()) return Fail("redis: an empty command");
  Batch b;
  b.Add(args);
  auto replies = impl_->exec(ctx, b.Wire(), 1);
  if (!replies) return std::unexpected(replies.error());
  Reply& r = replies->front();
  // For a single command an error reply becomes the Result's error; the batch form below leaves
  // errors in the list, so that one failed command does not hide the other replies.
  if (auto err = r.ServerErr()) return std::unexpected(*err);
  return std::move(r);
}

Result<std::vector<Reply>> Client::Do(const Context& ctx, const Batch& batch) const {
  // With no commands there is nothing to wait for, so no connection is taken.
  if (batch.Empty()) return std::vector<Reply>{};
  return impl_->exec(ctx, batch.Wire(), batch.Size());
}

Status Client::Ping(const Context& ctx) const {
  auto r = Do(ctx, {"PING"});
  if (!r) return std::unexpected(r.error());
  auto s = r->String();
  if (!s || *s != "PONG") return Fail("{}: PING answered with something else than PONG", ErrProtocol());
  return {};
}

std::string Client::Address() const {
  if (!impl_->sentinels.empty()) {
    // The lock is needed because a fail-over may replace master at any time; the returned string
    // is a copy.
    sync::MutexLock lk(impl_->mu);
    if (impl_->master) return impl_->master->Address();
    return "master " + text::Quote(impl_->options.sentinel_master) + " (unknown yet)";
  }
  return impl_->endpoint.Address();
}

void Client::Close() const {
  // Declared before the lock and so destroyed after it: the sockets close once mu is free.
  std::vector<std::unique_ptr<Conn>> closing;
  sync::MutexLock lk(impl_->mu);
  closing.swap(impl_->idle);
  // Borrowed connections stay counted in open until release gives them up.
  impl_->open -= closing.size();
  // Makes release close the borrowed connections when they come back. The pool itself is not
  // barred: a later command dials again.
  ++impl_->generation;
  // Several slots may have come free, so one wake-up would not be enough.
  impl_->freed.NotifyAll();
}

}  // namespace lantora::platform::redis
