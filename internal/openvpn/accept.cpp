// Accepting, refusing and ending OpenVPN client sessions, with the client
// configuration read from the confined CCD directory and the optional rule of
// one active session per user.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "internal/config/types/fs.h"
#include "internal/openvpn/client.h"
#include "internal/openvpn/status.h"
#include "internal/platform/text/base64.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::openvpn {

namespace log = platform::log;
using config::types::OpenVPNConfigStrategy;

namespace {

// The name used when the caller passes no names. ReadClientConfig adds the suffix, so the file
// read is DEFAULT.conf.
constexpr std::string_view kDefaultClientConfig = "DEFAULT";
// OpenVPN's management interface keeps only the tail of a line of 1,024 bytes
// or more: a cut directive could become another one.
constexpr size_t kMaxManagementLine = 1023;

}  // namespace

// The configuration is loaded before anything is sent, so a bad or refused file ends the attempt
// with no command issued and no other session touched. Only then are the user's older sessions
// ended, the client authorised and the session registered. Each failure returns early, so a client
// that was not accepted is neither registered nor counted.
Status Client::AcceptClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                            const std::string& username, const std::vector<std::string>& clientConfigNames,
                            const sessionregistry::Identity& identity) {
  logger.Info("client authentication");
  auto lines = LoadClientConfig(logger, clientConfigNames, username, client);
  if (!lines) {
    logger.Warn("failed to load client config", log::Err(lines.error(), "error"));
    // Every loading failure carries this reason, an invalid path as well as a missing file.
    return std::unexpected(NewDenyError(lines.error(), Reason::ClientConfigNotFound));
  }
  // Optional so that the mutex is taken only when unique users are enforced, yet is then held
  // until the function returns. It has to span the status query, the kills, client-auth and the
  // registration: two logins of one user running side by side could otherwise both query before
  // either is registered, and both would stay connected.
  std::optional<platform::sync::MutexLock> accepting;
  if (opts_.openvpn.EnforceUniqueUser) {
    accepting.emplace(acceptMu_);
    // This comes before client-auth so that a failed kill leaves the new client unaccepted instead
    // of giving the user two sessions.
    if (auto st = EnforceUniqueUser(ctx, logger, client.CID, username, identity); !st) {
      logger.Warn("failed to terminate existing OpenVPN sessions", log::Err(st.error(), "error"));
      return st;
    }
  }
  if (auto st = SendClientAuth(ctx, *lines, client); !st) {
    logger.Warn("failed to accept client", log::Err(st.error(), "error"));
    return st;
  }
  if (accepting) {
    // Registered while the next acceptance still waits for acceptMu_, so
    // that it sees this session; the login registers it again later, except
    // a login without an OIDC identity, which only this entry names.
    sessionregistry::Entry admitted;
    admitted.AuthenticatedAt = sessionregistry::Clock::now();
    admitted.Identity = identity;
    admitted.OpenVPNSessionID = client.SessionID;
    admitted.Username = username;
    admitted.CID = client.CID;
    sessions_->Add(std::move(admitted));
  }
  if (metrics_) metrics_->ClientAccepted();
  return {};
}

// The username directive is added after the file lines and also when client configuration is
// disabled, so a client can get a configuration block although no file was read.
Result<std::vector<std::string>> Client::LoadClientConfig(const Logger& logger, const std::vector<std::string>& names,
                                                          const std::string& username,
                                                          const state::ClientIdentifier& client) {
  std::vector<std::string> lines;
  const auto& cc = opts_.openvpn.ClientConfig;
  if (cc.Enabled) {
    std::vector<std::string> selected = names;
    if (selected.empty()) selected.emplace_back(kDefaultClientConfig);
    // Here the list has at least one name, so the resize can only shorten it: {"b", "a"} becomes
    // {"b"}.
    if (cc.Strategy == OpenVPNConfigStrategy::UserSelector) selected.resize(1);
    auto read = ReadClientConfigs(logger, selected);
    if (!read) return std::unexpected(read.error());
    lines = std::move(*read);
  }
  return ApplyUsernameConfig(std::move(lines), username, client);
}

