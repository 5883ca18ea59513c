// HTTP on this machine: libcurl, opened on first use instead of being linked.
// It pulls some thirty shared libraries in with it, and loading those at every
// start would cost the status-line mode (one process per refresh per session)
// several times its own work. Only curl's headers are used at build time.
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/common/text.hpp"
#include "platform/http.hpp"

namespace tallyhand::platform {

namespace {

// Either every pointer is set and `load_error` is empty, or `load_error` says what went wrong.
// Callers test the pointer they start with: `easy_init` in `get`, `url` in `parse_url`.
struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*free)(void*) = nullptr;
    std::string load_error;
};

// `F` is deduced from the field, so the looked-up address takes the signature declared in
// `CurlApi`; a name that doesn't match its field would still compile.
template <class F>
bool bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

// The library's entry points, looked up once for the life of the process.
const CurlApi& curl_api() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together; the others wait. A failure is kept as well, so a library that could not be loaded
    // is not tried again.
    static const CurlApi api = [] {
        CurlApi a;
        // The handle is not closed after this, because the stored pointers lead into the library
        // and must stay valid until the process ends.
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            a.load_error = std::string("the HTTP client library could not be loaded: ") + (e ? e : "unknown error");
            return a;
        }
        bool ok = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
                  bind(lib, "curl_easy_setopt", a.easy_setopt) && bind(lib, "curl_easy_perform", a.easy_perform) &&
                  bind(lib, "curl_easy_getinfo", a.easy_getinfo) && bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
                  bind(lib, "curl_easy_strerror", a.easy_strerror) && bind(lib, "curl_url", a.url) &&
                  bind(lib, "curl_url_cleanup", a.url_cleanup) && bind(lib, "curl_url_set", a.url_set) &&
                  bind(lib, "curl_url_get", a.url_get) && bind(lib, "curl_free", a.free);
        if (!ok) {
            // Drops the pointers that were found before the missing one, so a test of a single
            // field can't pass on a half-filled table.
            a = CurlApi{};
            a.load_error = "the HTTP client library lacks a function Tallyhand needs";
            return a;
        }
        // Once, before any thread makes a handle.
        if (CURLcode c = a.global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
            a.load_error = a.easy_strerror(c);
            // Only transfers are turned off here: `get` stops on the null `easy_init` and returns
            // `load_error`, while `parse_url` tests `url` and goes on working.
            a.easy_init = nullptr;
        }
        return a;
    }();
    return api;
}

// What `on_write` needs for one transfer. `on_progress` points into the caller's `HttpLimits`,
// which must outlive the transfer, and `body.bytes` never grows past `limit`.
struct Transfer {
    HttpBody body;
    std::size_t limit = 0;
    const std::function<void(std::uint64_t)>* on_progress = nullptr;
};

// Stores what still fits and stops the transfer when something does not. With a limit of 100 and
// 90 bytes held, a block of 16 adds 10, reports 100, sets `over_limit` and returns 10; curl takes
// the short count as a write error. A body of exactly 100 bytes passes without the flag.
size_t on_write(char* data, size_t one, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = one * n;
    // Can't wrap below zero, since each append is cut to the room that was left.
    std::size_t room = t->limit - t->body.bytes.size();
    std::size_t take = std::min(len, room);
    t->body.bytes.append(data, take);
    if (take && *t->on_progress) (*t->on_progress)(t->body.bytes.size());
    if (take < len) {
        t->body.over_limit = true;
        return take;  // ends the transfer
    }
    return len;
}

