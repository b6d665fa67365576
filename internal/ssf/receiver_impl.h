// The steps of the poll receiver that its tests reach; for this folder only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/ssf/discovery.h"
#include "internal/ssf/receiver.h"

namespace lantora::ssf {

// One poll of endpoint with the given refusals and acknowledgements.
// Errors: "encode poll request: %w", "create poll request: %w", the token
// source's failure, "poll %s: %w" for transport failures, "decode poll
// response: %w", and for any status but 200 a StatusError (with Retry-After
// for 429 and 503, read against now() when the answer came) after
// invalidating the token on 401 and 403.
Result<PollResult> poll(const Context& ctx, const platform::httpclient::Client& client, const std::string& endpoint,
                        TokenSource& tokens, const std::map<std::string, SetErr>& setErrs,
                        const std::vector<std::string>& ack, int64_t maxEvents, bool returnImmediately,
                        const NowFunc& now);

// The delay a 429 or 503 answer asks for in its Retry-After header: decimal
// seconds or an HTTP date (IMF-fixdate, RFC 850, asctime) relative to now;
// zero for anything else.
std::chrono::nanoseconds retryAfter(int status, const platform::httpclient::Headers& headers,
                                    std::chrono::system_clock::time_point now);

// The delay after the n-th consecutive failed poll (n >= 1): interval x
// 2^min(n-1, 16) capped at 5 min, or the transmitter's Retry-After capped at
// 1 h when it gave one.
std::chrono::nanoseconds backoffDelay(std::chrono::nanoseconds interval, int n, const lantora::Error& err);

}  // namespace lantora::ssf
