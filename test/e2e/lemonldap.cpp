/*
 * Runs a LemonLDAP::NG portal and the nginx in front of it as child processes in a given network
 * namespace, with all their files in one temporary directory. Start lays out that directory,
 * writes the first key and configuration, then brings up the portal before nginx and asks for
 * discovery through both. A key rotation writes the whole configuration again under the next
 * number and polls the published key set until the new key ID shows. The directory, issuer and
 * client list must be set before the first configuration is written, because it is built from
 * them. The destructor also cleans up after a Start that failed halfway.
 */
#include "test/e2e/lemonldap.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/e2e/peers.h"

namespace lantora::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPortalServer = "/usr/sbin/llng-fastcgi-server";
// nginx's document root, where index.psgi is looked up, and the parent of the files served under
// /static/.
constexpr std::string_view kPortalRoot = "/usr/share/lemonldap-ng/portal/htdocs";
// The portal's workers run as this user (they refuse root).
constexpr std::string_view kUser = "www-data";

// A file that cannot be opened reads as an empty string, just like an empty file; callers cannot
// tell the two apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  // Closing flushes what is still buffered, so a full disk may show in the stream's state only
  // now: the check has to come after it.
  out.close();
  if (!out) return Fail("write {}", path);
  return {};
}

// The portal's workers read the configuration and keep their sessions here.
Status giveToPortalUser(const std::string& path) {
  const passwd* pw = getpwnam(std::string(kUser).c_str());
  if (pw == nullptr) return Fail("no user {}", kUser);
  // Giving a file to another user takes root's privileges, so the tests that start a portal need
  // them.
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail("chown {}: {}", path, std::strerror(errno));
  return {};
}

// Doubled braces are literal ones for nginx; single ones are filled in by fmt. "daemon off" keeps
// nginx the child that was started, so its process ID stays good for waiting and stopping. A
// request for /oauth2/jwks is rewritten to /index.psgi/oauth2/jwks, which the location splits into
// the script /index.psgi and the PATH_INFO /oauth2/jwks. The error log must stay at level notice,
// since Start waits for a line of that level.
std::string nginxConfig(const std::string& dir, int port) {
  return fmt::format(R"(daemon off;
worker_processes 1;
user {user};
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log notice;
events {{ worker_connections 64; }}
http {{
  include /etc/nginx/mime.types;
  access_log {dir}/access.log;
  client_body_temp_path {dir}/nginx-tmp/body;
  fastcgi_temp_path {dir}/nginx-tmp/fastcgi;
  proxy_temp_path {dir}/nginx-tmp/proxy;
  uwsgi_temp_path {dir}/nginx-tmp/uwsgi;
  scgi_temp_path {dir}/nginx-tmp/scgi;
  upstream llng_portal {{ server unix:{dir}/run/portal.sock; }}
  server {{
    listen 127.0.0.1:{port};
    root {root}/;
    # As Debian's portal-nginx.conf: everything but static files goes to the
    # portal's FastCGI application.
    if ($uri !~ ^/((static|javascript|favicon).*|.*\.psgi)) {{
      rewrite ^/(.*)$ /index.psgi/$1 break;
    }}
    location ~ ^(?<sc>/.*\.psgi)(?:$|/) {{
      include /etc/nginx/fastcgi_params;
      fastcgi_pass llng_portal;
      fastcgi_param HTTP_HOST $http_host;
      fastcgi_param LLTYPE psgi;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_split_path_info ^(.*\.psgi)(/.*)$;
      fastcgi_param PATH_INFO $fastcgi_path_info;
    }}
    location /static/ {{ alias {root}/static/; }}
    location /javascript/ {{ alias /usr/share/javascript/; }}
  }}
}}
)",
                     fmt::arg("user", kUser), fmt::arg("dir", dir), fmt::arg("port", port),
                     fmt::arg("root", kPortalRoot));
}

