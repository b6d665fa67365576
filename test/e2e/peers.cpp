/*
 * Starts the programs a scenario talks to: an OpenVPN server through its harness, a Node.js OpenID
 * provider, a browser driven by Node.js and the lantora daemon, all working in one directory.
 * Peers::Start settles the ports and client credentials first, because the provider's
 * registrations and each daemon's later configuration are built from the same values. Readiness is
 * read from the logs: WaitForLogLines blocks until the awaited lines appear, the writing process
 * ends or the time is up. The browser starts with the first sign-in and takes each request over a
 * UNIX socket.
 */
#include "test/e2e/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace lantora::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// glibc 2.36 declares pidfd_open without C linkage, so C++ cannot link it.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers here
// rely on that and check for emptiness instead of an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status writeFile(const std::string& path, std::string_view content, fs::perms perms = fs::perms(0600)) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
  // state tested next.
  out.close();
  if (!out) return Fail("write {}", path);
  std::error_code ec;
  fs::permissions(path, perms, ec);
  return {};
}

// Never negative: poll takes a negative timeout as "wait forever", which would turn a passed
// deadline into a hang. The cast cuts off fractions, so 0.9 ms left counts as none.
std::chrono::milliseconds left(Clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

// Takes the raw status from wait, not an exit code: 256 reads as "exited with code 1", 9 as "was
// killed by signal 9".
std::string describeExit(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
  return fmt::format("ended with status {}", status);
}

// Written after "npm ci" succeeded, with the lockfile it installed: a tree
// that another program is still unpacking, or one from an older lockfile,
// has no stamp or a different one.
constexpr std::string_view kInstalledStamp = "node_modules/.lantora-installed";

// Closes the lock file (and so releases the lock) on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string SourceDir() {
  // The environment variable overrides the source root compiled into the program, for a tree that
  // has moved since the build.
  const char* root = std::getenv("LANTORA_SOURCE_DIR");
  return std::string(root != nullptr ? root : LANTORA_E2E_SOURCE_ROOT) + "/test/e2e";
}

// Names the first thing that is missing, as a reason for skipping; no value means that all the
// programs checked here can be executed.
std::optional<std::string> PeersUnavailable() {
  for (const char* program : {"node", "npm"}) {
    if (testsupport::FindProgram(program).empty()) return fmt::format("{} is not installed", program);
  }
  if (access("/usr/bin/chromium", X_OK) != 0) return "/usr/bin/chromium is not installed";
  if (access(LANTORA_E2E_BINARY, X_OK) != 0) return fmt::format("no lantora binary at {}", LANTORA_E2E_BINARY);
  return std::nullopt;
}

Status InstallNodeModules() {
  const std::string dir = SourceDir();
  // The end-to-end programs run side by side under ctest: one installs while
  // the others wait, since "npm ci" first removes the tree another may load.
  const std::string lockPath = dir + "/node_modules.lock";
  // The lock file lies beside node_modules, not in it, since "npm ci" removes that tree. It stays
  // on disk after the lock is released: deleting it could leave two programs holding locks on
  // different files of the same name.
  FdCloser lock{open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0) return Fail("open {}: {}", lockPath, std::strerror(errno));
  // Waits without a time limit for the program that is installing; a signal only restarts the
  // wait.
  while (flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail("lock {}: {}", lockPath, std::strerror(errno));
  }
  const std::string lockfile = readFile(dir + "/package-lock.json");
  // An empty lockfile has to be refused before the comparison below: a missing stamp reads as
  // empty too, and the two would match as if the tree were installed.
  if (lockfile.empty()) return Fail("no package-lock.json in {}", dir);
  const std::string stamp = dir + "/" + std::string(kInstalledStamp);
  // Compared under the lock, so a program that waited for another's install finds the finished
  // stamp and returns at once.
  if (readFile(stamp) == lockfile) return {};
  const std::string log = (fs::temp_directory_path() / "lantora-e2e-npm.log").string();
  std::error_code ec;
  // Output of an earlier install must not turn up in the tail quoted on failure.
  fs::remove(log, ec);
  auto status = RunToEnd({"npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"}, dir, log, 300s);
  if (!status) return Fail("npm ci in {}: {}", dir, status.error());
  if (*status != 0) return Fail("npm ci in {} {}:\n{}", dir, describeExit(*status), TailOf(log));
  // Written last: an install that fails or is interrupted leaves no matching stamp, and the next
  // program installs again.
  return writeFile(stamp, lockfile, fs::perms(0644));
}

std::string DescribeProcess(pid_t pid) {
  const std::string proc = fmt::format("/proc/{}", pid);
  // The command name in parentheses may itself hold spaces and parentheses, so the split starts
  // behind the last ")". For a vanished process the text is empty and min keeps the offset at 0.
  std::string stat = readFile(proc + "/stat");
  // After the command's closing parenthesis: state, then (fields 14 and 15) user and system ticks.
  std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
  // The first entry is field 3 of the line, the state, so field n is at index n - 3: the tick
  // counts of fields 14 and 15 are f[11] and f[12].
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  std::string threads;
  std::error_code ec;
  // With the error code passed, a process that is already gone gives an empty listing instead of
  // an exception.
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    std::string wchan = readFile(task.path().string() + "/wchan");
    threads += fmt::format(" {}:{}", task.path().filename().string(), wchan.empty() ? "-" : wchan);
  }
  // Index 12 is the highest one read below, so fewer than 13 entries mean there was no usable stat
  // line.
  if (f.size() < 13) return fmt::format("process {} not found", pid);
  return fmt::format("state {}, {} user and {} system ticks, threads waiting in{}", f[0], f[11], f[12], threads);
}

