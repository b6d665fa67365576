#include "internal/httpserver/http2.h"
#include "internal/platform/text/strings.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <deque>
#include <map>
#include <memory>

namespace lantora::httpserver {

namespace asio = boost::asio;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// One request and its answer. ReadBody reaches it through a raw pointer, so it must stay at its
// address until nghttp2 reports the stream closed; the session's map holds it until then.
struct H2Stream {
  int32_t id = 0;
  std::shared_ptr<HandlerJob> job = std::make_shared<HandlerJob>();
  // Attached to the stream's handler coroutine; a reset stream's handler is
  // forgotten through it (terminal), and its request context ends.
  asio::cancellation_signal signal;
  // Set by Start, so it is empty for a stream that is still waiting or was refused.
  std::optional<CancelFunc> cancelContext;
  size_t headerBytes = 0;
  // Bytes of the response body already handed to nghttp2.
  size_t sent = 0;
  bool closed = false;
  // Also set on a stream that timed out, so that a late END_STREAM cannot start it.
  bool dispatched = false;
  bool running = false;  // the handler coroutine has not ended yet
  bool tooLarge = false;
  Clock::time_point started = Clock::now();

  Request& req() { return job->req; }
  BufferedResponse& resp() { return job->resp; }
};

// What a stream holds before its first header field (our records and
// nghttp2's), counted as part of its headers: a flood of streams with
// small headers costs no less than their number.
constexpr size_t kStreamCost = sizeof(H2Stream) + sizeof(HandlerJob) + 512;

struct H2Session : std::enable_shared_from_this<H2Session> {
  H2Session(TLSStream& s, Http2Limits l, Http2Hooks h, std::string r, const std::string& (*d)())
      : stream(s),
        limits(l),
        hooks(std::move(h)),
        remote(std::move(r)),
        date(d),
        wake(s.get_executor()),
        headCharge(*l.headBudget) {}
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
  // Complete requests waiting for a handler slot, oldest first.
  std::deque<std::shared_ptr<H2Stream>> waiting;
  bool dead = false;  // the connection is gone; late handlers just finish
  bool readDone = false;
  bool fatal = false;
  bool draining = false;
  bool noticeSent = false;
  bool sentAway = false;  // for want of room in the budget of heads
  // Handlers not yet returned, forgotten ones of reset streams included:
  // this, not the open streams, is what a flood of resets would grow.
  uint32_t handlers = 0;
  size_t headerBytes = 0;  // decoded header fields of the open streams
  // headerBytes, as held of the listener's budget of heads.
  HeadCharge headCharge;
  size_t bodyBytes = 0;  // request bodies of the open streams
  // Only requests and their answers move this (not PINGs or other frames),
  // so the idle time-out ends a connection that carries no requests.
  Clock::time_point lastActivity = Clock::now();