// dirName has to be the directory writeConfig renames its files into; everything else about the
// provider comes from those files.
std::string portalIni(const std::string& dir) {
  // checkTime 1: a worker looks for a new configuration (a key rotation) at
  // its first request once more than a second, counted in whole seconds, has
  // passed since its last look: within two seconds of the write.
  return fmt::format(R"([all]
logLevel = debug
logger = Lemonldap::NG::Common::Logger::Std
userLogger = Lemonldap::NG::Common::Logger::Std
checkTime = 1
[configuration]
type = File
dirName = {dir}/conf
[portal]
staticPrefix = /static
templateDir = /usr/share/lemonldap-ng/portal/templates
languages = en
[handler]
status = 0
)",
                     fmt::arg("dir", dir));
}

}  // namespace

// Returns the first obstacle found, as text fit for a skip message.
std::optional<std::string> LemonLDAPUnavailable() {
  for (std::string_view program : {kPortalServer, std::string_view("/usr/sbin/nginx")}) {
    if (access(std::string(program).c_str(), X_OK) != 0) {
      return fmt::format("{} is not installed (scripts/setup.sh installs lemonldap-ng and nginx)", program);
    }
  }
  if (getpwnam(std::string(kUser).c_str()) == nullptr) return fmt::format("there is no user {}", kUser);
  // Get runs curl for its requests, and Start itself needs Get for the discovery check.
  if (testsupport::FindProgram("curl").empty()) return "curl is not installed";
  return std::nullopt;
}