// Names must not be empty under UserSelector, which takes the front element; LoadClientConfig
// ensures that by falling back to the default name. The other strategies merge all the files in
// the order of the names.
Result<std::vector<std::string>> Client::ReadClientConfigs(const Logger& logger,
                                                           const std::vector<std::string>& names) {
  auto logRead = [&](const std::string& name, const std::vector<std::string>& lines) {
    if (!lines.empty()) {
      logger.Debug("applying client config from CCD", log::String("config", name), log::Strings("content", lines));
    } else {
      logger.Info("no client config found in CCD", log::String("config", name));
    }
  };

  // A single file is returned as it was read, with repeated lines kept; the removal of repeats
  // below applies only to merging.
  if (opts_.openvpn.ClientConfig.Strategy == OpenVPNConfigStrategy::UserSelector) {
    const std::string& name = names.front();
    auto lines = ReadClientConfig(name);
    if (!lines) {
      if (auto err = HandleClientConfigReadError(logger, name, lines.error())) return std::unexpected(*err);
      return std::vector<std::string>{};
    }
    logRead(name, *lines);
    return lines;
  }

  std::vector<std::string> merged;
  // The first occurrence wins and keeps its place. Lines are compared exactly, before
  // SendClientAuth trims them, so two that differ only in indentation both stay. With a.conf
  // holding an iroute and a DNS push, and b.conf the same DNS push and a route, the result is
  // iroute, DNS, route.
  std::unordered_set<std::string> seenNames, seenLines;
  for (const auto& name : names) {
    if (!seenNames.insert(name).second) continue;
    auto lines = ReadClientConfig(name);
    if (!lines) {
      if (auto err = HandleClientConfigReadError(logger, name, lines.error())) return std::unexpected(*err);
      continue;
    }
    // Logging has to come before the loop, which moves the strings out of the list.
    logRead(name, *lines);
    for (auto& line : *lines) {
      if (seenLines.insert(line).second) merged.push_back(std::move(line));
    }
  }
  return merged;
}

// An empty list, not an error, is the answer when the feature is off, no directory is set or the
// name is empty. Other failures go back to ReadClientConfigs, which lets
// HandleClientConfigReadError decide whether they matter.
Result<std::vector<std::string>> Client::ReadClientConfig(const std::string& name) {
  const auto& cc = opts_.openvpn.ClientConfig;
  if (!cc.Enabled || cc.Path.IsEmpty() || name.empty()) return std::vector<std::string>{};
  // The suffix is added before the check, so the path that is validated is exactly the one opened.
  // A name may contain a subdirectory: "team/dev" becomes "team/dev.conf".
  std::string file = name + ".conf";
  if (!platform::text::ValidRelativePath(file))
    return Fail("invalid client config path {}", platform::text::Quote(file));

  auto opened = cc.Path.Open(file);
  if (!opened) return Fail("failed to open client config file: {}", opened.error());
  auto content = (*opened)->ReadAll();
  if (!content) return Fail("failed to read client config file: {}", content.error());

  std::string text;
  text.reserve(content->size());
  // Carriage returns are removed wherever they stand, since SendClientAuth ends each line with its
  // own CR LF.
  for (char c : *content) {
    if (c != '\r') text += c;
  }
  // Trimming the whole text first means trailing newlines produce no empty entries; blank lines
  // between directives remain.
  std::string_view trimmed = platform::text::TrimSpace(text);
  std::vector<std::string> lines;
  for (;;) {
    size_t lf = trimmed.find('\n');
    // Without a further line feed, lf is npos and substr takes all that is left, so a last line
    // with no newline is kept: "a\nb" gives "a", then "b".
    lines.emplace_back(trimmed.substr(0, lf));
    if (lf == std::string_view::npos) break;
    trimmed.remove_prefix(lf + 1);
  }
  return lines;
}

// Returning nullopt tells the caller to go on without this file. That happens only for a missing
// file with IgnoreNotFound set; an invalid path or a read failure still refuses the client. The
// match relies on ReadClientConfig passing the original error into its own message.
std::optional<Error> Client::HandleClientConfigReadError(const Logger& logger, const std::string& name,
                                                         const Error& err) {
  if (Is(err, config::types::ErrNotExist())) {
    logger.Debug("client config file not found", log::String("config", name));
    if (opts_.openvpn.ClientConfig.IgnoreNotFound) return std::nullopt;
  }
  return Errorf("read client config {}: {}", platform::text::Quote(name), err);
}

// At most one username directive is added, and OverrideUsername takes precedence over
// AuthTokenUser.
std::vector<std::string> Client::ApplyUsernameConfig(std::vector<std::string> lines, const std::string& username,
                                                     const state::ClientIdentifier& client) const {
  if (!opts_.validateUser && !opts_.openvpn.EnforceUniqueUser) return lines;
  if (opts_.openvpn.OverrideUsername) {
    lines.push_back("override-username " + platform::text::Quote(username));
  } else if (opts_.openvpn.AuthTokenUser && client.UsernameIsDefined == 0) {
    // Base64 output contains neither quotes nor spaces, so any username fits inside the quoted
    // push. "alice" gives YWxpY2U=, and an empty name is replaced by the word "username".
    lines.push_back("push \"auth-token-user " +
                    platform::text::Base64Encode(username.empty() ? "username" : username, platform::text::kStdBase64) +
                    "\"");
  }
  return lines;
}

