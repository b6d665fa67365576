#include "internal/config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/config/options.h"
#include "internal/httphandler/assets/assets.h"
#include "internal/platform/text/quote.h"

namespace lantora::config {

using detail::Kind;
using detail::Option;

const Error& ErrHelpRequested() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

const Error& ErrVersionRequested() {
  static const Error e = Error::New("flag: version requested");
  return e;
}

namespace {

// The precision argument is needed because a string_view need not end in NUL. Reached when
// built-in data fails to parse, so it ends the process instead of returning an error.
[[noreturn]] void Fatal(std::string_view what, const Error& err) {
  std::fprintf(stderr, "fatal: %.*s: %s\n", static_cast<int>(what.size()), what.data(), err.Text().c_str());
  std::abort();
}

types::URL MustURL(std::string_view text) {
  auto u = types::NewURL(text);
  if (!u) Fatal("built-in URL", u.error());
  return *u;
}

types::FS BuiltinAssets() {
  static const std::vector<types::MemoryFile> files = [] {
    std::vector<types::MemoryFile> out;
    for (const auto& f : httphandler::assets::Public()) out.push_back({f.name, f.data});
    return out;
  }();
  return types::FS(types::NewMemoryFileSystem(files), "");
}

types::Template BuiltinTemplate() {
  auto parsed = platform::htmltemplate::Template::Parse("index.html", httphandler::assets::IndexHTML());
  if (!parsed) Fatal("built-in page template", parsed.error());
  return types::Template(std::move(*parsed), "");
}

Config MakeDefault() {
  Config c;
  c.HTTP.BaseURL = MustURL("http://localhost:9000");
  c.HTTP.AssetPath = BuiltinAssets();
  c.HTTP.Template = BuiltinTemplate();
  c.SSF.Poll.Scopes = {"ssf.read"};
  c.OpenVPN.Addr = MustURL("unix:/run/openvpn/server.sock");
  c.OpenVPN.Passthrough.Address = MustURL("unix:/run/lantora/server.sock");
  c.OpenVPN.ClientConfig.Path = types::DirFS("/etc/lantora/client-config/");
  return c;
}

// Appended to command-line errors other than an unknown option, which alone
// is followed by the usage text.
constexpr std::string_view kSeeHelp = " (see lantora --help)";

// The option parser over one record, with the two options that have no field.
class FlagSet {
 public:
  // The setters of config and version capture this, so a copied or moved FlagSet would still write
  // into the old object. Neither option belongs to the Config record.
  FlagSet(Config& cfg, const Environment& env, std::ostream& out) : out_(out) {
    Option config;
    config.name = "config";
    config.kind = Kind::String;
    config.help = "path to one .yaml config file";
    config.set = [this](std::string_view v) -> Status {
      configPath_ = std::string(v);
      return {};
    };
    config.text = [this] { return configPath_; };
    options_.push_back(std::move(config));

    Option version;
    version.name = "version";
    version.kind = Kind::Bool;
    version.help = "show version";
    version.set = [this](std::string_view v) -> Status {
      auto b = detail::ParseBool(v);
      if (!b) return std::unexpected(b.error());
      version_ = *b;
      return {};
    };
    version.text = [this] { return std::string(version_ ? "true" : "false"); };
    version.zeroText = "false";
    options_.push_back(std::move(version));

    for (Option& o : detail::ConfigOptions(cfg, env)) options_.push_back(std::move(o));
    // Find does a binary search, so the options must be in name order before the first lookup.
    std::sort(options_.begin(), options_.end(), [](const Option& a, const Option& b) { return a.name < b.name; });
    for (Option& o : options_) {
      if (o.name != "version") o.help += fmt::format(" (env: {})", EnvName(o.name));
      // Taken after the sort, so defaults_[i] belongs to options_[i], and before any value is set.
      // Built on a record already read from a file, the usage text shows that file's values as
      // defaults.
      defaults_.push_back(o.text());
    }
  }

