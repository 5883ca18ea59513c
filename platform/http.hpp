#pragma once
// Fetching a document over HTTP(S): the update feed and the installer it
// offers. Requests go straight to the server (never through a proxy), follow
// at most five redirects and never step down from TLS to plain HTTP.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tallyhand::platform {

// What one GET may take.
struct HttpLimits {
    // Bytes of body kept at most. A longer body ends the transfer there; the
    // answer is then marked `over_limit`, not failed.
    std::size_t max_body = 0;
    // Room reserved for the body before the first byte arrives.
    std::size_t reserve = 0;
    // The whole transfer's time limit; zero: none (a transfer that stalls for
    // 60 s ends regardless).
    std::chrono::seconds timeout{0};
    // Plain http as well as https; only for a feed on the loopback address.
    bool allow_plain_http = false;
    // After each piece of body: the bytes kept so far.
    std::function<void(std::uint64_t)> on_progress;
};

struct HttpBody {
    std::string bytes;
    bool over_limit = false;  // the server sent more than `max_body`
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // GET `url`. An error is the client's description of what went wrong: no
    // connection, a TLS failure, a time-out, or an HTTP error status ("The
    // requested URL returned error: 404").
    virtual Result<HttpBody> get(const std::string& url, const HttpLimits& limits) = 0;
};

// A URL as the client reads it. Scheme and host are lower-cased; `port` is the
// explicit one or the scheme's default.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    bool explicit_port = false;
    std::string path;
    bool has_userinfo = false;  // a user name, password or login options
};

// Parsed by the parser this machine's client fetches with, so a check made on
// the parts and the request that follows can never disagree about where it
// goes. None when the text is no URL, or when no parser is available.
std::optional<UrlParts> parse_url(std::string_view url);

// This machine's client; every request names itself with `user_agent`.
std::unique_ptr<HttpClient> make_http_client(std::string user_agent);

}  // namespace tallyhand::platform
