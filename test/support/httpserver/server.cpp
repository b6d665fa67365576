#include "test/support/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace lantora::testsupport {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return v;
  }
  return "";
}

std::vector<std::string> ServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) out.push_back(v);
  }
  return out;
}

struct HTTPServer::Impl {
  HTTPServer* owner = nullptr;
  Handler handler;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};

  mutable std::mutex mu;
  std::vector<ServerRequest> requests;
  std::vector<int> conn_fds;
  std::vector<std::thread> conn_threads;
  std::thread accept_thread;

  // Waits until fd is readable or the server stops; false on stop or timeout.
  bool WaitReadable(int fd, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }

  bool Stopping() const {
    pollfd p{stop_pipe[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void AcceptLoop() {
    for (;;) {
      if (!WaitReadable(listen_fd)) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      int id = ++owner->connections_;
      std::lock_guard lock(mu);
      conn_fds.push_back(fd);
      conn_threads.emplace_back([this, fd, id] {
        Serve(fd, id);
        // The descriptor is closed by the destructor; the peer sees the end now.
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  // Reads more bytes into buf; false on end of stream or stop.
  bool Fill(int fd, std::string& buf) const {
    if (!WaitReadable(fd)) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(int fd, int id) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, buf)) return;
      }
      std::string_view head(buf.data(), end);
      ServerRequest req;
      req.connection = id;
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
      }
      buf.erase(0, end + 4);
      size_t length = 0;
      if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (buf.size() < length) {
        if (!Fill(fd, buf)) return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }

      ServerResponse resp = handler(req);
      if (resp.delay.count() > 0) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(resp.delay.count())) > 0) return;
      }
      size_t announced = resp.content_length.value_or(resp.body.size());
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + ReasonPhrase(resp.status) + "\r\n";
      for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
      bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
      if (!no_body || resp.content_length) out += "Content-Length: " + std::to_string(announced) + "\r\n";
      bool close = resp.close || IEquals(req.Header("Connection"), "close");
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      if (!no_body) out += resp.body;
      if (!SendAll(fd, out)) return;
      if (announced > resp.body.size()) {
        // Stall: the rest of the body never comes. Wait for the peer to go.
        std::string sink;
        while (Fill(fd, sink)) sink.clear();
        return;
      }
      if (close) return;
    }
  }
};

HTTPServer::HTTPServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->handler = std::move(handler);
  if (::pipe(impl_->stop_pipe) != 0) throw std::runtime_error("pipe");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

HTTPServer::~HTTPServer() {
  char b = 1;
  (void)!::write(impl_->stop_pipe[1], &b, 1);
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->conn_fds) ::close(fd);
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

std::string HTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ServerRequest> HTTPServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace lantora::testsupport
