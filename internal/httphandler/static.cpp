/*
 * Turns file content into HTTP responses with validators, conditional requests and byte ranges.
 * ServeFile reads a file from a tree, while MemoryAssets::Serve looks one up in a map filled at
 * construction; both pass a Content to ServeContent, which writes the answer. ServeContent settles
 * the preconditions first, then the content type, then the ranges, and sends the whole body with
 * 200 when none of these ended the request. Headers are set before WriteHeader on every path, and
 * that order must stay. The helpers in the unnamed namespace parse dates, entity tags and range
 * lists for it.
 */
#include <strings.h>

#include <charconv>
#include <ctime>
#include <optional>
#include <unordered_map>

#include "internal/httphandler/assets/assets.h"
#include "internal/httphandler/router.h"
#include "internal/httphandler/static.h"
#include "internal/platform/text/strings.h"

namespace lantora::httphandler {
namespace {

// The text has whole seconds only. ServeContent compares the same to_time_t value, so a date sent
// from here compares equal when a client returns it.
std::string FormatHTTPTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries the formats in turn and accepts one only if it consumes the whole text. The fields are
// read as UTC by timegm, independent of the local time zone.
std::optional<std::time_t> ParseHTTPTime(const std::string& text) {
  // The three formats HTTP/1.1 allows.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A fresh tm for each attempt, because a failed strptime can leave some fields filled in.
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Looks for etag in a comma-separated list. With weak set, a W/ prefix in the list is ignored;
// otherwise such tags are skipped. For the list W/"a", "b" and the etag "a", the weak comparison
// gives true and the strong one false. A malformed entry ends the search with false, but tags
// before it have already been compared.
bool ETagMatches(const std::string& list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.front() == '*') return true;
    bool isWeak = rest.starts_with("W/");
    if (isWeak) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    // Searching for the closing quote, not for a comma, lets a tag contain commas.
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    // Both quotes stay in the tag, since etag carries them too.
    std::string_view tag = rest.substr(0, close + 1);
    if ((weak || !isWeak) && tag == etag) return true;
    rest.remove_prefix(close + 1);
  }
  return false;
}

// A resolved slice of the file. ParseRange only produces slices that lie inside the file and hold
// at least one byte, so they can go to substr unchecked.
struct Range {
  int64_t start;
  int64_t length;
};

// Parses "bytes=a-b,..." against size. nullopt: syntax error (ignore the
// header); empty vector: nothing satisfiable (416).
std::optional<std::vector<Range>> ParseRange(std::string_view spec, int64_t size) {
  if (!spec.starts_with("bytes=")) return std::nullopt;
  spec.remove_prefix(6);
  std::vector<Range> out;
  bool any = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Empty list elements are tolerated: "bytes=0-1,,4-5" yields two ranges.
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    auto num = [](std::string_view s) -> std::optional<int64_t> {
      if (s.empty()) return std::nullopt;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be digits that fit in int64_t. The sign check matters for "--5", where
      // the part after the first dash would otherwise parse as -5.
      if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
      return v;
    };
    // Separates "no range given at all" ("bytes=", header ignored) from "ranges given, none inside
    // the file" (empty vector, 416).
    any = true;
    if (a.empty()) {
      auto n = num(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      // A suffix range counts from the end: with size 100, "-5" becomes start 95, length 5, and
      // "-500" is cut to the whole file. An empty file yields no range.
      int64_t len = std::min(*n, size);
      if (len > 0) out.push_back({size - len, len});
      continue;
    }
    auto s = num(a);
    if (!s) return std::nullopt;
    // A start at or past the end is dropped without voiding the other ranges.
    if (*s >= size) continue;
    int64_t end = size - 1;
    if (!b.empty()) {
      auto e = num(b);
      if (!e || *e < *s) return std::nullopt;
      // The last position is inclusive and may exceed the file: "90-200" with size 100 ends at 99
      // and gives length 10.
      end = std::min(*e, size - 1);
    }
    out.push_back({*s, end - *s + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

// Xors each byte in before multiplying; the unsigned product wraps modulo 2^64. Reading bytes as
// unsigned char keeps values above 0x7f from being sign-extended into the upper bits.
uint64_t Fnv1a(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void NotFound(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// Replaces a Content-Type set earlier, which the 416 path needs because the file's own type is
// already in place there.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace

// Only a dot in the last path element counts, so "a.b/c" has no extension, and case is ignored.
// The result views string literals and stays valid; it is empty for an unknown extension.
std::string_view ContentTypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext = platform::text::ToLowerASCII(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return {};
}

// An empty name opens the root, and a directory is answered with 404, not a listing.
void ServeFile(ResponseWriter& w, const Request& r, const types::FileSystem& fs, std::string_view name) {
  auto file = fs.Open(name.empty() ? "." : name);
  if (!file) {
    if (Is(file.error(), types::ErrNotExist()) || Is(file.error(), types::ErrInvalidPath())) return NotFound(w);
    if (Is(file.error(), types::ErrPermission())) return PlainError(w, 403, "403 Forbidden");
    return PlainError(w, 500, "500 Internal Server Error");
  }
  auto info = (*file)->Stat();
  if (!info) return PlainError(w, 500, "500 Internal Server Error");
  if (info->isDir) return NotFound(w);
  auto data = (*file)->ReadAll();
  if (!data) return PlainError(w, 500, "500 Internal Server Error");
  // A time equal to the clock's epoch means the tree has none to offer; the file then gets no
  // Last-Modified and a tag made from its content.
  bool hasTime = info->modTime.time_since_epoch().count() != 0;
  // Files on disk are validated by modification time and size, as they are
  // read anew on every request; built-in ones by their content.
  std::string etag =
      hasTime
          ? fmt::format("\"{:x}-{:x}\"",
                        std::chrono::duration_cast<std::chrono::nanoseconds>(info->modTime.time_since_epoch()).count(),
                        data->size())
          : ContentETag(*data);
  // The content and tag are views of locals that live until this call returns, so dataIsStatic
  // must stay false here.
  ServeContent(w, r,
               {.data = *data,
                .contentType = ContentTypeByExtension(info->name),
                .modTime = hasTime ? std::optional(info->modTime) : std::nullopt,
                .etag = etag});
}

std::string ContentETag(std::string_view data) { return fmt::format("\"{:016x}\"", Fnv1a(data)); }

void ServeContent(ResponseWriter& w, const Request& r, const Content& c) {
  std::string_view data = c.data;
  std::string_view etag = c.etag;
  bool hasTime = c.modTime.has_value();
  auto modSecs = hasTime ? std::chrono::system_clock::to_time_t(*c.modTime) : std::time_t{};

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  std::string ifMatch = r.header.Get("If-Match");
  if (!ifMatch.empty()) {
    // If-Match needs the strong comparison, and its presence switches If-Unmodified-Since off.
    if (!ETagMatches(ifMatch, etag, false)) return PlainError(w, 412, "412 Precondition Failed");
  } else if (std::string ius = r.header.Get("If-Unmodified-Since"); !ius.empty() && hasTime) {
    auto t = ParseHTTPTime(ius);
    if (t && modSecs > *t) return PlainError(w, 412, "412 Precondition Failed");
  }
  bool notModified = false;
  std::string ifNoneMatch = r.header.Get("If-None-Match");
  if (!ifNoneMatch.empty()) {
    // If-None-Match uses the weak comparison. Even when it fails to match, If-Modified-Since is
    // not consulted.
    notModified = ETagMatches(ifNoneMatch, etag, true);
  } else if (std::string ims = r.header.Get("If-Modified-Since");
             !ims.empty() && hasTime && (r.method == "GET" || r.method == "HEAD")) {
    auto t = ParseHTTPTime(ims);
    notModified = t && modSecs <= *t;
  }
  // Validators are set before the outcome is acted on, so that a 304 carries them as well.
  if (hasTime) w.header().Set("Last-Modified", FormatHTTPTime(*c.modTime));
  if (!etag.empty()) w.header().Set("ETag", etag);
  if (notModified) {
    if (r.method == "GET" || r.method == "HEAD") {
      // A 304 has no body, so headers the caller may have set to describe one are removed.
      w.header().Del("Content-Type");
      w.header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
    return PlainError(w, 412, "412 Precondition Failed");
  }

  // A type the caller has already set wins over the one in c.
  if (!w.header().Has("Content-Type")) {
    w.header().Set("Content-Type", c.contentType.empty() ? "application/octet-stream" : c.contentType);
  }
  w.header().Set("Accept-Ranges", "bytes");
  int64_t size = static_cast<int64_t>(data.size());

  std::string rangeHeader = r.header.Get("Range");
  if (!rangeHeader.empty() && (r.method == "GET" || r.method == "HEAD")) {
    // If-Range: the range applies only while the validator still matches.
    std::string ifRange = r.header.Get("If-Range");
    bool rangeValid = true;
    if (!ifRange.empty()) {
      if (ifRange.front() == '"') {
        // A weak tag starts with W and so takes the other branch, where it fails to parse as a
        // date and the range is ignored.
        rangeValid = !etag.empty() && ifRange == etag;
      } else {
        auto t = ParseHTTPTime(ifRange);
        // The date must be equal, not merely later: it stands for one exact state of the file.
        rangeValid = hasTime && t && modSecs == *t;
      }
    }
    // (A vector and a flag rather than an optional vector: g++ 12 warns
    // falsely about the optional's payload here.)
    std::vector<Range> ranges;
    bool useRanges = false;
    if (rangeValid) {
      if (auto parsed = ParseRange(rangeHeader, size)) {
        ranges = std::move(*parsed);
        useRanges = true;
      }
    }
    if (useRanges && ranges.size() > 1) {
      // Overlapping ranges that add up to more than the file are a way to
      // amplify a response, not a real need: send the whole file instead.
      int64_t total = 0;
      for (const Range& rg : ranges) total += rg.length;
      // With size 100, "0-59,40-99" adds up to 120 and gets the whole file with 200.
      if (total > size) useRanges = false;
    }
    if (useRanges) {
      if (ranges.empty()) {
        w.header().Set("Content-Range", fmt::format("bytes */{}", size));
        return PlainError(w, 416, "invalid range: failed to overlap");
      }
      if (ranges.size() == 1) {
        const Range& rg = ranges.front();
        // The header wants an inclusive end: start 90 and length 10 of 100 give "bytes 90-99/100".
        w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
        w.header().Set("Content-Length", std::to_string(rg.length));
        w.WriteHeader(206);
        auto part = data.substr(static_cast<size_t>(rg.start), static_cast<size_t>(rg.length));
        if (c.dataIsStatic) {
          w.WriteStatic(part);
        } else {
          w.Write(part);
        }
        return;
      }
      // Several ranges: one multipart/byteranges body.
      std::string boundary = fmt::format(
          "{:016x}", static_cast<uint64_t>(size) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(ranges.size()));
      // Copied before Content-Type is overwritten below, as each part states the file's own type.
      std::string type = w.header().Get("Content-Type");
      std::string body;
      for (const Range& rg : ranges) {
        body += fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary, type,
                            rg.start, rg.start + rg.length - 1, size);
        body.append(data.substr(static_cast<size_t>(rg.start), static_cast<size_t>(rg.length)));
      }
      body += fmt::format("\r\n--{}--\r\n", boundary);
      w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      w.header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(206);
      w.Write(body);
      return;
    }
  }
  w.header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (c.dataIsStatic) {
    w.WriteStatic(data);
  } else {
    w.Write(data);
  }
}

// The map holds views of the asset names and data, so what they refer to must outlive this object.
MemoryAssets::MemoryAssets(const types::FileSystem& upper) {
  for (const auto& f : assets::Public()) {
    // Only files whose content upper does not replace; anything else goes
    // through the tree.
    auto file = upper.Open(f.name);
    if (!file) continue;
    auto info = (*file)->Stat();
    // A file with a modification time is left to ServeFile, which validates it by time; here it
    // would lose its Last-Modified.
    if (!info || info->isDir || info->modTime.time_since_epoch().count() != 0) continue;
    auto data = (*file)->ReadAll();
    if (!data || *data != f.data) continue;
    // This is the tag ServeFile would compute for the same bytes, so a client's cached copy stays
    // valid whichever way it is served.
    files_.emplace(f.name, Entry{f.data, ContentETag(f.data), ContentTypeByExtension(f.name)});
  }
}

// Writes nothing when it returns false, so the caller can still answer by another route.
bool MemoryAssets::Serve(ResponseWriter& w, const Request& r, std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return false;
  const Entry& e = it->second;
  ServeContent(
      w, r,
      {.data = e.data, .contentType = e.contentType, .modTime = std::nullopt, .etag = e.etag, .dataIsStatic = true});
  return true;
}

}  // namespace lantora::httphandler
