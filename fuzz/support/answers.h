// HTTP answers written as text, for fuzz targets whose input is what a peer
// answers: a status line, header lines ("Name: value"), an empty line and
// the body; several answers are separated by a line "===". A status line
// that is not three digits of at least 100 reads as 200.
//
//   std::vector<fuzzsupport::Answer> answers = fuzzsupport::ParseAnswers(input);
//   return fuzzsupport::Respond(answers[0], req, opts);   // in a Transport's RoundTrip
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/httpclient/httpclient.h"

namespace lantora::fuzzsupport {

struct Answer {
  int status = 200;
  platform::httpclient::Headers headers;
  std::string body;
};

inline std::vector<Answer> ParseAnswers(std::string_view text) {
  std::vector<Answer> out;
  while (true) {
    size_t sep = text.find("\n===\n");
    std::string_view part = text.substr(0, sep);
    Answer a;
    size_t lf = part.find('\n');
    std::string_view status = part.substr(0, lf);
    a.status = 0;
    for (char c : status.substr(0, 3)) a.status = c >= '0' && c <= '9' ? a.status * 10 + (c - '0') : -1000;
    if (a.status < 100) a.status = 200;
    part = lf == std::string_view::npos ? std::string_view() : part.substr(lf + 1);
    while (!part.empty()) {
      lf = part.find('\n');
      std::string_view line = part.substr(0, lf);
      part = lf == std::string_view::npos ? std::string_view() : part.substr(lf + 1);
      if (line.empty()) break;
      size_t colon = line.find(": ");
      if (colon != std::string_view::npos)
        a.headers.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    a.body = std::string(part);
    out.push_back(std::move(a));
    if (sep == std::string_view::npos) break;
    text = text.substr(sep + 5);
  }
  return out;
}

// The response to req as the daemon's transport gives it: the answer, within
// the body limits of the request's options.
inline Result<platform::httpclient::Response> Respond(const Answer& a, const platform::httpclient::Request& req,
                                                      const platform::httpclient::Options& opts) {
  platform::httpclient::Response resp;
  resp.status = a.status;
  resp.headers = a.headers;
  resp.body = a.body;
  resp.url = req.url;
  size_t limit = opts.LimitFor(a.status);
  if (resp.body.size() > limit) {
    if (!opts.truncate) return std::unexpected(platform::httpclient::ErrBodyTooLarge());
    resp.body.resize(limit);
    resp.truncated = true;
  }
  return resp;
}

}  // namespace lantora::fuzzsupport