Result<std::unique_ptr<LemonLDAP>> LemonLDAP::Start(int nsFd, int port, const std::vector<LemonLDAPClient>& clients) {
  // Owned from the first line, so each early return below runs the destructor, which stops what
  // was started and removes the directory. The constructor is private, which rules out
  // make_unique.
  std::unique_ptr<LemonLDAP> l(new LemonLDAP());
  l->nsFd_ = nsFd;
  l->port_ = port;
  l->clients_ = clients;
  // No trailing slash: Get appends paths that begin with one, and the discovery check compares
  // this exact text.
  l->issuer_ = fmt::format("http://127.0.0.1:{}", port);
  std::string templ = (fs::temp_directory_path() / "lantora-lemonldap-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string. dir_ is set only after it
  // succeeded, so a failure here leaves the destructor nothing to remove.
  if (mkdtemp(templ.data()) == nullptr) return Fail("mkdtemp: {}", std::strerror(errno));
  l->dir_ = templ;
  std::error_code ec;
  // mkdtemp creates the directory with mode 0700; the portal's workers, running as another user,
  // could not enter it.
  fs::permissions(l->dir_, fs::perms(0755), ec);
  // Creating sessions/lock creates sessions too. nginx-tmp must exist beforehand because nginx
  // makes only the last level of its temporary paths.
  for (const char* sub : {"conf", "run", "cache", "sessions/lock", "psessions/lock", "nginx-tmp"}) {
    fs::create_directories(l->dir_ + "/" + sub, ec);
    if (ec) return Fail("create {}/{}: {}", l->dir_, sub, ec.message());
  }
  // The parents are named here as well, since chown changes just the one directory it is given.
  for (const char* sub :
       {"conf", "run", "cache", "sessions", "sessions/lock", "psessions", "psessions/lock", "nginx-tmp"}) {
    if (auto st = giveToPortalUser(l->dir_ + "/" + sub); !st) return std::unexpected(st.error());
  }
  if (auto st = l->RotateKey(); !st) return std::unexpected(st.error());  // the first key, nothing to wait for yet
  if (auto st = writeFile(l->dir_ + "/lemonldap-ng.ini", portalIni(l->dir_)); !st) return std::unexpected(st.error());
  if (auto st = writeFile(l->dir_ + "/nginx.conf", nginxConfig(l->dir_, port)); !st) return std::unexpected(st.error());
  for (const char* log : {"portal.log", "nginx.log", "nginx-error.log", "access.log"}) {
    if (auto st = writeFile(l->dir_ + "/" + log, ""); !st) return std::unexpected(st.error());
  }

  // The portal logs to standard error; syslog is not there. One worker: each
  // worker loads a new configuration on its own, at its first request a
  // checkTime after its last look, so a second one could still sign with the
  // old key after the first published the new one.
  auto portal =
      testsupport::Process::Start({"env", "LLNG_DEFAULTCONFFILE=" + l->dir_ + "/lemonldap-ng.ini",
                                   "LLNG_DEFAULTLOGGER=Lemonldap::NG::Common::Logger::Std", std::string(kPortalServer),
                                   "--foreground", "-u", std::string(kUser), "-g", std::string(kUser), "-s",
                                   l->dir_ + "/run/portal.sock", "-p", l->dir_ + "/run/portal.pid", "-n", "1"},
                                  nsFd, l->dir_, l->LogPath());
  if (!portal) return Fail("start the LemonLDAP::NG portal: {}", portal.error());
  // Handed over before the wait, so that a portal that never gets ready is still stopped by the
  // destructor.
  l->portal_ = std::move(*portal);
  auto ready =
      WaitForLogLine(l->LogPath(), "): initialized", 60s, l->portal_.Pid(), "the LemonLDAP::NG FastCGI server started");
  if (!ready) return std::unexpected(ready.error());

  // -e sends what nginx logs before it has read its configuration to the same error log, where a
  // failed start can be looked up.
  auto nginx = testsupport::Process::Start({"nginx", "-e", l->dir_ + "/nginx-error.log", "-c", l->dir_ + "/nginx.conf"},
                                           nsFd, l->dir_, l->dir_ + "/nginx.log");
  if (!nginx) return Fail("start nginx: {}", nginx.error());
  l->nginx_ = std::move(*nginx);
  auto listening = WaitForLogLine(l->dir_ + "/nginx-error.log", "start worker process", 30s, l->nginx_.Pid(),
                                  "nginx started its worker");
  if (!listening) return std::unexpected(listening.error());

  // The first request loads the portal: discovery answers once it works.
  auto discovery = l->Get("/.well-known/openid-configuration");
  if (!discovery) return Fail("LemonLDAP::NG discovery: {}\n{}", discovery.error(), TailOf(l->LogPath(), 30));
  if (discovery->find("\"issuer\":\"" + l->issuer_ + "\"") == std::string::npos) {
    return Fail("LemonLDAP::NG discovery names another issuer: {}\n{}", *discovery, TailOf(l->LogPath(), 30));
  }
  return l;
}

// Both processes are stopped before the directory goes, as they keep logs, sockets and sessions in
// it.
LemonLDAP::~LemonLDAP() {
  nginx_.Stop();
  portal_.Stop();
  // E2E_KEEP_LEMONLDAP=1 keeps its files and logs for a look after the run.
  const char* keep = std::getenv("E2E_KEEP_LEMONLDAP");
  // With an error code remove_all reports a failure instead of throwing, which would end the
  // program in a destructor.
  std::error_code ec;
  if (!dir_.empty() && (keep == nullptr || std::string_view(keep) != "1")) fs::remove_all(dir_, ec);
}

Result<std::string> LemonLDAP::Get(const std::string& path) const {
  const std::string out = dir_ + "/get.out";
  const std::string log = dir_ + "/get.log";
  auto curl = testsupport::Process::Start(
      {"curl", "-sS", "--max-time", "60", "-o", out, "-w", "%{http_code}", issuer_ + path}, nsFd_, dir_, log);
  if (!curl) return Fail("start curl: {}", curl.error());
  // Longer than curl's own limit of 60 s, so a slow answer normally ends as curl's error, and Stop
  // is left for a curl that hangs.
  auto status = curl->Wait(70s);
  if (!status) {
    curl->Stop();
    return Fail("GET {}: no answer within 70 s", path);
  }
  const std::string code = TailOf(log, 1);
  // Without --fail curl exits with 0 on a 404 or 500 too, so the code is checked as well.
  // Redirects are not followed: a 302 counts as a failure.
  if (*status != 0 || !code.ends_with("200")) return Fail("GET {}: {}", path, TailOf(log, 3));
  return readFile(out);
}

// The first call makes key-1 and the ID lantora-e2e-1, the next key-2 and lantora-e2e-2. KeyID()
// names the new key before the portal publishes it, so only a successful return means that the two
// agree.
Status LemonLDAP::RotateKey() {
  auto key = GenerateKey(dir_, fmt::format("key-{}", keys_ + 1), "RSA");
  if (!key) return std::unexpected(key.error());
  // Counted only once the key exists: a failed generation leaves the number for the next attempt.
  ++keys_;
  keyID_ = fmt::format("lantora-e2e-{}", keys_);
  privateKeyPEM_ = readFile(key->privateKey);
  publicKeyPEM_ = readFile(key->publicKey);
  if (auto st = writeConfig(); !st) return st;
  // Start's first call ends here. nginx is not up either, so waiting would only run into the
  // timeout.
  if (!portal_.Running()) return {};  // not started yet
  return waitForKey(keyID_, 30s);
}

// The polls do more than watch: the portal looks for a new configuration when a request arrives.
// Each one also adds a "GET /oauth2/jwks" line to the access log, so a test that counts those must
// start after RotateKey returns.
Status LemonLDAP::waitForKey(const std::string& kid, std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  std::string last;
  for (;;) {
    auto jwks = Get("/oauth2/jwks");
    // The closing quote keeps lantora-e2e-1 from matching lantora-e2e-10. A failed request counts
    // as "not yet" and is tried again.
    if (jwks && jwks->find("\"kid\":\"" + kid + "\"") != std::string::npos) return {};
    last = jwks ? *jwks : jwks.error().Text();
    // Checked after a request, so at least one is made; a slow last request can carry the wait
    // past the timeout.
    if (Clock::now() >= until) {
      return Fail("LemonLDAP::NG did not publish key {} within {} s: {}", kid, timeout.count() / 1000, last);
    }
    // The portal looks for a new configuration at most once a second
    // (checkTime): asking more often gains nothing.
    std::this_thread::sleep_for(500ms);
  }
}

Status LemonLDAP::writeConfig() {
  // Raised on each call, even one that fails later, so a file name is not used twice by one
  // object.
  ++configNumber_;
  json::object rps;
  json::object exported;
  for (size_t i = 0; i < clients_.size(); ++i) {
    const auto& c = clients_[i];
    std::string redirects;
    // Joined by single spaces, with none in front; no URIs give an empty string.
    for (const auto& uri : c.redirectURIs) redirects += (redirects.empty() ? "" : " ") + uri;
    // The same name keys both maps and ties a client's options to its claims: three clients become
    // rp1, rp2 and rp3.
    const std::string rp = fmt::format("rp{}", i + 1);
    rps[rp] = json::object{
        {"oidcRPMetaDataOptionsClientID", c.id},
        {"oidcRPMetaDataOptionsClientSecret", c.secret},
        {"oidcRPMetaDataOptionsDisplayName", "lantora VPN"},
        {"oidcRPMetaDataOptionsRedirectUris", redirects},
        // Its default is HS512: a key shared with the client.
        {"oidcRPMetaDataOptionsIDTokenSignAlg", c.signAlg},
        // offline_access gives a refresh token that outlives the portal's
        // session, after the portal's consent page.
        {"oidcRPMetaDataOptionsAllowOffline", 1},
        {"oidcRPMetaDataOptionsBypassConsent", 0},
        {"oidcRPMetaDataOptionsIDTokenForceClaims", c.claimsInIDToken ? 1 : 0},
        {"oidcRPMetaDataOptionsRequirePKCE", 1},
    };
    // "always": a list also for a single value; memberOf keeps the default
    // ("auto"), which sends one value as a plain string.
    exported[rp] = json::object{{"email", "mail"},
                                {"name", "cn"},
                                {"preferred_username", "uid"},
                                {"groups", "groups;string;always"},
                                {"memberOf", "vpnGroup"}};
  }
  const std::string portal = issuer_ + "/";
  // The storage directories must be among those Start created and gave to the portal's user. The
  // "groups" and "macros" values are expressions the portal evaluates per user: dwho gets the
  // group vpn-users and a vpnGroup of "vpn-users", anyone else a vpnGroup of "staff".
  json::object conf{
      {"cfgNum", configNumber_},
      {"cfgAuthor", "lantora end-to-end test"},
      {"cfgDate", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())},
      {"authentication", "Demo"},
      {"userDB", "Same"},
      {"passwordDB", "Demo"},
      {"registerDB", "Null"},
      {"demoExportedVars", json::object{{"cn", "cn"}, {"mail", "mail"}, {"uid", "uid"}}},
      {"portal", portal},
      {"domain", "127.0.0.1"},
      {"cookieName", "lemonldap"},
      {"securedCookie", 0},
      {"whatToTrace", "uid"},
      {"locationRules", json::object{{"127.0.0.1", json::object{{"default", "accept"}}}}},
      {"globalStorage", "Apache::Session::File"},
      {"globalStorageOptions",
       json::object{{"Directory", dir_ + "/sessions"},
                    {"LockDirectory", dir_ + "/sessions/lock"},
                    {"generateModule", "Lemonldap::NG::Common::Apache::Session::Generate::SHA256"}}},
      // Its one-time tokens (the pending authorization request); the
      // default place, /var/cache/lemonldap-ng, does not exist.
      {"localSessionStorage", "Cache::FileCache"},
      {"localSessionStorageOptions", json::object{{"cache_root", dir_ + "/cache"},
                                                  {"cache_depth", 3},
                                                  {"default_expires_in", 600},
                                                  {"directory_umask", "007"},
                                                  {"namespace", "lemonldap-ng-sessions"}}},
      {"persistentStorage", "Apache::Session::File"},
      {"persistentStorageOptions",
       json::object{{"Directory", dir_ + "/psessions"}, {"LockDirectory", dir_ + "/psessions/lock"}}},
      {"notification", 0},
      {"loginHistoryEnabled", 0},
      {"captcha_login_enabled", 0},
      {"captcha_mail_enabled", 0},
      {"captcha_register_enabled", 0},
      {"portalSkin", "bootstrap"},
      {"groups", json::object{{"vpn-users", "$uid eq \"dwho\""}}},
      {"macros", json::object{{"vpnGroup", "$uid eq \"dwho\" ? \"vpn-users\" : \"staff\""}}},
      {"issuerDBOpenIDConnectActivation", 1},
      {"oidcServiceMetaDataIssuer", issuer_},
      {"oidcServicePrivateKeySig", privateKeyPEM_},
      {"oidcServicePublicKeySig", publicKeyPEM_},
      {"oidcServiceKeyIdSig", keyID_},
      {"oidcServiceIgnoreScopeForClaims", 1},
      {"oidcRPMetaDataOptions", std::move(rps)},
      {"oidcRPMetaDataExportedVars", std::move(exported)},
  };
  // Written aside and renamed: the portal never reads half a file.
  const std::string path = fmt::format("{}/conf/lmConf-{}.json", dir_, configNumber_);
  // Kept outside conf, so the portal finds no unfinished file there, but in the same directory
  // tree, since a rename does not work across file systems.
  const std::string aside = fmt::format("{}/lmConf-{}.json.new", dir_, configNumber_);
  if (auto st = writeFile(aside, json::serialize(conf)); !st) return st;
  // Before the rename: once the file has its final name, the workers must already be able to read
  // it.
  if (auto st = giveToPortalUser(aside); !st) return st;
  std::error_code ec;
  fs::rename(aside, path, ec);
  if (ec) return Fail("rename {}: {}", path, ec.message());
  return {};
}

}  // namespace lantora::e2e