  static std::string EnvName(std::string_view option) {
    if (option == "config") return "LANTORA_CONFIG_FILE";
    return detail::EnvironmentVariableName(option);
  }

  // Options in ascending name order.
  std::vector<Option>& Options() { return options_; }
  bool Version() const { return version_; }
  const std::vector<std::string>& Rest() const { return rest_; }

  Option* Find(std::string_view name) {
    auto it = std::lower_bound(options_.begin(), options_.end(), name,
                               [](const Option& o, std::string_view n) { return o.name < n; });
    return it != options_.end() && it->name == name ? &*it : nullptr;
  }

  void Usage() const {
    out_ << "Documentation available at " << kDocumentationAddress << "\r\n\r\n";
    out_ << "Usage of lantora:\r\n\r\n";
    for (size_t i = 0; i < options_.size(); ++i) {
      const Option& o = options_[i];
      std::string line = "  --" + o.name;
      switch (o.kind) {
        case Kind::Bool:
          break;
        case Kind::String:
          line += " string";
          break;
        case Kind::Int:
          line += " int";
          break;
        case Kind::Duration:
          line += " duration";
          break;
        case Kind::Value:
          line += " value";
          break;
      }
      line += "\n    \t";
      line += o.help;
      const std::string& def = defaults_[i];
      if (def != o.zeroText) {
        if (o.kind == Kind::String) {
          line += " (default " + platform::text::Quote(def) + ")";
        } else {
          line += " (default " + def + ")";
        }
      }
      out_ << line << "\n";
    }
  }

  // Parses args (program name excluded). An unknown option is written to the
  // output followed by the usage text; other errors point at --help (the
  // usage would bury the one line that says what is wrong).
  Status Parse(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i];
      if (s.size() < 2 || s[0] != '-') break;
      size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {
          ++i;
          break;
        }
      }
      std::string name = s.substr(minuses);
      if (name.empty() || name[0] == '-' || name[0] == '=') return Failf(fmt::format("bad flag syntax: {}", s));
      ++i;
      bool hasValue = false;
      std::string value;
      if (size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name.resize(eq);
      }
      Option* o = Find(name);
      if (!o) {
        if (name == "help" || name == "h") {
          Usage();
          return Fail(ErrHelpRequested());
        }
        std::string msg = fmt::format("flag provided but not defined: -{}", name);
        out_ << msg << "\n";
        Usage();
        return std::unexpected(Error::New(std::move(msg)));
      }
      if (o->kind == Kind::Bool) {
        if (!hasValue) value = "true";
        if (auto st = o->set(value); !st) {
          return Failf(fmt::format("invalid boolean value {} for -{}: {}; use --{} or --{}=false",
                                   platform::text::Quote(value), name, st.error(), name, name));
        }
        continue;
      }
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return Failf(fmt::format("flag needs an argument: -{}", name));
      if (auto st = o->set(value); !st) {
        return Failf(fmt::format("invalid value {} for flag -{}: {}", platform::text::Quote(value), name, st.error()),
                     st.error());
      }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return {};
  }

 private:
  std::unexpected<Error> Failf(std::string msg, std::optional<Error> cause = std::nullopt) {
    msg += kSeeHelp;
    if (cause) return std::unexpected(Error::Wrapping(std::move(msg), {*cause}));
    return std::unexpected(Error::New(std::move(msg)));
  }

  std::ostream& out_;
  std::vector<Option> options_;
  std::vector<std::string> defaults_;
  std::string configPath_;
  bool version_ = false;
  std::vector<std::string> rest_;
};

