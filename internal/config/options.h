// The option set: one entry per configuration key, bound to the fields of one
// Config, shared by the command line, the environment, the YAML file and the
// JSON dump. Internal to the config package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/config/config.h"

namespace lantora::config::detail {

enum class Kind { Bool, String, Int, Duration, Value };

struct Option {
  std::string name;  // dotted key
  Kind kind = Kind::Value;
  std::string help;
  bool list = false;  // accepts a YAML sequence of strings
  // Parses option text into the field (the command line's rules).
  std::function<Status(std::string_view)> set;
  // Parses a YAML scalar of a value type (Kind::Value) into the field.
  std::function<Status(std::string_view)> unmarshalText;
  // Replaces a list with the items of a YAML sequence.
  std::function<Status(const std::vector<std::string>&)> setList;
  // Current value as text (secrets report "").
  std::function<std::string()> text;
  // Text of the type's zero value: the default is shown only when different.
  std::string zeroText;
  // The value in the JSON dump (nullptr for options without field).
  std::function<boost::json::value()> json;
};

// The options of every configuration key in record order, bound to cfg;
// secrets read from files expand variables in their paths from env, which
// must outlive the options.
std::vector<Option> ConfigOptions(Config& cfg, const types::Environment& env);

// "LANTORA_" + upper-cased name with "." and "-" as "_".
std::string EnvironmentVariableName(std::string_view option);

// The boolean words of the command line, and decimal 64-bit integers with an
// optional sign (error texts "parse error", "value out of range").
Result<bool> ParseBool(std::string_view s);
// The one candidate within two edits of word (letters added, dropped or
// changed), or "" when there is none or more than one.
std::string NearestName(std::string_view word, const std::vector<std::string>& candidates);

// What to write instead of a text that is no duration ("a duration needs a
// unit: use 3m0s for 180 seconds").
std::string DurationHint(std::string_view text);
Result<int64_t> ParseInt(std::string_view s);

// Overlays cfg with one YAML document (strict: unknown keys fail, keys follow
// the nesting). An input without a document fails with ErrEndOfInput; input
// that is not UTF-8 is refused.
Status DecodeYAML(Config& cfg, std::string_view input, const types::Environment& env);
const Error& ErrEndOfInput();

}  // namespace lantora::config::detail
