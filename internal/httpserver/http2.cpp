#include "internal/httpserver/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <map>
#include <memory>

namespace lantora::httpserver {

namespace asio = boost::asio;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

struct H2Stream {
  int32_t id = 0;
  Request req;
  BufferedResponse resp;
  size_t headerBytes = 0;
  size_t sent = 0;
  bool closed = false;
  bool dispatched = false;
  bool tooLarge = false;
  Clock::time_point started = Clock::now();
};

struct H2Session : std::enable_shared_from_this<H2Session> {
  H2Session(TLSStream& s, Http2Limits l, Http2Hooks h, std::string r, const std::string& (*d)())
      : stream(s), limits(l), hooks(std::move(h)), remote(std::move(r)), date(d), wake(s.get_executor()) {}
  ~H2Session() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  TLSStream& stream;
  Http2Limits limits;
  Http2Hooks hooks;
  std::string remote;
  const std::string& (*date)();
  asio::steady_timer wake;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  bool dead = false;  // the connection is gone; late handlers just finish
  bool readDone = false;
  bool fatal = false;
  bool draining = false;
  bool noticeSent = false;
  int running = 0;
  Clock::time_point lastActivity = Clock::now();

  void Kick() { wake.cancel(); }

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void Dispatch(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> RunStream(std::shared_ptr<H2Stream> st);
  void Submit(H2Stream& st);
  asio::awaitable<void> Reader();
  asio::awaitable<void> Writer();
};

H2Session* Self(void* user) { return static_cast<H2Session*>(user); }

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  Self(user)->streams[st->id] = st;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* self = Self(user);
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > self->limits.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->req.method = v;
  } else if (n == ":path") {
    st->req.target = v;
  } else if (n == ":authority") {
    st->req.host = v;
  } else if (!n.empty() && n.front() == ':') {
    // :scheme and friends carry nothing the handlers need.
  } else if (n == "cookie" && st->req.header.Has("cookie")) {
    // HTTP/2 may split cookies into several fields; handlers expect one.
    std::string joined = st->req.header.Get("cookie");
    joined += "; ";
    joined += v;
    st->req.header.Set("cookie", joined);
  } else {
    st->req.header.Add(n, v);
  }
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = Self(user);
  auto st = self->Find(id);
  if (!st || st->tooLarge) return 0;
  if (st->req.body.size() + len > self->limits.maxBodyBytes) {
    st->tooLarge = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  st->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = Self(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    auto st = self->Find(frame->hd.stream_id);
    if (st && !st->dispatched && !st->tooLarge) self->Dispatch(st);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* self = Self(user);
  auto it = self->streams.find(id);
  if (it != self->streams.end()) {
    it->second->closed = true;
    self->streams.erase(it);
  }
  return 0;
}

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                 void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  const std::string& body = st->resp.Body();
  size_t n = std::min(length, body.size() - st->sent);
  std::memcpy(buf, body.data() + st->sent, n);
  st->sent += n;
  if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

void H2Session::Dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched = true;
  st->req.protoMajor = 2;
  st->req.tls = true;
  st->req.remoteAddr = remote;
  if (st->req.method.empty() || !ParseTarget(st->req.target, st->req)) {
    st->resp.WriteHeader(400);
    st->resp.Write("400 Bad Request");
    Submit(*st);
    return;
  }
  ++running;
  asio::co_spawn(stream.get_executor(), RunStream(st), asio::detached);
}

asio::awaitable<void> H2Session::RunStream(std::shared_ptr<H2Stream> st) {
  auto keep = shared_from_this();
  co_await hooks.runHandler(st->req, st->resp);
  --running;
  if (dead || st->closed) co_return;
  Submit(*st);
  Kick();
}

void H2Session::Submit(H2Stream& st) {
  int status = st.resp.Status();
  std::string statusText = std::to_string(status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", statusText);
  bool hasType = false, hasDate = false;
  bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);
  for (const auto& [k, v] : st.resp.Headers().Fields()) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty() || ConnectionSpecific(name) || name == "content-length") continue;
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    if (name == "content-type") hasType = true;
    if (name == "date") hasDate = true;
    fields.emplace_back(std::move(name), v);
  }
  if (!hasDate) fields.emplace_back("date", date());
  if (bodyAllowed) {
    if (!hasType && !st.resp.Body().empty()) fields.emplace_back("content-type", "text/plain; charset=utf-8");
    fields.emplace_back("content-length", std::to_string(st.resp.Body().size()));
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  bool sendBody = bodyAllowed && st.req.method != "HEAD" && !st.resp.Body().empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = ReadBody;
  nghttp2_submit_response(session, st.id, nva.data(), nva.size(), sendBody ? &provider : nullptr);
}

asio::awaitable<void> H2Session::Reader() {
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) break;
    lastActivity = Clock::now();
    ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), n);
    if (rv < 0) {
      fatal = true;
      break;
    }
    Kick();
  }
  readDone = true;
  Kick();
}

asio::awaitable<void> H2Session::Writer() {
  asio::steady_timer writeTimer(stream.get_executor());
  std::string out;
  for (;;) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        fatal = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty() && !readDone) {
      writeTimer.expires_after(limits.writeTimeout);
      auto result = co_await (asio::async_write(stream, asio::buffer(out), asio::as_tuple(use_awaitable)) ||
                              writeTimer.async_wait(asio::as_tuple(use_awaitable)));
      if (result.index() == 1 || std::get<0>(std::get<0>(result))) break;
      lastActivity = Clock::now();
      continue;
    }
    if (fatal || readDone) break;
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;

    auto now = Clock::now();
    bool quiet = streams.empty() && running == 0;
    hooks.setIdle(quiet);
    if ((draining || hooks.shuttingDown()) && !noticeSent) {
      noticeSent = true;
      nghttp2_submit_shutdown_notice(session);
      continue;
    }
    if (quiet && (noticeSent || now - lastActivity >= limits.readTimeout)) {
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      continue;
    }
    // A request whose headers or body do not arrive in time is dropped.
    bool reset = false;
    for (auto& [id, st] : streams) {
      if (!st->dispatched && now - st->started >= limits.readTimeout) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        st->dispatched = true;
        reset = true;
      }
    }
    if (reset) continue;
    auto next = quiet ? lastActivity + limits.readTimeout
                      : now + std::min<Clock::duration>(limits.readTimeout, std::chrono::milliseconds(500));
    wake.expires_at(std::max(next, now + std::chrono::milliseconds(1)));
    co_await wake.async_wait(asio::as_tuple(use_awaitable));
  }
  dead = true;
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  boost::beast::get_lowest_layer(stream).cancel();
}

}  // namespace

asio::awaitable<void> ServeHTTP2(TLSStream& stream, Http2Limits limits, Http2Hooks hooks, std::string remote,
                                 const std::string& (*date)()) {
  auto self = std::make_shared<H2Session>(stream, limits, std::move(hooks), std::move(remote), date);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  int rv = nghttp2_session_server_new(&self->session, cbs, self.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                                        static_cast<uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX))}};
  nghttp2_submit_settings(self->session, NGHTTP2_FLAG_NONE, settings, 2);
  std::weak_ptr<H2Session> weak = self;
  self->hooks.setDrain([weak] {
    if (auto s = weak.lock()) {
      s->draining = true;
      s->Kick();
    }
  });
  co_await (self->Reader() && self->Writer());
  self->dead = true;
  self->hooks.setDrain(nullptr);
}

}  // namespace lantora::httpserver