// With no lines the one-line client-auth-nt is enough; otherwise a client-auth block is built,
// closed by END. The block is sent only once every line has passed the length check, so a refusal
// leaves nothing half sent.
Status Client::SendClientAuth(const Context& ctx, const std::vector<std::string>& lines,
                              const state::ClientIdentifier& client) {
  if (lines.empty()) {
    auto r = SendCommandf(ctx, "client-auth-nt {} {}", client.CID, client.KID);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::string cmd = fmt::format("client-auth {} {}\r\n", client.CID, client.KID);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = platform::text::TrimSpace(lines[i]);
    // The length is taken after trimming and without the CR LF: 1,023 bytes pass, 1,024 are
    // refused. The number in the message counts lines of the merged list, not of a file.
    if (line.size() > kMaxManagementLine) {
      return std::unexpected(
          NewDenyError(Errorf("client configuration line {} is {} bytes long; OpenVPN reads at most {} bytes per line",
                              i + 1, line.size(), kMaxManagementLine),
                       Reason::InvalidClientConfig));
    }
    cmd += line;
    cmd += "\r\n";
  }
  cmd += "END";
  auto r = SendCommand(ctx, cmd, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Nothing is returned, so a failed command is only logged, and the denial is counted only once
// OpenVPN has accepted it.
void Client::DenyClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client, Reason reason,
                        deny::Retry retry) {
  std::string_view text = ReasonText(reason);
  logger.Info(fmt::format("deny OpenVPN client cid {}, kid {}", client.CID, client.KID),
              log::String("deny_reason", text));
  // The reason goes to the server's log, the client reason to the VPN client.
  auto r = SendCommandf(ctx, "client-deny {} {} \"{}\" \"{}\"", client.CID, client.KID, text,
                        deny::ClientReason(reason, retry));
  if (!r) {
    logger.Warn("failed to deny client", log::Err(r.error(), "error"));
    return;
  }
  if (metrics_) metrics_->ClientDenied(text);
}

Status Client::KillClient(const Context& ctx, const Logger& logger, uint64_t cid) {
  // HALT tells the client to stop. OpenVPN's default message here is RESTART, on which the
  // replaced client would reconnect and compete with the new session.
  auto r = SendCommandf(ctx, "client-kill {} {}", cid, "HALT");
  if (r) return {};
  if (Is(r.error(), ErrErrorResponse())) {
    const auto* answer = As<ManagementCommandError>(r.error());
    // The session being gone is the result wanted, so this one answer counts as success. The
    // comparison is exact, and any other error answer is reported as a failure.
    if (answer != nullptr && answer->Response == "ERROR: client-kill command failed") {
      logger.Debug("OpenVPN session already terminated", log::Uint("existing_cid", cid));
      return {};
    }
  }
  return Fail("terminate OpenVPN client {}: {}", cid, r.error());
}

Status Client::EnforceUniqueUser(const Context& ctx, const Logger& logger, uint64_t cid, const std::string& username,
                                 const sessionregistry::Identity& identity) {
  // An empty username would equal that of every entry registered without one, so it is refused
  // before any command is sent.
  if (username.empty()) return Fail("cannot enforce a single active session: username is empty");
  auto status = SendCommand(ctx, "status 3", false);
  if (!status) return Fail("query OpenVPN status: {}", status.error());
  auto listed = StatusClients(*status);
  if (!listed) return Fail("parse OpenVPN status: {}", listed.error());

  // The server's Username column shows what the client typed (or UNDEF), so
  // who a session belongs to comes from the registry: the identity and the
  // username this daemon admitted it with. The server only says which of
  // those sessions are still there.
  std::vector<uint64_t> others;
  others.reserve(listed->size());
  for (const StatusClient& c : *listed) {
    // The client being accepted may itself be listed and registered, for example when it
    // authenticates again under the same CID; without this test it would end its own session.
    if (c.cid != cid) others.push_back(c.cid);
  }
  // Both parts must be present, because two logins without an identity would otherwise compare
  // equal and end each other's sessions. Such logins are matched by username alone.
  const bool bySubject = !identity.Issuer.empty() && !identity.Subject.empty();
  for (const sessionregistry::Entry& e : sessions_->Connected(others)) {
    const bool sameSubject =
        bySubject && e.Identity.Issuer == identity.Issuer && e.Identity.Subject == identity.Subject;
    if (!sameSubject && e.Username != username) continue;
    // The row is used below without a check against end(): the CIDs passed to Connected were all
    // taken from listed, and entries are expected only for those.
    auto row = std::find_if(listed->begin(), listed->end(), [&](const StatusClient& c) { return c.cid == e.CID; });
    logger.Info("terminate existing OpenVPN session", log::String("user_username", username),
                log::Uint("existing_cid", e.CID), log::String("existing_username", e.Username),
                log::String("existing_ip", row->address.host));
    // The first failure stops the loop and with it the acceptance; sessions already ended stay
    // ended.
    if (auto st = KillClient(ctx, logger, e.CID); !st) return st;
  }
  return {};
}

}  // namespace lantora::openvpn