// curl opens its sockets without close-on-exec; a program we start while a
// check runs must not inherit one.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
    // The flag is set as the socket is created; setting it in a second call would leave a moment
    // in which another thread's spawn could inherit the socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::string user_agent) : user_agent_(std::move(user_agent)) {}

    // Blocks the calling thread until the transfer ends, with a handle of its own for each call. A
    // body cut at `max_body` is returned as a success with `over_limit` set, so callers must look
    // at that flag before using the bytes as a whole.
    Result<HttpBody> get(const std::string& url, const HttpLimits& limits) override {
        const CurlApi& c = curl_api();
        if (!c.easy_init) return err(c.load_error);
        CURL* h = c.easy_init();
        if (!h) return err("the HTTP client could not be set up");
        Transfer t;
        t.limit = limits.max_body;
        t.on_progress = &limits.on_progress;
        // The size hint is capped, so it can't reserve more than the transfer may keep.
        t.body.bytes.reserve(std::min(limits.reserve, limits.max_body));
        // curl writes its detailed message here during the transfer, so the buffer must live as
        // long as the handle. A first byte still zero means there is no detail, and the general
        // text for the code is used.
        char errbuf[CURL_ERROR_SIZE] = {0};
        const char* protocols = limits.allow_plain_http ? "http,https" : "https";
        c.easy_setopt(h, CURLOPT_URL, url.c_str());
        c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps curl from using signals for its time-outs, which would not suit a process with
        // several threads.
        c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        c.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
        c.easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
        c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        c.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        // Redirects may not step down from TLS to plain HTTP.
        c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
        c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        // Never through a proxy, whatever the environment says.
        c.easy_setopt(h, CURLOPT_PROXY, "");
        c.easy_setopt(h, CURLOPT_NOPROXY, "*");
        c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
        // The read time-out: a transfer that stalls for 60 s ends.
        c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
        // Without a positive value the total time has no limit, and just the connect and stall
        // limits apply.
        if (limits.timeout.count() > 0) c.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.timeout.count()));
        // Makes an HTTP status of 400 or above an error instead of returning the server's error
        // page as the body.
        c.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        c.easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
        c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
        c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
        CURLcode rc = c.easy_perform(h);
        c.easy_cleanup(h);
        if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.body.over_limit)) return std::move(t.body);
        return err(errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc)));
    }

private:
    std::string user_agent_;
};

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    const CurlApi& c = curl_api();
    if (!c.url) return std::nullopt;
    CURLU* h = c.url();
    if (!h) return std::nullopt;
    std::optional<UrlParts> out;
    // Copies one part out and frees curl's string. On failure `dst` stays as it was, and the code
    // is returned because callers tell an absent part from other errors by it.
    auto part = [&](CURLUPart what, unsigned flags, std::string& dst) {
        char* v = nullptr;
        CURLUcode rc = c.url_get(h, what, &v, flags);
        if (rc == CURLUE_OK && v) dst = v;
        if (v) c.free(v);
        return rc;
    };
    std::string s(text);
    if (c.url_set(h, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
        UrlParts p;
        std::string ignored;
        if (part(CURLUPART_SCHEME, 0, p.scheme) == CURLUE_OK && part(CURLUPART_HOST, 0, p.host) == CURLUE_OK &&
            part(CURLUPART_PORT, CURLU_DEFAULT_PORT, p.port) == CURLUE_OK) {
            p.explicit_port = part(CURLUPART_PORT, 0, ignored) == CURLUE_OK;
            (void)part(CURLUPART_PATH, 0, p.path);
            // Only curl's plain "there is none" counts as absent for each of the three; an empty
            // part or another error makes the flag true.
            p.has_userinfo = part(CURLUPART_USER, 0, ignored) != CURLUE_NO_USER ||
                             part(CURLUPART_PASSWORD, 0, ignored) != CURLUE_NO_PASSWORD ||
                             part(CURLUPART_OPTIONS, 0, ignored) != CURLUE_NO_OPTIONS;
            p.scheme = text::ascii_lower(p.scheme);
            p.host = text::ascii_lower(p.host);
            out = std::move(p);
        }
    }
    c.url_cleanup(h);
    return out;
}

std::unique_ptr<HttpClient> make_http_client(std::string user_agent) {
    return std::make_unique<CurlHttpClient>(std::move(user_agent));
}

}  // namespace tallyhand::platform