Status ApplyEnvironment(FlagSet& fs, const Environment& env) {
  // Variable name to option name, options visited in ascending name order.
  std::map<std::string, std::string, std::less<>> byVariable;
  for (const Option& o : fs.Options()) {
    if (o.name == "version") continue;
    std::string var = FlagSet::EnvName(o.name);
    auto [it, inserted] = byVariable.emplace(var, o.name);
    if (!inserted) return Fail("environment variable {} maps to both {} and {}", var, it->second, o.name);
  }

  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> unknown;
  for (const auto& [name, value] : env) {
    if (!name.starts_with("LANTORA_")) continue;
    if (!byVariable.contains(name)) {
      unknown.emplace_back(name);
      continue;
    }
    values.emplace(name, value);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    std::string joined;
    for (size_t i = 0; i < unknown.size(); ++i) joined += (i ? ", " : "") + unknown[i];
    // A near miss, or the option's last words without its section
    // (LANTORA_CLIENT_SECRET for LANTORA_OAUTH2_CLIENT_SECRET).
    std::vector<std::string> known;
    for (const auto& [var, option] : byVariable) known.push_back(var);
    std::vector<std::string> hints;
    for (const std::string& name : unknown) {
      std::string near = detail::NearestName(name, known);
      if (near.empty()) {
        std::string tail = "_" + name.substr(std::string_view("LANTORA_").size());
        for (const std::string& k : known) {
          if (!k.ends_with(tail)) continue;
          if (!near.empty()) {
            near.clear();
            break;
          }
          near = k;
        }
      }
      if (!near.empty()) hints.push_back(fmt::format("{} for {}?", near, name));
    }
    std::string hint;
    for (size_t i = 0; i < hints.size(); ++i) hint += (i ? ", " : "; did you mean ") + hints[i];
    return Fail("unknown environment variables: {}{}", joined, hint);
  }

  for (const auto& [var, value] : values) {
    Option* o = fs.Find(byVariable.find(var)->second);
    if (o->kind == Kind::Bool) {
      if (value != "true" && value != "false") {
        return Fail("invalid value for environment variable {}: use true or false", var);
      }
    }
    if (auto st = o->set(value); !st) return Fail("invalid value for environment variable {}: {}", var, st.error());
  }
  return {};
}

struct SplitArgument {
  bool hasName = false;
  std::string name;
  bool hasValue = false;
  std::string value;
};

// One or two leading dashes are removed: --a=b gives name a and value b, and --a= has a value that
// is empty. A lone - or a plain word leaves hasName false.
SplitArgument SplitFlagArgument(std::string_view arg) {
  SplitArgument out;
  if (!arg.starts_with('-') || arg == "-") return out;
  arg.remove_prefix(1);
  if (arg.starts_with('-')) arg.remove_prefix(1);
  out.hasName = true;
  size_t eq = arg.find('=');
  out.name = std::string(arg.substr(0, eq));
  if (eq != std::string_view::npos) {
    out.hasValue = true;
    out.value = std::string(arg.substr(eq + 1));
  }
  return out;
}

// The help or version request among the arguments (program name excluded),
// up to a "--".
Status LookupInformationalArgument(const std::vector<std::string>& args) {
  // Looks at the arguments without knowing which options take a value, so in --config -h the -h
  // counts as help. The first help request wins at once; for version the last one counts, so
  // --version --version=false asks for nothing.
  bool version = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    SplitArgument a = SplitFlagArgument(args[i]);
    if (!a.hasName) continue;
    if (a.name == "h" || a.name == "help") return Fail(ErrHelpRequested());
    if (a.name == "version") {
      if (!a.hasValue) {
        version = true;
      } else {
        auto b = detail::ParseBool(a.value);
        // A value that does not parse counts as false here and is left for FlagSet::Parse to
        // refuse.
        version = b && *b;
      }
    }
  }
  if (version) return Fail(ErrVersionRequested());
  return {};
}

// The configuration file named by --config (double-dash forms only), else
// LANTORA_CONFIG_FILE.
std::string LookupConfigArgument(const std::vector<std::string>& args, const Environment& env) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The first match wins. A --config with nothing after it, or an empty value, gives no path and
    // does not fall back to the variable.
    if (args[i] == "--config") return i + 1 < args.size() ? args[i + 1] : std::string();
    if (args[i].starts_with("--config=")) return args[i].substr(std::string_view("--config=").size());
  }
  auto it = env.find("LANTORA_CONFIG_FILE");
  return it != env.end() ? it->second : "";
}

}  // namespace