  void Kick() { wake.cancel(); }
  // Holds headerBytes of the listener's budget of heads; when there is no
  // room, the connection, with all it holds, is sent away.
  bool ChargeHeads();

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void Dispatch(const std::shared_ptr<H2Stream>& st);
  void Start(const std::shared_ptr<H2Stream>& st);
  void StartWaiting();
  void Forget(H2Stream& st);
  asio::awaitable<void> RunStream(std::shared_ptr<H2Stream> st);
  void Submit(H2Stream& st);
  asio::awaitable<void> Reader();
  asio::awaitable<void> Writer();
};

H2Session* Self(void* user) { return static_cast<H2Session*>(user); }

bool H2Session::ChargeHeads() {
  if (headCharge.Hold(headerBytes)) return true;
  if (!sentAway) {
    sentAway = true;
    hooks.overBudget();
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    Kick();
  }
  return false;
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = Self(user);
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  self->streams[st->id] = st;
  st->headerBytes = kStreamCost;
  self->headerBytes += kStreamCost;
  if (!self->ChargeHeads()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* self = Self(user);
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  size_t bytes = namelen + valuelen + 32;
  st->headerBytes += bytes;
  self->headerBytes += bytes;
  // One budget for the whole connection: streams that never end their
  // headers cannot hold more than one large request's worth.
  if (st->headerBytes > self->limits.maxHeaderBytes || self->headerBytes > self->limits.maxHeaderBytes) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (!self->ChargeHeads()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& req = st->req();
  if (n == ":method") {
    req.method = v;
  } else if (n == ":path") {
    req.target = v;
  } else if (n == ":authority") {
    req.host = v;
  } else if (!n.empty() && n.front() == ':') {
    // :scheme and friends carry nothing the handlers need.
  } else if (n == "cookie" && req.header.Has("cookie")) {
    // HTTP/2 may split cookies into several fields; handlers expect one.
    std::string joined = req.header.Get("cookie");
    joined += "; ";
    joined += v;
    req.header.Set("cookie", joined);
  } else {
    req.header.Add(n, v);
  }
  return 0;
}

// The body limit holds for one stream and for all open streams together. With a limit of 10 and 9
// bytes held in total, a chunk of 2 is refused even if its own stream holds only 3.
int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = Self(user);
  auto st = self->Find(id);
  if (!st || st->tooLarge) return 0;
  if (st->req().body.size() + len > self->limits.maxBodyBytes || self->bodyBytes + len > self->limits.maxBodyBytes) {
    // The reset is only queued here and more chunks may follow; this flag drops them and keeps
    // OnFrameRecv from dispatching a cut body.
    st->tooLarge = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  st->req().body.append(reinterpret_cast<const char*>(data), len);
  self->bodyBytes += len;
  return 0;
}

// A request is complete at END_STREAM, which sits on HEADERS when there is no body or when
// trailers end it, and on DATA otherwise. nghttp2 calls this after the header and data callbacks
// of the frame, so the request is filled in by now.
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
    auto st = it->second;
    st->closed = true;
    self->headerBytes -= st->headerBytes;
    (void)self->headCharge.Hold(self->headerBytes);  // less than before: never refused
    self->bodyBytes -= st->req().body.size();
    self->streams.erase(it);
    // A stream reset before its answer: its handler is not waited for.
    self->Forget(*st);
    if (self->streams.empty()) self->lastActivity = Clock::now();
  }
  return 0;
}

// Called by nghttp2 while Writer collects output. A body of 20000 bytes with a length of 16384
// goes out as 16384 and then 3616 bytes, the second call setting the EOF flag that ends the
// stream.
ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                 void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::string_view body = st->resp().Body();
  size_t n = std::min(length, body.size() - st->sent);
  std::memcpy(buf, body.data() + st->sent, n);
  st->sent += n;
  if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// HTTP/2 forbids these fields, and a peer may treat a response with one as malformed. The
// comparison is case-sensitive, so Submit lowers the name first.
bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

// Runs inside nghttp2's receive call, so the answer submitted here for a bad request needs no
// Kick: Reader gives one when that call returns. Such an answer takes no handler slot.
void H2Session::Dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched = true;
  lastActivity = Clock::now();
  Request& req = st->req();
  req.protoMajor = 2;
  req.tls = true;
  req.remoteAddr = remote;
  if (req.method.empty() || !ParseTarget(req.target, req)) {
    st->resp().WriteHeader(400);
    st->resp().Write("400 Bad Request");
    Submit(*st);
    return;
  }
  // With a limit of 100, up to 100 handlers run and 100 requests wait; the 101st waiting one ends
  // the connection. Streams closed while waiting still count until StartWaiting removes them.
  if (handlers >= limits.maxConcurrentStreams) {
    // More complete requests than handlers may run: they wait; a peer that
    // keeps resetting streams to pile them up is sent away.
    waiting.push_back(st);
    if (waiting.size() > limits.maxConcurrentStreams) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      Kick();
    }
    return;
  }
  Start(st);
}

void H2Session::Start(const std::shared_ptr<H2Stream>& st) {
  ++handlers;
  st->running = true;
  auto ctx = WithCancel(Context::Background());
  st->req().context = std::move(ctx.first);
  st->cancelContext = std::move(ctx.second);
  std::weak_ptr<H2Session> weak = weak_from_this();
  auto ex = stream.get_executor();
  st->job->finished = [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        --s->handlers;
        s->StartWaiting();
        s->Kick();
      }
    });
  };
  // The completion handler owns st, so the signal outlives the slot's use.
  auto slot = st->signal.slot();
  asio::co_spawn(ex, RunStream(st), asio::bind_cancellation_slot(slot, [st](const std::exception_ptr&) {}));
}

// A stream closed while it waited is dropped without using a slot, and the loop goes on to the
// next one until the slots are full.
void H2Session::StartWaiting() {
  while (!waiting.empty() && handlers < limits.maxConcurrentStreams && !dead) {
    auto st = std::move(waiting.front());
    waiting.pop_front();
    if (!st->closed) Start(st);
  }
}

// Marks the job before cancelling, so that whatever the cancellation wakes already finds it
// abandoned. The terminal type matters: a spawned coroutine reacts to no weaker one by default. A
// stream that was not started only gets the mark.
void H2Session::Forget(H2Stream& st) {
  st.job->abandoned = true;
  if (st.cancelContext) (*st.cancelContext)();
  if (st.running) st.signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> H2Session::RunStream(std::shared_ptr<H2Stream> st) {
  // Holds the session across the wait, which can outlast the connection's own coroutines.
  auto keep = shared_from_this();
  bool answered = co_await hooks.runHandler(st->job);
  st->running = false;
  // Checked after the wait, as the stream or the whole connection may have gone meanwhile; nghttp2
  // must then not be given an answer.
  if (!answered || dead || st->closed) co_return;
  Submit(*st);
  Kick();
}

void H2Session::Submit(H2Stream& st) {
  const BufferedResponse& resp = st.resp();
  int status = resp.Status();
  std::string statusText = std::to_string(status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", statusText);
  bool hasType = false, hasDate = false;
  bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);
  for (const auto& [k, v] : resp.Headers().Fields()) {
    std::string name = platform::text::ToLowerASCII(k);
    if (name.empty() || ConnectionSpecific(name) || name == "content-length") continue;
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    if (name == "content-type") hasType = true;
    if (name == "date") hasDate = true;
    fields.emplace_back(std::move(name), v);
  }
  if (!hasDate) fields.emplace_back("date", date());
  if (bodyAllowed) {
    if (!hasType && !resp.Body().empty()) fields.emplace_back("content-type", "text/plain; charset=utf-8");
    fields.emplace_back("content-length", std::to_string(resp.Body().size()));
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  bool sendBody = bodyAllowed && st.req().method != "HEAD" && !resp.Body().empty();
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
    // Runs the callbacks above before it returns. A negative result means the session cannot go
    // on, while an error in one stream is handled inside nghttp2.
    ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), n);
    if (rv < 0) {
      fatal = true;
      break;
    }
    // Received frames may have queued replies, such as a SETTINGS or PING acknowledgement or
    // window updates.
    Kick();
  }
  readDone = true;
  Kick();
}

