/*
 * Answers requests from a table of replies and records each one. A request is logged before any
 * check, so refused and unrouted ones count as hits too.
 */
#include "platform/fake/fake_http.hpp"

#include <algorithm>

namespace tallyhand::platform::fake {

void FakeHttpClient::route(const std::string& url, Reply reply) {
    std::lock_guard lk(mu_);
    routes_[url] = std::move(reply);
}

int FakeHttpClient::hits(const std::string& url) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.url == url; }));
}

std::vector<FakeHttpClient::Call> FakeHttpClient::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

Result<HttpBody> FakeHttpClient::get(const std::string& url, const HttpLimits& limits) {
    // Copied out under the lock so that waiting on the gate does not hold it: other threads can
    // still add routes or read the calls meanwhile.
    std::optional<Reply> reply;
    {
        std::lock_guard lk(mu_);
        calls_.push_back({url, limits.max_body, limits.timeout, limits.allow_plain_http});
        if (auto it = routes_.find(url); it != routes_.end()) reply = it->second;
    }
    if (url.rfind("http://", 0) == 0 && !limits.allow_plain_http)
        return err(std::string("Protocol \"http\" not supported or disabled in libcurl"));
    if (!reply) return err("Failed to connect to " + url + ": Connection refused");
    // The gate comes before the scripted error and status, so failures can be held back as well.
    if (reply->gate.valid()) reply->gate.wait();
    if (reply->error) return err(*reply->error);
    if (reply->status >= 400) return err("The requested URL returned error: " + std::to_string(reply->status));
    HttpBody out;
    out.bytes.reserve(std::min(limits.reserve, limits.max_body));
    const std::string& body = reply->body;
    const std::size_t step = reply->chunk ? reply->chunk : std::max<std::size_t>(body.size(), 1);
    for (std::size_t at = 0; at < body.size(); at += step) {
        std::string_view piece = std::string_view(body).substr(at, step);
        // With a 10-byte body, pieces of 4 and a limit of 6, the first pass takes 4 and the second
        // 2 of 4, which sets `over_limit`. A body of exactly 6 bytes fits and leaves it unset.
        std::size_t room = limits.max_body - out.bytes.size();
        std::size_t take = std::min(piece.size(), room);
        out.bytes.append(piece.substr(0, take));
        if (take && limits.on_progress) limits.on_progress(out.bytes.size());
        if (take < piece.size()) {
            out.over_limit = true;
            break;
        }
    }
    return out;
}

}  // namespace tallyhand::platform::fake