const Config& Default() {
  static const Config defaults = MakeDefault();
  return defaults;
}

std::string Storage::NodeName() const {
  if (!Node.empty()) return Node;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "localhost";
  return host;
}

std::string RedisURLForDisplay(std::string_view url) {
  // Textual, so that an URL that does not parse is masked all the same.
  const size_t authority = url.find("://");
  if (authority == std::string_view::npos) return std::string(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const size_t colon = url.find(':', authority + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

// The result refers into this record, whichever issuer is picked, and must not be used after the
// record is gone.
const types::URL& Config::SSFIssuer() const { return SSF.Issuer.IsEmpty() ? OAuth2.Issuer : SSF.Issuer; }

std::string Config::String() const {
  // The options only read through the record here.
  static const Environment kNone;
  auto options = detail::ConfigOptions(const_cast<Config&>(*this), kNone);
  boost::json::object root;
  for (const Option& o : options) {
    boost::json::object* obj = &root;
    std::string_view name = o.name;
    size_t dot;
    // Each dot opens one level: a.b.c puts c into object b inside object a. A missing child starts
    // as null and is turned into an object before it is entered.
    while ((dot = name.find('.')) != std::string_view::npos) {
      boost::json::value& child = (*obj)[name.substr(0, dot)];
      if (!child.is_object()) child = boost::json::object();
      obj = &child.as_object();
      name.remove_prefix(dot + 1);
    }
    (*obj)[name] = o.json();
  }
  return boost::json::serialize(root);
}

void WriteUsage(std::ostream& out, const Config& cfg) {
  Config copy = cfg;
  static const Environment kNone;
  FlagSet(copy, kNone, out).Usage();
}

Status ReadFromConfigFile(Config& cfg, std::string_view path, const Environment& env) {
  auto content = types::ReadRegularFile(std::string(path), kMaxConfigFileBytes);
  if (!content) return Fail("error opening config file {}: {}", path, content.error());
  if (auto st = detail::DecodeYAML(cfg, *content, env); !st) {
    return Fail("error decoding config file {}: {}", path, st.error());
  }
  return {};
}

Status ReadFromFlagAndEnvironment(Config& cfg, const std::vector<std::string>& args, const Environment& env,
                                  std::ostream& out) {
  FlagSet fs(cfg, env, out);
  // The environment goes first so that a flag for the same option replaces it.
  if (auto st = ApplyEnvironment(fs, env); !st) return Fail("error parsing environment variables: {}", st.error());
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (auto st = fs.Parse(rest); !st) return Fail("error parsing command line arguments: {}", st.error());
  if (!fs.Rest().empty()) return Fail("error parsing command line arguments: positional arguments are not supported");
  if (fs.Version()) return Fail(ErrVersionRequested());
  return {};
}

Result<Config> New(const std::vector<std::string>& args, const Environment& env, std::ostream& out) {
  Config cfg = Default();
  // Done before the file or the environment is read, so a broken setting does not block help or
  // version. Only help prints here.
  if (auto st = LookupInformationalArgument(args); !st) {
    if (Is(st.error(), ErrHelpRequested())) WriteUsage(out, cfg);
    return std::unexpected(st.error());
  }
  if (std::string path = LookupConfigArgument(args, env); !path.empty()) {
    // An end-of-input error is not fatal, so the environment and the arguments still apply over
    // what cfg then holds.
    if (auto st = ReadFromConfigFile(cfg, path, env); !st && !Is(st.error(), detail::ErrEndOfInput())) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = ReadFromFlagAndEnvironment(cfg, args, env, out); !st) return std::unexpected(st.error());
  return cfg;
}

}  // namespace lantora::config