// Each turn first sends what is queued, then checks for the end, shutdown and time-outs, and
// sleeps only when none of these made new output. A step that queues a frame must therefore
// continue the loop rather than fall through to the sleep.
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
      // Copied because nghttp2's memory is valid only until the next call. Gathering frames saves
      // small writes; the check follows the append, so the last frame may take the buffer past 64
      // KiB.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty() && !readDone) {
      writeTimer.expires_after(limits.writeTimeout);
      auto result = co_await (asio::async_write(stream, asio::buffer(out), asio::as_tuple(use_awaitable)) ||
                              writeTimer.async_wait(asio::as_tuple(use_awaitable)));
      // Index 1 means the timer won and the write was cancelled; index 0 still carries the write's
      // own error code. Either way part of a frame may be out, so the connection cannot continue.
      if (result.index() == 1 || std::get<0>(std::get<0>(result))) break;
      continue;
    }
    if (fatal || readDone) break;
    // True once a GOAWAY has gone out and no stream is left open.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;

    auto now = Clock::now();
    bool quiet = streams.empty() && waiting.empty();
    // Shutdown takes two steps: this notice asks the client to open no more streams, while those
    // already on their way are still accepted. The final GOAWAY follows once no stream is open or
    // waiting.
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
    // The reset is only queued, so OnStreamClose does not erase from the map during this loop; it
    // runs later, when the frame is sent.
    for (auto& [id, st] : streams) {
      if (!st->dispatched && now - st->started >= limits.readTimeout) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        st->dispatched = true;
        reset = true;
      }
    }
    if (reset) continue;
    // A quiet connection sleeps until its idle time-out. A busy one looks again after at most 500
    // ms, so with a readTimeout of 30 s an overdue request is reset up to about half a second
    // late.
    auto next = quiet ? lastActivity + limits.readTimeout
                      : now + std::min<Clock::duration>(limits.readTimeout, std::chrono::milliseconds(500));
    // The 1 ms floor keeps a deadline already past from making the loop spin.
    wake.expires_at(std::max(next, now + std::chrono::milliseconds(1)));
    co_await wake.async_wait(asio::as_tuple(use_awaitable));
  }
  // Set before the socket goes down, so that handlers finishing from now on submit nothing and
  // start no waiting request.
  dead = true;
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Ends Reader's pending read; ServeHTTP2 waits for both loops and would otherwise hang on it.
  boost::beast::get_lowest_layer(stream).cancel();
}

}  // namespace

// Sets up the session, runs both loops and cleans up after them. The stream is used by reference,
// so it must outlive this coroutine.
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
  // The new session has its own copy of the callbacks, so this object can go on success and
  // failure alike.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.maxConcurrentStreams},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                                        static_cast<uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX))}};
  // Queued before the loops start, because SETTINGS must be the first frame a server sends.
  nghttp2_submit_settings(self->session, NGHTTP2_FLAG_NONE, settings, 2);
  // The drain hook gets a weak reference, so that whoever stores it does not prolong the session's
  // life.
  std::weak_ptr<H2Session> weak = self;
  self->hooks.setDrain([weak] {
    if (auto s = weak.lock()) {
      s->draining = true;
      s->Kick();
    }
  });
  std::exception_ptr failure;
  try {
    // Completes when both loops have ended; an exception in one cancels the other.
    co_await (self->Reader() && self->Writer());
  } catch (...) {
    // A terminal cancellation of the connection (or a failure) ends both
    // loops; the cleanup below must run either way.
    failure = std::current_exception();
  }
  // Repeats what Writer does at its end, since a cancellation can stop it before that point.
  // Setting it first also keeps StartWaiting from starting requests during the cleanup.
  self->dead = true;
  self->hooks.setDrain(nullptr);
  self->waiting.clear();
  // Handlers still running are told to stop but not waited for; their coroutines hold the session
  // until they end.
  for (auto& [id, st] : self->streams) self->Forget(*st);
  // Rethrown only now, so the caller sees the failure with the cleanup already done.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lantora::httpserver
