/*
 * Speaks the line protocol of an OpenVPN management socket over a blocking connection with
 * timeouts. Dial connects, gets past the password prompt if there is one and checks the greeting;
 * only then is a client handed out. Received bytes gather in buf_, from which nextLine cuts lines.
 * Command sets aside in kept_ the notifications that arrive before its answer, and WaitFor and
 * ReadLine take those first, so they are seen in the order of arrival.
 */
#include "test/integration/openvpn/lineclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lantora::testsupport {

namespace {
using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. With 0 it still picks
// up data that has already arrived.
int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

// The timeout applies to each read and not to the whole call, so a login with a password may take
// up to four times as long.
Result<ManagementLineClient> ManagementLineClient::Dial(const std::string& path, const std::string& password,
                                                        Duration timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: {}", std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may change errno, so the reason is saved first.
    int err = errno;
    close(fd);
    return Fail("connect {}: {}", path, std::strerror(err));
  }
  // From here on c owns the descriptor, and every early return closes it.
  ManagementLineClient c(fd);
  // Either the 15-byte prompt without line end, or the greeting line.
  auto first = c.readRaw(15, timeout);
  if (!first) return Fail("read greeting: {}", first.error());
  // The prompt has no line end, so nextLine would wait for one until it timed out. Reading exactly
  // 15 bytes tells the two cases apart.
  if (*first == "ENTER PASSWORD:") {
    if (password.empty()) return Fail("the management interface asks for a password");
    if (auto st = c.Send(password); !st) return std::unexpected(st.error());
    // A wrong password gets no error line, only the prompt again.
    auto again = c.readRaw(15, timeout);
    if (!again) return Fail("read password answer: {}", again.error());
    if (*again == "ENTER PASSWORD:") return Fail("password refused");
    // The bytes read for the comparison are the start of a real line, here "SUCCESS: passwo", and
    // go back to the front so that nextLine sees the line whole.
    c.buf_.insert(0, *again);
    auto answer = c.nextLine(timeout);
    if (!answer) return Fail("read password answer: {}", answer.error());
    if (*answer != "SUCCESS: password is correct") return Fail("password refused: {}", *answer);
    auto greeting = c.nextLine(timeout);
    if (!greeting) return Fail("read greeting: {}", greeting.error());
    c.greeting_ = *greeting;
  } else {
    c.buf_.insert(0, *first);
    auto greeting = c.nextLine(timeout);
    if (!greeting) return Fail("read greeting: {}", greeting.error());
    c.greeting_ = *greeting;
  }
  // Guards against a socket that some other program is serving.
  if (!c.greeting_.starts_with(">INFO:OpenVPN Management Interface Version")) {
    return Fail("unexpected greeting: {}", c.greeting_);
  }
  return c;
}

// The source is left with -1, so its destructor does not close the connection that has moved here.
// Buffered bytes and kept notifications move along, or they would be lost.
ManagementLineClient::ManagementLineClient(ManagementLineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      greeting_(std::move(other.greeting_)),
      kept_(std::move(other.kept_)) {}

ManagementLineClient& ManagementLineClient::operator=(ManagementLineClient&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before it is replaced. Without the check for
    // self-assignment this would close the very descriptor being kept.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    greeting_ = std::move(other.greeting_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

ManagementLineClient::~ManagementLineClient() {
  if (fd_ >= 0) close(fd_);
}

// The line must not contain a line break, which the server would read as the start of another
// command.
Status ManagementLineClient::Send(std::string_view line) {
  std::string data(line);
  data += "\r\n";
  size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL a server that has gone gives an error here instead of a SIGPIPE that would
    // end the test process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("send: {}", std::strerror(errno));
    }
    off += size_t(n);
  }
  return {};
}

// Bytes beyond n stay in buf_ for the next read, and a failure leaves all that was received in
// place.
Result<std::string> ManagementLineClient::readRaw(size_t n, Duration timeout) {
  const auto until = Clock::now() + timeout;
  while (buf_.size() < n) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int rc = poll(&p, 1, msLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Fail("timed out after {} ms (have {:?})", timeout.count(), buf_);
    char chunk[4096];
    ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Fail("connection closed (have {:?})", buf_);
    buf_.append(chunk, size_t(got));
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// A complete line already in the buffer is returned even when the timeout has passed. From
// "a\r\nb" it returns "a" and keeps "b" until the rest of that line arrives.
Result<std::string> ManagementLineClient::nextLine(Duration timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (auto lf = buf_.find('\n'); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf_.erase(0, lf + 1);
      return line;
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int rc = poll(&p, 1, msLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Fail("timed out after {} ms", timeout.count());
    char chunk[4096];
    ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Fail("connection closed");
    buf_.append(chunk, size_t(got));
  }
}

Result<std::string> ManagementLineClient::ReadLine(Duration timeout) {
  if (!kept_.empty()) {
    std::string line = std::move(kept_.front());
    kept_.pop_front();
    return line;
  }
  return nextLine(timeout);
}

// An answer is either one SUCCESS or ERROR line or a block up to END, returned with CR LF between
// its lines. ERROR is a normal result, so callers must look at the text. Answers carry no id and
// are matched by order alone.
Result<std::string> ManagementLineClient::Command(std::string_view command, Duration timeout) {
  if (auto st = Send(command); !st) return std::unexpected(st.error());
  const auto until = Clock::now() + timeout;
  std::string block;
  for (;;) {
    // Reads with nextLine and not ReadLine, which would hand back the notifications just put into
    // kept_ and never reach the answer.
    auto line = nextLine(std::chrono::duration_cast<Duration>(until - Clock::now()));
    if (!line) return Fail("answer to {:?}: {}", std::string(command), line.error());
    if (line->starts_with(">")) {
      kept_.push_back(std::move(*line));
      continue;
    }
    // Counts only as the first line; inside a block such a line is part of the content.
    if (block.empty() && (line->starts_with("SUCCESS:") || line->starts_with("ERROR:"))) return *line;
    block += *line;
    if (*line == "END") return block;
    block += "\r\n";
  }
}

// Drops the lines that do not match, kept ones included, unlike Command. Call it for events in the
// order they arrive.
Result<std::string> ManagementLineClient::WaitFor(std::string_view prefix, Duration timeout) {
  while (!kept_.empty()) {
    std::string line = std::move(kept_.front());
    kept_.pop_front();
    if (line.starts_with(prefix)) return line;
  }
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto line = nextLine(std::chrono::duration_cast<Duration>(until - Clock::now()));
    if (!line) return Fail("waiting for {:?}: {}", std::string(prefix), line.error());
    if (line->starts_with(prefix)) return line;
  }
}

// The matching last line is part of the result. Nothing is filtered, so notifications of other
// kinds that come between are returned too.
Result<std::vector<std::string>> ManagementLineClient::ReadUntil(std::string_view last, Duration timeout) {
  const auto until = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    auto line = ReadLine(std::chrono::duration_cast<Duration>(until - Clock::now()));
    if (!line) return Fail("waiting for {:?}: {}", std::string(last), line.error());
    lines.push_back(*line);
    if (line->starts_with(last)) return lines;
  }
}

}  // namespace lantora::testsupport
