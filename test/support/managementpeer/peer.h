// A scriptable stand-in for the OpenVPN server's management interface, for
// tests and benchmarks. It listens on TCP loopback or a UNIX socket, serves
// one management client at a time, prompts for a password or greets at once,
// and answers commands the way OpenVPN 2.6 does unless a script says
// otherwise. Tests push notifications with Send and read the commands the
// client wrote with NextCommand. Every line the client writes must fit
// OpenVPN's 1,024-byte input buffer; a longer one fails the running test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::testsupport {

// Thread safety: every member may be called from any thread; scripts run on
// the peer's own thread.
class ManagementPeer {
 public:
  using Duration = std::chrono::milliseconds;

  struct Options {
    // "tcp" (127.0.0.1, a free port) or "unix" (a socket in a fresh temporary
    // directory unless unixPath is set).
    std::string network = "tcp";
    std::string unixPath;
    // Non-empty: prompt "ENTER PASSWORD:" and expect this line.
    std::string password;
    // First line after the handshake.
    std::string greeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info";
    // The answer to "version", without its final CR LF.
    std::string version =
        "OpenVPN Version: OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL]\r\n"
        "Management Version: 5\r\nEND";
    // Keep every command for Commands(); load generators turn this off.
    bool history = true;
    // The answer to "status 3", without its final CR LF.
    std::string status =
        "TITLE\tOpenVPN 2.6.14\r\n"
        "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address\tVirtual IPv6 Address\tBytes "
        "Received\tBytes Sent\tConnected Since\tConnected Since (time_t)\tUsername\tClient ID\tPeer ID\tData "
        "Channel Cipher\r\nGLOBAL_STATS\tMax bcast/mcast queue length\t0\r\nEND";
    // Answers as OpenVPN 2.7 does where it differs from 2.6: "version N" gets
    // a SUCCESS line (2.6 answers nothing), and "push-update-broad" and
    // "push-update-cid" get two or three lines. OpenVPN27() sets this with
    // 2.7's greeting, version answer and status title.
    bool openvpn27 = false;
  };
  static Options OpenVPN27();
  // One CLIENT_LIST row of the default status header; OpenVPN 2.7 writes the
  // protocol before the real address ("udp4:127.0.0.1:35417").
  static std::string StatusRow(bool openvpn27, std::string_view commonName, std::string_view realAddress,
                               std::string_view username, uint64_t cid);

  // What the peer does with one command.
  struct Reply {
    std::optional<std::string> text;  // written followed by CR LF; none: no answer at all
    Duration delay{0};                // wait before answering (the peer reads nothing meanwhile)
    bool close = false;               // close the connection after answering
  };
  using Handler = std::function<Reply(std::string_view command)>;

  static Result<std::unique_ptr<ManagementPeer>> Start(Options options);
  static Result<std::unique_ptr<ManagementPeer>> Start() { return Start(Options{}); }
  ~ManagementPeer();

  ManagementPeer(const ManagementPeer&) = delete;
  ManagementPeer& operator=(const ManagementPeer&) = delete;

  // "tcp://127.0.0.1:PORT" or "unix:///path".
  std::string Address() const;

  // Commands that start with prefix go to handler (the latest matching
  // script wins). A multi-line "client-auth" command is passed whole, its
  // lines joined with CR LF. Safe while a client is attached.
  void On(std::string prefix, Handler handler);
  // Shorthand: answer commands starting with prefix with text.
  void Answer(std::string prefix, std::string text);
  // Commands starting with prefix are never answered.
  void Ignore(std::string prefix);

  // Writes raw bytes to the attached client (notifications, garbage). False
  // when no client is attached or the write failed.
  bool Send(std::string_view raw);
  // Waits until a client has completed the handshake (count: how many so far).
  bool WaitForClient(Duration timeout, int count = 1);
  // The next command received (multi-line commands whole), in order.
  std::optional<std::string> NextCommand(Duration timeout);
  // Waits until at least `atLeast` commands are waiting (or the time-out) and
  // takes all waiting commands with the time each was received; the waiter is
  // woken only once enough have arrived (for load generators).
  struct Received {
    std::string command;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Received> TakeCommands(size_t atLeast, Duration timeout);
  // All commands received so far (none without Options::history).
  std::vector<std::string> Commands() const;
  // Waits until the attached client has closed the connection.
  bool WaitForDisconnect(Duration timeout);

  // Closes the attached connection at once.
  void CloseConnection();
  // Half-closes: the client reads the end of the stream, the peer still reads.
  void ShutdownWrite();

 private:
  explicit ManagementPeer(Options options);
  void Serve();
  void ServeConnection(int fd);
  Reply Dispatch(const std::string& command);
  bool WriteLocked(std::string_view raw);

  Options options_;
  std::string address_;
  std::string tempDir_;
  int listenFd_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Handler>> scripts_;
  std::deque<Received> pending_;
  size_t wanted_ = 1;  // pending commands that wake a waiter
  std::vector<std::string> commands_;
  int clientFd_ = -1;
  int clients_ = 0;
  bool stopping_ = false;
  std::mutex writeMu_;
};

}  // namespace lantora::testsupport
