#pragma once
// A recording HTTP client for tests: answers from a table of URLs, hands a
// body over in pieces as a network would, holds an answer back until the test
// releases it, and fails the way the real client does (an error status, a
// refused connection, plain http where only https is allowed).
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace tallyhand::platform::fake {

class FakeHttpClient final : public HttpClient {
public:
    struct Reply {
        int status = 200;  // 400 and above fail as "The requested URL returned error: <status>"
        std::string body;
        std::size_t chunk = 0;             // hand the body over in pieces of this size (0: one piece)
        std::optional<std::string> error;  // fail with this text instead
        std::shared_future<void> gate;     // wait for it before answering
    };
    struct Call {
        std::string url;
        std::size_t max_body = 0;
        std::chrono::seconds timeout{0};
        bool allow_plain_http = false;
    };

    void route(const std::string& url, Reply reply);
    // Requests made for `url` so far, answered or not.
    int hits(const std::string& url) const;
    std::vector<Call> calls() const;

    Result<HttpBody> get(const std::string& url, const HttpLimits& limits) override;

private:
    mutable std::mutex mu_;
    std::map<std::string, Reply> routes_;
    std::vector<Call> calls_;
};

}  // namespace tallyhand::platform::fake
