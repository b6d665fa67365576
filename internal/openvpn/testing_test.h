// Shared pieces of the management client's tests: a running client against the
// fake management peer, and a fake OAuth2 side.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/openvpn/client.h"
#include "test/support/managementpeer/peer.h"

namespace lantora::openvpn::testing {

using namespace std::chrono_literals;
using testsupport::ManagementPeer;

inline config::types::URL MustURL(std::string_view text) {
  auto u = config::types::NewURL(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : config::types::URL();
}

// A configuration as the defaults have it, pointed at addr.
inline config::Config TestConfig(std::string_view addr) {
  config::Config conf;
  conf.OpenVPN.Addr = MustURL(addr);
  conf.OpenVPN.CommandTimeout = 2s;
  conf.HTTP.BaseURL = MustURL("https://vpn.example.com/");
  return conf;
}

// Records what the management client reports, in order.
// Thread safety: every member may be called from any thread.
class FakeMetrics : public Metrics {
 public:
  void ObserveCommand(std::string_view command, std::chrono::nanoseconds took) override {
    Add("command:", command);
    std::lock_guard lock(mu_);
    durations_.push_back(took);
  }
  void ClientQueued() override { Add("queued", ""); }
  void ClientDequeued() override { Add("dequeued", ""); }
  void SilentReAuth(std::string_view result) override { Add("silent:", result); }
  void ClientAccepted() override { Add("accepted", ""); }
  void ClientDenied(std::string_view reason) override { Add("denied:", reason); }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The durations of the observed commands, in order.
  std::vector<std::chrono::nanoseconds> Durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }
  bool Has(const std::string& event) {
    auto e = Events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }
  // Waits until `event` has been recorded at least n times.
  bool WaitFor(const std::string& event, size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return size_t(std::count(events_.begin(), events_.end(), event)) >= n; });
  }

 private:
  void Add(std::string_view kind, std::string_view value) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(kind) + std::string(value));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::chrono::nanoseconds> durations_;
};

// An OAuth2 side that records its calls and can hold a client's calls until
// released. Thread safety: every member may be called from any thread.
class FakeOAuth2 : public OAuth2Client {
 public:
  void ClientDisconnect(const Context&, const platform::log::Logger&, const connection::Client& c) override {
    std::lock_guard lock(mu_);
    disconnected.push_back(c);
    cv_.notify_all();
  }
  Result<std::string> EncryptState(const state::State& s) override {
    std::unique_lock lock(mu_);
    states.push_back(s);
    cv_.notify_all();
    cv_.wait(lock, [&] { return blocked.count(s.Client.CID) == 0; });
    if (throwOnEncrypt) throw std::runtime_error("boom");
    if (encryptError) return std::unexpected(*encryptError);
    return token;
  }
  RefreshOutcome RefreshClientAuth(const Context&, const platform::log::Logger&, const connection::Client& c) override {
    std::unique_lock lock(mu_);
    refreshed.push_back(c);
    cv_.notify_all();
    cv_.wait(lock, [&] { return blocked.count(c.CID) == 0; });
    return refresh;
  }
  // Like a provider behind the request gate: a blocked client's request is
  // held, holding no thread, until Unblock; one no longer wanted by then is
  // dropped unsent.
  void RefreshClientAuthAsync(const Context&, const platform::log::Logger&, const connection::Client& c,
                              std::function<bool()> wanted, RefreshDone done) override {
    std::unique_lock lock(mu_);
    refreshed.push_back(c);
    cv_.notify_all();
    if (blocked.count(c.CID) != 0) {
      held.push_back({c.CID, std::move(wanted), std::move(done)});
      return;
    }
    RefreshOutcome out = refresh;
    lock.unlock();
    done(std::move(out));
  }
  void RegisterClient(const Context&, const platform::log::Logger&, const state::ClientIdentifier& id,
                      const std::string& username, const sessionregistry::Identity& identity) override {
    std::lock_guard lock(mu_);
    registered.push_back({id, username, identity});
    cv_.notify_all();
  }
  Result<std::vector<std::string>> ResolveClientConfigNames(AuthMode, const state::State&, const oauth2::types::Tokens*,
                                                            const UserInfo&) override {
    std::lock_guard lock(mu_);
    return resolvedNames;
  }