// Returns the whole text when it has no more than the wanted lines, and an empty string when the
// file is empty or cannot be read.
std::string TailOf(const std::string& path, size_t lines) {
  std::string text = readFile(path);
  if (text.empty()) return text;
  size_t pos = text.size();
  // Steps back over lines + 1 newlines, because the first one found ends the last line. For
  // "a\nb\nc\n" and 2 lines, pos goes 5, 3, 1 and "b\nc\n" remains. An unfinished last line comes
  // on top of the count. The test for pos > 0 keeps pos - 1 from wrapping around.
  for (size_t i = 0; i <= lines && pos > 0; ++i) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

Result<std::string> WaitForLogLine(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout,
                                   pid_t owner, std::string_view what) {
  // Success means at least one line was found, so front() below is valid.
  auto lines = WaitForLogLines(path, needle, 1, timeout, owner, what);
  if (!lines) return std::unexpected(lines.error());
  return lines->front();
}

Result<std::vector<std::string>> WaitForLogLines(const std::string& path, std::string_view needle, size_t count,
                                                 std::chrono::milliseconds timeout, pid_t owner,
                                                 std::string_view what) {
  // The search begins at the top of the file on every call, so count means occurrences since the
  // log was begun, not since the call. The result can hold more lines than asked for.
  const auto until = Clock::now() + timeout;
  // inotify wakes the wait when the file grows, a process descriptor when
  // its writer exits: no polling interval.
  int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify < 0) return Fail("inotify_init1: {}", std::strerror(errno));
  // The watch is set before the first read: a line written between a read and the poll leaves an
  // event queued, and the poll returns at once. The file must exist by now, which is why the
  // programs' logs are created empty before they start.
  if (inotify_add_watch(notify, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    int err = errno;
    close(notify);
    return Fail("watch {}: {}", path, std::strerror(err));
  }
  // Without a descriptor, because no owner was given or it could not be opened, only the log and
  // the deadline end the wait.
  int pidfd = owner > 0 ? openPidfd(owner) : -1;
  auto cleanup = [&] {
    close(notify);
    if (pidfd >= 0) close(pidfd);
  };
  std::vector<std::string> found;
  size_t scanned = 0;  // bytes of whole lines already searched
  for (;;) {
    // Exit is seen before the last read, so nothing written before it is missed.
    pollfd exit{pidfd, POLLIN, 0};
    // A process descriptor becomes readable when the process ends; the zero timeout makes this a
    // mere query.
    const bool exited = pidfd >= 0 && poll(&exit, 1, 0) > 0;
    std::string text = readFile(path);
    // Only text up to the last newline is searched, so a half-written line waits for the next
    // round. With "up\nrea" scanned stops at 3; once the file holds "up\nready\n" the search
    // resumes there and sees "ready" whole.
    const size_t end = text.rfind('\n');
    for (size_t start = scanned; end != std::string::npos && start <= end;) {
      const size_t stop = text.find('\n', start);
      std::string_view line(text.data() + start, stop - start);
      if (line.find(needle) != std::string_view::npos) found.emplace_back(line);
      start = stop + 1;
      scanned = start;
    }
    // Tested before the exit, so a process that logged the awaited line and then ended still
    // counts as success.
    if (found.size() >= count) {
      cleanup();
      return found;
    }
    const std::string seen = count > 1 ? fmt::format(" ({} of {} seen)", found.size(), count) : "";
    if (exited) {
      cleanup();
      return Fail("{} did not happen{}: the process ended first:\n{}", what, seen, TailOf(path));
    }
    auto wait = left(until);
    // Reached only after a fresh read of the file, so a line that arrives just before the deadline
    // is still found.
    if (wait.count() == 0) {
      cleanup();
      return Fail("{} did not happen within {} s{}:\n{}", what, timeout.count() / 1000.0, seen, TailOf(path));
    }
    pollfd fds[2] = {{notify, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // A timeout, an interrupting signal and a wake-up all lead back to the top, where the file is
    // read again before anything is decided.
    if (poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      int err = errno;
      cleanup();
      return Fail("poll: {}", std::strerror(err));
    }
    // The events themselves do not matter, but any left in the queue would make the next poll
    // return at once. The descriptor is non-blocking, so the loop ends when the queue is empty.
    char drain[4096];
    while (read(notify, drain, sizeof(drain)) > 0) {
    }
  }
}

// The value is the raw wait status, so a command that ran and failed is still a value here:
// callers test it against 0 and pass it to describeExit. An error means that the command did not
// start or did not end in time.
Result<int> RunToEnd(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logPath,
                     std::chrono::milliseconds timeout) {
  auto process = Process::Start(argv, -1, cwd, logPath);
  if (!process) return std::unexpected(process.error());
  auto status = process->Wait(timeout);
  if (!status) {
    // The process is stopped before its log is quoted, so no command outlives its time limit.
    process->Stop();
    return Fail("{} did not finish within {} s:\n{}", argv[0], timeout.count() / 1000, TailOf(logPath));
  }
  return *status;
}

std::optional<std::string> MountNamespaceUnavailable() {
  if (testsupport::FindProgram("unshare").empty()) return "unshare (util-linux) is not installed";
  const std::string log = (fs::temp_directory_path() / "lantora-e2e-unshare.log").string();
  // An installed unshare is not enough, since making a mount namespace also takes privileges; only
  // a real try with a command that does nothing shows whether it works here.
  auto status = RunToEnd({"unshare", "--mount", "true"}, "/", log, 10s);
  if (!status) return "unshare --mount: " + status.error().Text();
  if (*status != 0) return fmt::format("unshare --mount {}: {}", describeExit(*status), TailOf(log, 3));
  return std::nullopt;
}

Result<std::string> SystemCABundle() {
  // What a fresh handle reports is the bundle compiled into libcurl.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  char* path = nullptr;
  const CURLcode code = curl_easy_getinfo(curl, CURLINFO_CAINFO, &path);
  // The string belongs to the curl handle, so it is copied before the cleanup. It can be null when
  // libcurl was built without a default bundle, which ends as an empty name and the error below.
  std::string bundle = code == CURLE_OK && path != nullptr ? path : "";
  curl_easy_cleanup(curl);
  if (bundle.empty()) return Fail("libcurl names no default CA bundle");
  if (!fs::is_regular_file(bundle)) return Fail("libcurl's CA bundle {} is not a file", bundle);
  return bundle;
}

namespace {

// Sends request on fd and reads until the peer closes. The outcome names
// what went wrong: "timeout" when until passed first, else the failing call.
struct Exchange {
  // Gathers the bytes in the order they arrive; it is complete only when failure is empty.
  std::string answer;
  std::string failure;  // empty on success
  bool timedOut = false;
};
Exchange exchangeUntilClosed(int fd, std::string_view request, Clock::time_point until) {
  Exchange x;
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise SIGPIPE
  // would end the whole test program. The request must go out in a single send, and a partial one
  // counts as failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    x.failure = fmt::format("send: {}", std::strerror(errno));
    return x;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The remaining time is computed anew in each round, so the deadline bounds the whole exchange
    // and a peer that sends byte by byte cannot stretch it.
    const int ready = poll(&p, 1, static_cast<int>(left(until).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      x.timedOut = true;
      x.failure = "timeout";
      return x;
    }
    char buf[16384];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      x.failure = fmt::format("read: {}", std::strerror(errno));
      return x;
    }
    // Zero bytes mean that the peer has closed, which is the sole sign of a complete answer.
    if (n == 0) return x;
    x.answer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<HTTPAnswer> GetLoopback(int port, const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: {}", std::strerror(errno));
  // Closes the socket on every return below, the failing ones included.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Loopback connects at once or is refused.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("connect to 127.0.0.1:{}: {}", port, std::strerror(errno));
  }
  // An HTTP/1.0 request without keep-alive makes the server close the connection after its answer,
  // which is the end that exchangeUntilClosed waits for. It also rules out a chunked body, so the
  // body can be taken as it stands.
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
  auto x = exchangeUntilClosed(fd, request, until);
  if (x.timedOut) {
    return Fail("GET {} from 127.0.0.1:{}: no complete answer within {} s", path, port, timeout.count() / 1000);
  }
  if (!x.failure.empty()) return Fail("GET {} from 127.0.0.1:{}: {}", path, port, x.failure);
  const std::string& answer = x.answer;
  const size_t head = answer.find("\r\n\r\n");
  // The blank line has to be present, since the header and body offsets below are both counted
  // from it.
  if (head == std::string::npos || !answer.starts_with("HTTP/1.")) {
    return Fail("GET {} from 127.0.0.1:{}: not an HTTP answer: {:?}", path, port, answer.substr(0, 200));
  }
  HTTPAnswer r;
  // In "HTTP/1.1 302 Found" the first space is at index 8; atoi starts behind it and stops at the
  // next space, giving 302.
  r.status = std::atoi(answer.c_str() + answer.find(' ') + 1);
  std::istringstream headers(answer.substr(0, head));
  std::string line;
  while (std::getline(headers, line)) {
    // getline cuts at the newline and leaves the carriage return. The last header has none,
    // because the text was cut just before the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are compared without regard to case. The lambda takes an unsigned char because
    // tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-type") r.contentType = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  // Skips the four bytes of the blank line's "\r\n\r\n".
  r.body = answer.substr(head + 4);
  return r;
}

Result<int> FreeLoopbackPort() {
  // The port is chosen below the kernel's range for automatic local ports:
  // no outgoing connection of another test can take it before the daemon
  // binds it, only an explicit bind could.
  int first = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // The bound keeps the whole choice above the privileged ports: a start of 12001 still gives
    // 2001 to 12000. A lower start, or a file that cannot be read, leaves the default of 32768 and
    // so ports 22768 to 32767.
    if (range >> low && low > 12000) first = low;
  }
  // A random pick keeps test programs that run side by side from all trying the same ports in the
  // same order.
  std::random_device rd;
  std::uniform_int_distribution<int> pick(first - 10000, first - 1);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = pick(rd);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket: {}", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding without listening is enough to learn whether the port is taken. The socket is closed
    // again at once, so the port is found free but not reserved.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free) return port;
  }
  return Fail("no free port on 127.0.0.1 below {} after 50 tries", first);
}

Result<KeyFiles> GenerateKey(const std::string& dir, const std::string& name, const std::string& kind) {
  EVP_PKEY* key = nullptr;
  if (kind == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (kind == "RSA") {
    // The function takes variable arguments and reads the RSA size as size_t; a plain int would be
    // passed with the wrong type, hence the cast.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else if (kind == "ED25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    return Fail("unknown key kind {}", kind);
  }
  if (key == nullptr) return Fail("generate {} key", kind);
  // Writes one half of the key through a memory BIO, the private one without a passphrase. The BIO
  // owns the bytes, so they are copied before it is freed. An empty string stands for failure and
  // is checked once both halves are done and the key is released.
  auto pem = [&](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    int ok = priv ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out = ok == 1 ? std::string(data, static_cast<size_t>(n)) : std::string();
    BIO_free(bio);
    return out;
  };
  KeyFiles files{dir + "/" + name + ".key", dir + "/" + name + ".pub"};
  std::string priv = pem(true);
  std::string pub = pem(false);
  EVP_PKEY_free(key);
  if (priv.empty() || pub.empty()) return Fail("write {} key as PEM", kind);
  // The private key gets writeFile's default mode, readable by its owner only; the public key may
  // be read by others.
  if (auto st = writeFile(files.privateKey, priv); !st) return std::unexpected(st.error());
  if (auto st = writeFile(files.publicKey, pub, fs::perms(0644)); !st) return std::unexpected(st.error());
  return files;
}

// --- OpenIDProvider ---

Result<std::unique_ptr<OpenIDProvider>> OpenIDProvider::Start(const std::string& dir,
                                                              const std::vector<ProviderClient>& clients,
                                                              const std::map<std::string, ProviderUser>& users,
                                                              int nsFd) {
  // Translates the clients and users into the JSON file that provider.mjs gets as its argument.
  // Optional client fields that are empty are left out, not written as empty strings.
  json::array jsonClients;
  for (const auto& c : clients) {
    json::object o;
    o["client_id"] = c.id;
    o["token_endpoint_auth_method"] = c.authMethod;
    if (!c.secret.empty()) o["client_secret"] = c.secret;
    if (!c.publicKeyFile.empty()) o["public_key_file"] = c.publicKeyFile;
    if (!c.keyID.empty()) o["key_id"] = c.keyID;
    json::array uris;
    for (const auto& u : c.redirectURIs) uris.emplace_back(u);
    o["redirect_uris"] = std::move(uris);
    if (!c.backchannelLogoutURI.empty()) {
      o["backchannel_logout_uri"] = c.backchannelLogoutURI;
      o["backchannel_logout_session_required"] = true;
    }
    o["grant_types"] =
        json::array{"authorization_code", "refresh_token", "urn:ietf:params:oauth:grant-type:device_code"};
    o["response_types"] = json::array{"code"};
    jsonClients.emplace_back(std::move(o));
  }
  json::object jsonUsers;
  for (const auto& [login, user] : users) {
    json::object u;
    u["password"] = user.password;
    // No groups and an empty list of groups are different cases: the first leaves the key out, the
    // second writes an empty array.
    if (user.groups) {
      json::array groups;
      for (const auto& g : *user.groups) groups.emplace_back(g);
      u["groups"] = std::move(groups);
    }
    jsonUsers[login] = std::move(u);
  }
  const std::string configPath = dir + "/provider.json";
  if (auto st = writeFile(configPath, json::serialize(json::object{{"clients", jsonClients}, {"users", jsonUsers}}));
      !st) {
    return std::unexpected(st.error());
  }

  std::unique_ptr<OpenIDProvider> p(new OpenIDProvider());
  p->logPath_ = dir + "/provider.log";
  const std::string marker = "oidc-provider listening on ";
  // It serves within a second or two from cached files; longer when Node.js
  // comes from disk while other programs start too (the failing CI run
  // followed a dropped page cache). A start that stalls even so (seen once,
  // not reproduced) is reported with where the process stood and tried once
  // more; one that ends on its own is not.
  std::string stalled;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Emptied for each attempt, so that the wait below cannot match a line of the attempt before.
    // This also creates the file, which the watch needs.
    if (auto st = writeFile(p->logPath_, "", fs::perms(0644)); !st) return std::unexpected(st.error());
    auto process = Process::Start({"node", SourceDir() + "/provider.mjs", configPath}, nsFd, dir, p->logPath_);
    if (!process) return Fail("start oidc-provider: {}", process.error());
    p->process_ = std::move(*process);
    auto line = WaitForLogLine(p->logPath_, marker, 60s, p->process_.Pid(), "oidc-provider listening");
    if (line) {
      // The provider's own log line tells the issuer: everything behind the marker is taken as the
      // URL, and DaemonConfig hands it to the daemons.
      p->issuer_ = line->substr(line->find(marker) + marker.size());
      return p;
    }
    if (!p->process_.Running()) return Fail("{}{}", stalled, line.error());
    // Taken before Stop, since the entries under /proc vanish with the process.
    const std::string report =
        fmt::format("attempt {}: {} ({})\n", attempt, line.error(), DescribeProcess(p->process_.Pid()));
    fmt::print(stderr, "oidc-provider stalled at start-up, {}", report);
    // Collected so that the final error tells of both attempts.
    stalled += report;
    p->process_.Stop();
  }
  return Fail("oidc-provider did not start:\n{}", stalled);
}

// --- Lantora ---

Result<std::unique_ptr<Lantora>> Lantora::Start(const std::string& dir, const std::string& name,
                                                const std::string& configYAML, const std::vector<std::string>& options,
                                                int nsFd, const std::string& trustedCA) {
  std::unique_ptr<Lantora> l(new Lantora());
  l->configPath_ = dir + "/" + name + ".yaml";
  if (auto st = writeFile(l->configPath_, configYAML); !st) return std::unexpected(st.error());
  l->logPath_ = dir + "/" + name + ".log";
  // The log has to exist before waitForRun can watch it.
  if (auto st = writeFile(l->logPath_, "", fs::perms(0644)); !st) return std::unexpected(st.error());
  std::vector<std::string> argv;
  // To trust one more CA, the daemon runs in a mount namespace of its own, where a copy of the
  // system's bundle with that CA appended covers the original. Other processes keep seeing the
  // original bundle.
  if (!trustedCA.empty()) {
    auto bundle = SystemCABundle();
    if (!bundle) return std::unexpected(bundle.error());
    const std::string copy = dir + "/" + name + "-ca-certificates.crt";
    std::string pem = readFile(*bundle);
    // Without this newline, the last END line and the first BEGIN line of the appended certificate
    // would run together.
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    const std::string ca = readFile(trustedCA);
    // Also catches a file that is missing or empty, which reads as an empty string.
    if (ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return Fail("no certificate in {}", trustedCA);
    if (auto st = writeFile(copy, pem + ca, fs::perms(0644)); !st) return std::unexpected(st.error());
    // unshare and sh exec in place: the process id stays the daemon's.
    const std::string mountBundle = "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"";
    // The second "sh" becomes $0, the copy $1 and the bundle $2. After the mount, shift 2 drops
    // both paths, and exec runs what is appended to argv below: env, then the daemon.
    argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", mountBundle, "sh", copy, *bundle};
  }
  // The daemon refuses LANTORA_* variables it does not know (the test runner
  // sets some): it sees its file and options only. env execs it in place, so
  // the process id stays the daemon's.
  argv.emplace_back("env");
  // Each match adds a pair of arguments: LANTORA_X=1 in the environment becomes "-u LANTORA_X".
  // The pairs must come before the binary, as env takes the first argument that is neither an
  // option nor an assignment as the command.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    if (var.starts_with("LANTORA_")) {
      argv.emplace_back("-u");
      argv.emplace_back(var.substr(0, var.find('=')));
    }
  }
  argv.insert(argv.end(), {LANTORA_E2E_BINARY, "--config", l->configPath_});
  argv.insert(argv.end(), options.begin(), options.end());
  auto process = Process::Start(argv, nsFd, dir, l->logPath_);
  if (!process) return Fail("start lantora: {}", process.error());
  l->process_ = std::move(*process);
  // A daemon is handed out only once it is ready, so callers can start a client or a browser right
  // away.
  if (auto st = l->waitForRun(1); !st) return std::unexpected(st.error());
  return l;
}

// Counts runs by log lines: the log is not emptied on a reload, so run 2 is up when each of the
// two lines has appeared twice.
Status Lantora::waitForRun(size_t run) {
  // The management interface reports a client only to an attached daemon,
  // and the browser needs the listener: both before any client starts.
  const std::string which = run > 1 ? fmt::format(" (run {})", run) : "";
  for (auto [needle, what] : {std::pair{"connection to OpenVPN management interface established",
                                        "lantora attached to the OpenVPN management interface"},
                              std::pair{" server listener on ", "lantora's HTTP listener started"}}) {
    // Each search reads the log from its beginning, so it does not matter which of the two lines
    // is written first. Each has 30 s of its own.
    auto lines = WaitForLogLines(logPath_, needle, run, 30s, process_.Pid(), std::string(what) + which);
    if (!lines) return std::unexpected(lines.error());
  }
  // Advanced only after both lines were seen, so that the next reload waits for the right count.
  runs_ = run;
  return {};
}

Status Lantora::Reload(const std::string& configYAML) {
  if (!process_.Running()) return Fail("lantora had already ended before its reload");
  // The new content must be in place before the signal, since the daemon is told to reload, not
  // what to load.
  if (auto st = writeFile(configPath_, configYAML); !st) return st;
  kill(process_.Pid(), SIGUSR1);
  // After the first start runs_ is 1, so the first reload waits for the second occurrence of each
  // line.
  return waitForRun(runs_ + 1);
}

// Asks the daemon to end and returns its raw wait status for the caller to judge. A daemon that
// had ended before the call is an error even if its exit code was 0, which is how a scenario
// notices an early exit.
Result<int> Lantora::Stop(std::chrono::milliseconds grace) {
  if (!process_.Running()) {
    auto status = process_.ExitStatus();
    return Fail("lantora had already ended: {}", status ? describeExit(*status) : "unknown status");
  }
  kill(process_.Pid(), SIGTERM);
  auto status = process_.Wait(grace);
  if (!status) {
    // The grace has been used up by the wait above, so none is given again.
    process_.Stop(0ms);
    return Fail("lantora did not stop within {} s of SIGTERM", grace.count() / 1000);
  }
  return *status;
}

// --- browser ---

Result<std::unique_ptr<Browser>> Browser::Start(const std::string& dir, int nsFd) {
  std::unique_ptr<Browser> b(new Browser());
  b->socket_ = dir + "/browser.sock";
  b->logPath_ = dir + "/browser.log";
  if (auto st = writeFile(b->logPath_, "", fs::perms(0644)); !st) return std::unexpected(st.error());
  // The one process serves all later requests; exchange opens a new connection to this socket for
  // each.
  auto process = Process::Start({"node", SourceDir() + "/browser.js", "--serve=" + b->socket_}, nsFd, dir, b->logPath_);
  if (!process) return Fail("start the browser: {}", process.error());
  b->process_ = std::move(*process);
  // A first Chromium start on a busy machine is slow.
  auto line = WaitForLogLine(b->logPath_, "browser serving on ", 90s, b->process_.Pid(), "Chromium started");
  // The browser is returned only after its log says that it is serving, so that a first request
  // does not come too early.
  if (!line) return std::unexpected(line.error());
  return b;
}

Result<std::string> Browser::exchange(const std::string& request, std::chrono::steady_clock::time_point until,
                                      const std::string& what) {
  // One request per connection: a line of JSON goes out, and the answer ends when the browser
  // closes. The deadline comes from the caller and covers the wait for the whole answer.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: {}", std::strerror(errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte, hence ">=": with the 108 bytes that Linux
  // provides, 107 characters are the limit. The zero itself comes from the initialized addr.
  if (socket_.size() >= sizeof addr.sun_path) return Fail("socket path too long: {}", socket_);
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("connect to the browser at {}: {}\n{}", socket_, std::strerror(errno), TailOf(logPath_));
  }
  // The browser answers once it is done, then closes.
  auto x = exchangeUntilClosed(fd, request + "\n", until);
  if (x.timedOut) return Fail("browser {} did not end in time:\n{}", what, TailOf(logPath_));
  if (!x.failure.empty()) return Fail("{} at the browser: {}", what, x.failure);
  return x.answer;
}

Status Browser::SignOut(const std::string& kept, const std::string& endSessionURL, std::chrono::milliseconds timeout) {
  auto answer = exchange(json::serialize(json::object{{"signOut", kept}, {"url", endSessionURL}}),
                         Clock::now() + timeout, "sign-out of " + kept);
  if (!answer) return std::unexpected(answer.error());
  if (auto at = answer->find("failed="); at != std::string::npos) {
    // Skips the seven characters of "failed=", leaving the browser's reason.
    return Fail("browser sign-out of {}: {}", kept, answer->substr(at + 7));
  }
  // Success has to be stated: an answer with neither word means that the connection closed before
  // there was a result.
  if (answer->find("signed_out=1\n") == std::string::npos) {
    return Fail("browser sign-out of {}: no result reported:\n{}", kept, TailOf(logPath_));
  }
  return {};
}

Result<BrowserResult> Browser::SignIn(const std::string& url, const std::string& username, const std::string& password,
                                      const BrowserOptions& options) {
  const auto until = Clock::now() + options.timeout;
  const std::string request = json::serialize(json::object{{"url", url},
                                                           {"username", username},
                                                           {"password", password},
                                                           {"locale", options.locale},
                                                           {"screenshot", options.screenshot},
                                                           {"ignoreCertificateErrors", options.ignoreCertificateErrors},
                                                           {"profile", options.profile},
                                                           {"keep", options.keep},
                                                           {"device", options.device}});
  auto x = exchange(request, until, "sign-in as " + username);
  if (!x) return std::unexpected(x.error());
  const std::string& answer = *x;
  BrowserResult r;
  std::istringstream in(answer);
  std::string line;
  bool ended = false;
  // Maps the answer's keys to the text fields they fill. Numbers, profiles and failures are
  // handled apart, and a key known to neither is ignored.
  const std::map<std::string, std::string*> fields = {{"title", &r.title},
                                                      {"message", &r.message},
                                                      {"error_id", &r.errorID},
                                                      {"url", &r.url},
                                                      {"protocol", &r.protocol}};
  while (std::getline(in, line)) {
    // A browser process that dies halfway also closes the connection, which exchange cannot tell
    // from a finished answer. Only this last line proves that the result is whole.
    if (line == "end") ended = true;
    // Splits at the first "=" only, so a URL with a query such as "?a=b" stays in one piece.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "failed") return Fail("browser sign-in as {}: {}", username, value);
    if (key == "callback_status") {
      r.callbackStatus = std::atoi(value.c_str());
    } else if (key == "submit_status") {
      r.submitStatus = std::atoi(value.c_str());
    } else if (key == "profiles") {
      // For "a,b" start goes 0, 2, 4 and stops past the size of 3, giving "a" and "b". The "<="
      // keeps an empty last part, so an empty value gives one empty entry, not an empty list.
      for (size_t start = 0; start <= value.size();) {
        const size_t comma = std::min(value.find(',', start), value.size());
        r.profiles.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (auto field = fields.find(key); field != fields.end()) {
      *field->second = value;
    }
  }
  if (!ended) return Fail("browser sign-in as {}: no result reported:\n{}", username, TailOf(logPath_));
  return r;
}

// --- Peers ---

namespace {

// The client with a secret uses this id as it is, the one with a private key adds "-jwt". Both are
// registered with the provider from the start, and DaemonOptions::clientAuth picks one for each
// daemon.
constexpr std::string_view kClientID = "lantora-vpn";
constexpr std::string_view kKeyID = "lantora-e2e-key";

}  // namespace

Result<std::unique_ptr<Peers>> Peers::Start(PeerOptions options) {
  std::unique_ptr<Peers> s(new Peers());
  auto openvpn = testsupport::OpenVPNHarness::Start(options.server);
  if (!openvpn) return Fail("start the OpenVPN server: {}", openvpn.error());
  s->openvpn_ = std::move(*openvpn);
  // The provider, the daemons and the browser put their files into the harness's directory too, so
  // it has to outlive them.
  s->dir_ = s->openvpn_->Dir();
  if (options.inNamespace) s->nsFd_ = s->openvpn_->NamespaceFd();

  // One port for every daemon of these peers, so that the provider knows
  // all their redirect URIs from the start. In the server's namespace every
  // port is free but its own.
  auto port = FreeLoopbackPort();
  if (!port) return std::unexpected(port.error());
  s->port_ = *port;
  auto port2 = FreeLoopbackPort();
  if (!port2) return std::unexpected(port2.error());
  s->port2_ = *port2;
  // These are the forms that BaseURL can give: plain HTTP, HTTPS under /vpn/, IPv6 and the second
  // port. A new form needs an entry here, or the provider would not know the redirect URI of a
  // daemon that uses it.
  const std::vector<std::string> redirects = {
      s->BaseURL(false) + "oauth2/callback", s->BaseURL(true) + "oauth2/callback",
      s->BaseURL(false, true) + "oauth2/callback", s->BaseURL(false, false, true) + "oauth2/callback"};

  // Daemons over plain HTTP get the provider's logout tokens.
  ProviderClient secretClient{
      .id = std::string(kClientID),
      .secret = "e2e-client-secret-0123456789abcdef",
      .redirectURIs = redirects,
      .backchannelLogoutURI = s->BaseURL(false, false, options.logoutToSecond) + "oauth2/backchannel-logout"};
  if (auto st = writeFile(s->dir_ + "/client.secret", secretClient.secret); !st) return std::unexpected(st.error());
  // Indented by four spaces because DaemonConfig pastes the text below "client:" as it is. The
  // secret is named by file, so it does not appear in the configuration.
  s->clientCredentials_ = fmt::format("    id: {}\n    secret: file://{}/client.secret\n", secretClient.id, s->dir_);

  // The same key pair serves both sides: the provider gets the public file, the daemon's
  // configuration the private one.
  auto key = GenerateKey(s->dir_, "client", options.keyKind);
  if (!key) return std::unexpected(key.error());
  ProviderClient keyClient{.id = std::string(kClientID) + "-jwt",
                           .authMethod = "private_key_jwt",
                           .publicKeyFile = key->publicKey,
                           .keyID = std::string(kKeyID),
                           .redirectURIs = redirects};
  s->keyCredentials_ = fmt::format("    id: {}\n    private-key: file://{}\n    private-key-id: {}\n", keyClient.id,
                                   key->privateKey, kKeyID);

  auto provider = OpenIDProvider::Start(s->dir_, {secretClient, keyClient}, options.users, s->nsFd_);
  if (!provider) return Fail("start oidc-provider: {}", provider.error());
  s->provider_ = std::move(*provider);

  if (auto st = writeFile(s->dir_ + "/http.secret", "e2e-http-secret-0123456789abcdef"); !st) {
    return std::unexpected(st.error());
  }
  // DaemonConfig makes the same test before it refers to this file, so the two must stay in step.
  if (!s->openvpn_->ManagementPassword().empty()) {
    if (auto st = writeFile(s->dir_ + "/management.password", s->openvpn_->ManagementPassword()); !st) {
      return std::unexpected(st.error());
    }
  }
  return s;
}

// The second port wins over IPv6, and both win over TLS: tls has an effect only on the first port
// over IPv4. The results end in a slash, and callers append paths without one.
std::string Peers::BaseURL(bool tls, bool ipv6, bool second) const {
  if (second) return fmt::format("http://127.0.0.1:{}/", port2_);
  if (ipv6) return fmt::format("http://[::1]:{}/", port_);
  return tls ? fmt::format("https://127.0.0.1:{}/vpn/", port_) : fmt::format("http://127.0.0.1:{}/", port_);
}

Result<std::unique_ptr<Lantora>> Peers::StartDaemon(const DaemonOptions& options) {
  // Raised before DaemonConfig, which names the certificate directory after the same number. A
  // failed start uses up its number too, so no two daemons share a configuration file or a log.
  ++daemons_;
  auto yaml = DaemonConfig(options);
  if (!yaml) return std::unexpected(yaml.error());
  return Lantora::Start(dir_, fmt::format("lantora-{}", daemons_), *yaml, options.options, nsFd_, options.trustedCA);
}

Result<std::string> Peers::DaemonConfig(const DaemonOptions& options) {
  std::string credentials;
  if (options.clientAuth == "secret") {
    credentials = clientCredentials_;
  } else if (options.clientAuth == "private-key") {
    credentials = keyCredentials_;
  } else {
    return Fail("unknown client authentication {:?}", options.clientAuth);
  }
  const std::string name = fmt::format("lantora-{}", daemons_);
  // The sections are built by appending, so their order matters: the optional lines that follow
  // each block belong to the section opened last. The TLS lines must therefore come before "log:".
  std::string yaml = fmt::format(
      "http:\n"
      "  baseurl: {}\n"
      "  listen: \"{}:{}\"\n"
      "  secret: file://{}/http.secret\n",
      BaseURL(options.tls, options.ipv6, options.second), options.ipv6 ? "[::1]" : "127.0.0.1",
      options.second ? port2_ : port_, dir_);
  if (options.tls) {
    // A certificate of a throw-away CA: the browser is told to accept it.
    std::error_code ec;
    fs::create_directories(dir_ + "/" + name, ec);
    auto pki = testsupport::TestPKI::Create(dir_ + "/" + name);
    // An error in creating the CA is carried over into cert, so the one check below covers both
    // steps.
    auto cert = pki ? (*pki)->Issue("127.0.0.1", true) : Result<testsupport::CertFiles>(std::unexpected(pki.error()));
    if (!cert) return Fail("issue the HTTPS certificate: {}", cert.error());
    yaml += fmt::format("  tls: true\n  cert: {}\n  key: {}\n", cert->cert, cert->key);
  }
  yaml += fmt::format(
      "log:\n"
      "  level: debug\n"
      "  format: {}\n"
      "oauth2:\n"
      "  issuer: {}\n"
      "  client:\n"
      "{}",
      options.logFormat, provider_->Issuer(), credentials);
  // Two spaces of indentation make this a sibling of "client:", which works only while "oauth2:"
  // is still the open section.
  if (!options.validateExpression.empty()) {
    // A JSON string is a YAML scalar in double quotes.
    yaml += fmt::format("  validate:\n    expression: {}\n", json::serialize(json::string(options.validateExpression)));
  }
  // A scenario may give another management address; an empty one stands for the address of the
  // shared server.
  yaml += fmt::format(
      "openvpn:\n"
      "  addr: {}\n",
      options.managementAddress.empty() ? openvpn_->ManagementAddress() : options.managementAddress);
  if (!openvpn_->ManagementPassword().empty()) {
    yaml += fmt::format("  password: file://{}/management.password\n", dir_);
  }
  return yaml;
}

Result<BrowserResult> Peers::SignIn(const std::string& url, const std::string& username, const std::string& password,
                                    const BrowserOptions& options) {
  // Started on demand, so scenarios that never sign in do not pay for it. A failed start is not
  // kept, and the next sign-in tries again.
  if (!browser_) {
    auto browser = Browser::Start(dir_, nsFd_);
    if (!browser) return std::unexpected(browser.error());
    browser_ = std::move(*browser);
  }
  return browser_->SignIn(url, username, password, options);
}

Status Peers::SignOut(const std::string& kept, const std::string& endSessionURL) {
  // Signing out needs a session kept by an earlier sign-in, so no browser is started for it.
  if (!browser_) return Fail("no browser has signed in yet");
  return browser_->SignOut(kept, endSessionURL);
}

Peers::~Peers() {
  // The browser and the provider first; the harness stops the OpenVPN processes and removes
  // the files.
  browser_.reset();
  // Reset by hand, so that the order holds however the members are declared: while the provider
  // shuts down, its directory and the server still exist.
  provider_.reset();
  openvpn_.reset();
}

// Skips whatever is absent, so it can be called when no daemon or client was started. The daemon
// gets the longest tail, 40 lines against 10 or 15 for the others.
std::string Peers::Logs(const Lantora* daemon, const testsupport::OpenVPNClient* client) const {
  std::string out;
  if (daemon != nullptr) out += "--- lantora:\n" + TailOf(daemon->LogPath(), 40);
  if (provider_) out += "--- oidc-provider:\n" + TailOf(provider_->LogPath(), 15);
  if (openvpn_) out += "--- OpenVPN server:\n" + TailOf(dir_ + "/server.log", 15);
  if (browser_) out += "--- browser:\n" + TailOf(browser_->LogPath(), 10);
  if (client != nullptr) out += "--- OpenVPN client:\n" + TailOf(client->LogPath(), 15);
  return out;
}

}  // namespace lantora::e2e