  void Block(uint64_t cid) {
    std::lock_guard lock(mu_);
    blocked.insert(cid);
  }
  void Unblock(uint64_t cid) {
    std::vector<Held> release;
    RefreshOutcome out;
    {
      std::lock_guard lock(mu_);
      blocked.erase(cid);
      cv_.notify_all();
      for (auto it = held.begin(); it != held.end();) {
        if (it->cid == cid) {
          release.push_back(std::move(*it));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
      out = refresh;
    }
    for (auto& h : release) {
      if (!h.wanted()) {
        {
          std::lock_guard lock(mu_);
          dropped.push_back(h.cid);
        }
        h.done(RefreshOutcome(Fail("dropped")));
      } else {
        h.done(out);
      }
    }
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  struct Registration {
    state::ClientIdentifier id;
    std::string username;
    sessionregistry::Identity identity;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::string token = "sealed-state";
  std::optional<Error> encryptError;
  bool throwOnEncrypt = false;
  RefreshOutcome refresh;
  Result<std::vector<std::string>> resolvedNames = std::vector<std::string>{};
  std::set<uint64_t> blocked;
  std::vector<state::State> states;
  std::vector<connection::Client> refreshed;
  struct Held {
    uint64_t cid;
    std::function<bool()> wanted;
    RefreshDone done;
  };
  std::vector<Held> held;
  std::vector<uint64_t> dropped;  // held requests dropped unsent
  std::vector<connection::Client> disconnected;
  std::vector<Registration> registered;
};

// A fake the test owns, lent to a client that holds its OAuth2 side weakly:
// it stays reachable as long as the returned pointer lives.
inline std::shared_ptr<OAuth2Client> Lend(OAuth2Client* fake) {
  if (fake == nullptr) return nullptr;
  return {fake, [](OAuth2Client*) {}};
}

// A client connected to a fake peer, with Connect running on its own thread.
// Thread safety: the test thread drives it; its client may be used anywhere.
class Running {
 public:
  explicit Running(config::Config conf, OAuth2Client* oauth2 = nullptr, std::shared_ptr<Metrics> metrics = nullptr,
                   const Clock& clock = Clock::Real())
      : lent(Lend(oauth2)),
        sink(std::make_shared<platform::log::StringSink>()),
        logger(platform::log::Format::JSON, platform::log::Level::Debug, sink) {
    client = Client::New(logger, OptionsFromConfig(conf), std::move(metrics), clock);
    client->SetOAuth2Client(lent);
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    result = std::async(std::launch::async, [this] { return client->Connect(ctx); });
  }
  ~Running() {
    stop();
    if (result.valid()) result.wait();
  }

  // Waits until the version check has passed (false when Connect ended).
  bool WaitReady(std::chrono::milliseconds timeout = 5s) {
    auto [deadline, cancel] = WithTimeout(Context::Background(), timeout);
    return client->WaitReady(deadline);
  }
  // Waits until n callers queue for the command token.
  bool WaitQueued(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto [deadline, cancel] = WithTimeout(Context::Background(), timeout);
    return client->Commands().WaitQueued(n, deadline);
  }
  // The outcome of Connect (waits for it).
  Status Wait(std::chrono::milliseconds timeout = 10s) {
    if (result.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "Connect did not return";
      stop();
    }
    return result.get();
  }
  std::string Log() const { return sink->Text(); }

  std::shared_ptr<OAuth2Client> lent;  // the fake given, if any
  std::shared_ptr<platform::log::StringSink> sink;
  platform::log::Logger logger;
  std::shared_ptr<Client> client;
  Context ctx = Context::Background();
  CancelFunc stop;
  std::future<Status> result;
};

// Peer options with some fields changed.
inline ManagementPeer::Options With(std::function<void(ManagementPeer::Options&)> change) {
  ManagementPeer::Options o;
  change(o);
  return o;
}

inline std::unique_ptr<ManagementPeer> StartPeer(ManagementPeer::Options o = {}) {
  auto peer = ManagementPeer::Start(std::move(o));
  EXPECT_TRUE(peer) << (peer ? "" : peer.error().Text());
  return peer ? std::move(*peer) : nullptr;
}

// A client notification block with its environment.
inline std::string ClientEvent(std::string_view head, std::initializer_list<std::string_view> env) {
  std::string out = std::string(head) + "\r\n";
  for (auto e : env) out += ">CLIENT:ENV," + std::string(e) + "\r\n";
  out += ">CLIENT:ENV,END\r\n";
  return out;
}

}  // namespace lantora::openvpn::testing
