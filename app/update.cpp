/*
 * Checks a feed for a newer version and, on request, downloads the installer, verifies it and
 * starts it. A feed body passes through feed_text, the JSON parser and info_from_value, and
 * becomes an offer in `state_` once its link, hash and size are accepted. update_install works
 * from that stored offer, so a successful check has to come first. The mutex around `state_` is
 * released before network transfers and UI refreshes. The free functions at the end share one
 * process-wide Updater, whose UI and exit hooks can be connected after it is built.
 */
#include "app/update.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/data_dir.hpp"
#include "app/settings.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "core/common/utf8.hpp"
#include "platform/launch.hpp"
#include "platform/system.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tallyhand_lib::update";
constexpr std::size_t kFeedLimit = 10u * 1024 * 1024;
constexpr const char* kTooBig = "response too big for into_string";

// ---- the HTTP client library -------------------------------------------------
//
// libcurl is opened on first use instead of being linked: it pulls some thirty
// shared libraries in with it, and loading those at every start would cost the
// status-line mode (one process per refresh per session) several times its
// own work.

struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    // A null easy_init marks the table as unusable for requests; load_error then holds the reason
    // that http_get returns.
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

template <class F>
bool bind(void* lib, const char* name, F& out) {
    // The template takes the pointer type from the member being filled, so that member's declared
    // signature must match the library's function exactly.
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

// The static is initialised once, even when several threads arrive together. A failure is kept as
// well: a library that could not be loaded is not tried again in this process. The handle is never
// closed, because the function pointers must stay valid.
const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a;
        // RTLD_NOW makes unresolved symbols fail here, where it can be reported, and not in the
        // middle of a request. RTLD_LOCAL keeps the library's symbols out of later lookups by
        // other libraries.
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
            // Clears the pointers that were found, so that the null checks in http_get and
            // parse_url see an unusable library. The message must be set after this, as the
            // assignment wipes it too.
            a = CurlApi{};
            a.load_error = "the HTTP client library lacks a function Tallyhand needs";
            return a;
        }
        // Once, before any thread makes a handle.
        if (CURLcode c = a.global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
            a.load_error = a.easy_strerror(c);
            // Blocks requests but leaves the URL functions in place, so parse_url still works.
            a.easy_init = nullptr;
        }
        return a;
    }();
    return api;
}

// ---- URLs ----

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // explicit or the scheme's default
    // True when the port is written in the URL, even if it equals the scheme's default.
    bool explicit_port = false;
    std::string path;
    bool has_userinfo = false;
};

// Parsed by the same parser that later fetches the link, so the check and the
// request can never disagree about where it goes.
std::optional<UrlParts> parse_url(std::string_view text) {
    const CurlApi& c = curl_api();
    if (!c.url) return std::nullopt;
    CURLU* h = c.url();
    if (!h) return std::nullopt;
    std::optional<UrlParts> out;
    // Copies one part out and returns curl's code, so the caller can tell an absent part from
    // other failures. curl allocates the string, so it has to go back through curl's own free
    // function.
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
            // Without the default-port flag curl reports a port only if the URL has one. A plain
            // http URL gets port "80" above and explicit_port false here.
            p.explicit_port = part(CURLUPART_PORT, 0, ignored) == CURLUE_OK;
            (void)part(CURLUPART_PATH, 0, p.path);
            // Compares with the "absent" codes and not with success, so an unexpected error also
            // counts as user info being present and leads to a refusal.
            p.has_userinfo = part(CURLUPART_USER, 0, ignored) != CURLUE_NO_USER ||
                             part(CURLUPART_PASSWORD, 0, ignored) != CURLUE_NO_PASSWORD ||
                             part(CURLUPART_OPTIONS, 0, ignored) != CURLUE_NO_OPTIONS;
            // Lower case on both sides lets the later comparisons use plain equality.
            p.scheme = text::ascii_lower(p.scheme);
            p.host = text::ascii_lower(p.host);
            out = std::move(p);
        }
    }
    c.url_cleanup(h);
    return out;
}

// Matches the literal address; "localhost" or another 127.x address does not count. The port must
// be written out.
bool is_loopback_url(const UrlParts& u) {
    return u.scheme == "http" && u.host == "127.0.0.1" && u.explicit_port && !u.has_userinfo;
}

// ---- requests ----

struct Fetch {
    std::string body;
    std::size_t limit = 0;          // bytes kept at most
    bool over_limit = false;        // the server sent more than `limit`
    // Called with the total received so far, not with the size of the latest piece.
    std::function<void(std::uint64_t)> on_chunk;
};

// Called by curl for each piece of the body. The body never grows past the limit, so `room` can't
// wrap below zero. With limit 11 and 8 bytes held, a piece of 5 keeps 3, sets over_limit and
// returns 3; curl sees fewer than 5 and stops with a write error, which http_get recognises by
// that flag.
size_t on_write(char* data, size_t one, size_t n, void* user) {
    auto* f = static_cast<Fetch*>(user);
    std::size_t len = one * n;
    std::size_t room = f->limit - f->body.size();
    std::size_t take = std::min(len, room);
    f->body.append(data, take);
    if (take && f->on_chunk) f->on_chunk(f->body.size());
    if (take < len) {
        f->over_limit = true;
        return take;  // ends the transfer
    }
    return len;
}

struct RequestOptions {
    long overall_timeout_s = 0;  // 0: none
    bool allow_http = false;     // only for a loopback feed
};

// GET into `f`. An error is the client's description; a transfer ended
// because the body passed `f.limit` is not one (the caller decides).
Result<void> http_get(const std::string& url, Fetch& f, const RequestOptions& o) {
    const CurlApi& c = curl_api();
    // curl_api() clears this pointer on each of its failure paths, so load_error is set here.
    if (!c.easy_init) return err(c.load_error);
    CURL* h = c.easy_init();
    if (!h) return err("the HTTP client could not be set up");
    char errbuf[CURL_ERROR_SIZE] = {0};
    static const std::string agent = "Tallyhand/" + std::string(kVersion);
    const char* protocols = o.allow_http ? "http,https" : "https";
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its time-outs, which would be unsuitable with requests
    // running on background threads.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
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
    if (o.overall_timeout_s > 0) c.easy_setopt(h, CURLOPT_TIMEOUT, o.overall_timeout_s);
    // Turns HTTP statuses of 400 and above into errors, so an error page is never taken for a feed
    // or an installer.
    c.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    c.easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &f);
    // Blocks until the transfer ends. on_write and the caller's on_chunk run inside this call, on
    // the same thread, so `f` and `errbuf` can live on the stack.
    CURLcode rc = c.easy_perform(h);
    c.easy_cleanup(h);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && f.over_limit)) return {};
    // curl doesn't fill the buffer for every error; the general text for the code stands in when
    // it is empty.
    return err(errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc)));
}

// Two lower-case digits per byte, 64 in total; 0xAF becomes "af". install_steps compares this text
// exactly, which is why info_from_value lowers the feed's hash.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
           });
}

// ---- the process-wide updater's late hooks ----

struct Hooks {
    std::function<void()> refresh_ui;
    std::function<void(int)> exit_app;
};

// Holds the hooks apart from the Updater, whose callbacks look them up at call time.
// connect_updater can therefore run after updater() was first used.
Mutex<Hooks>& hooks() {
    static Mutex<Hooks> h{"update hooks"};
    return h;
}

}  // namespace

// ---- pure pieces ---------------------------------------------------------------

std::vector<std::uint64_t> parse_version(std::string_view text) {
    // Drops any pre-release or build suffix: "1.4.0-beta" is read as "1.4.0", so both rank equal.
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<std::uint64_t> out;
    for (;;) {
        auto dot = text.find('.');
        std::string_view piece = text::trim(text.substr(0, dot));
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // A piece that is empty, not wholly digits or too large for 64 bits counts as 0, which
        // keeps the later pieces in position: "1.x.3" gives 1, 0, 3. Empty text gives a single 0.
        out.push_back(ec == std::errc() && end == piece.data() + piece.size() && !piece.empty() ? v : 0);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
    auto a = parse_version(offered);
    auto b = parse_version(running);
    // Padding to a common length of at least three makes "1.2" equal to "1.2.0", since a longer
    // vector would otherwise win. The comparison is by number, so "1.10" beats "1.9.5".
    std::size_t n = std::max<std::size_t>({a.size(), b.size(), 3});
    a.resize(n, 0);
    b.resize(n, 0);
    return a > b;
}

// Makes the body valid UTF-8 for the JSON parser: each undecodable byte becomes U+FFFD, and byte
// order marks at the start, even repeated ones, are removed.
std::string feed_text(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        char32_t cp = 0;
        std::size_t len = utf8::decode(body, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(body.substr(i, len));
            i += len;
        }
    }
    std::string_view bom = "\xEF\xBB\xBF";
    std::size_t skip = 0;
    while (out.compare(skip, bom.size(), bom) == 0) skip += bom.size();
    return out.substr(skip);
}

namespace {

// Tolerant on purpose: a missing field or one of the wrong type leaves an empty string or the
// default size and raises no error. check_for_update decides afterwards whether the result is
// usable.
UpdateInfo info_from_value(const json::Value& o) {
    UpdateInfo info;
    if (!o.is_object()) return info;
    auto str = [&](const char* key) -> std::string {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return {};
        return std::string(text::trim(it->get_ref<const std::string&>()));
    };
    info.version = str("version");
    info.url = str("url");
    info.sha256 = text::ascii_lower(str("sha256"));
    info.notes = str("notes");
    // A negative, fractional or quoted size is ignored.
    if (auto it = o.find("size"); it != o.end()) {
        if (it->is_number_unsigned()) {
            info.size = it->get<std::uint64_t>();
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            info.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    return info;
}

}  // namespace

// Gives an empty UpdateInfo when the text is not JSON. The text is parsed as it stands, without
// the clean-up by feed_text.
UpdateInfo update_info_from_feed(std::string_view body_text) {
    auto doc = json::parse(body_text);
    return doc.ok() ? info_from_value(*doc) : UpdateInfo{};
}

// A value that fails the checks is ignored as if it were unset, so the normal feed is used. An
// accepted one also permits plain HTTP and loopback links for the check and the download.
std::optional<std::string> update_feed_override() {
    const char* v = std::getenv(kUpdateFeedEnv);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (s.substr(0, kLoopbackFeedPrefix.size()) != kLoopbackFeedPrefix) return std::nullopt;
    // The prefix alone proves nothing ("http://127.0.0.1:80@elsewhere/"):
    // the parsed host must be the loopback address itself.
    auto u = parse_url(s);
    if (!u || !is_loopback_url(*u)) return std::nullopt;
    return std::string(s);
}

// The link must share scheme, host and port with the site, and its path must begin with the site's
// path: "/dl/" admits "/dl/a.exe" and refuses "/other/a.exe". Ports are compared with defaults
// filled in, so a written 443 equals an https link without one. User info is refused first, for
// loopback links too.
bool is_allowed_update_link(std::string_view url, std::string_view site, bool loopback_feed) {
    auto u = parse_url(url);
    if (!u || u->has_userinfo) return false;
    if (loopback_feed && is_loopback_url(*u)) return true;
    auto s = parse_url(site);
    if (!s) return false;
    return u->scheme == s->scheme && u->host == s->host && u->port == s->port &&
           u->path.compare(0, s->path.size(), s->path) == 0;
}

// The allowed characters include no slash or backslash, and ".." is refused, so the result stays a
// single name inside the download folder. "1.4.0" gives "tallyhand-1.4.0-setup.exe".
std::optional<std::string> installer_file_name(std::string_view version) {
    if (version.empty() || version.size() > 64 || version.find("..") != std::string_view::npos) return std::nullopt;
    for (char ch : version) {
        bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
                  ch == '+' || ch == '-';
        if (!ok) return std::nullopt;
    }
    return "tallyhand-" + std::string(version) + "-setup.exe";
}

// Returns a percentage only when it is at least five points above the last one reported, which
// limits state changes and UI refreshes. With 2,000 bytes expected and 5 reported last, 190 bytes
// (9%) give nothing and 200 bytes give 10.
std::optional<std::uint8_t> DownloadProgress::on_received(std::uint64_t total_received) {
    if (size_ == 0) return std::nullopt;
    // 128 bits, because the product with 100 could overflow 64.
    unsigned __int128 pct = static_cast<unsigned __int128>(total_received) * 100 / size_;
    // Capped at 99; install_steps sets 100 itself once the file has been verified and written.
    auto percent = static_cast<std::uint8_t>(std::min<unsigned __int128>(pct, 99));
    if (percent < last_ + 5) return std::nullopt;
    last_ = percent;
    return percent;
}

// ---- Updater -------------------------------------------------------------------

Updater::Updater(UpdateDeps deps) : deps_(std::move(deps)) {}

// Call this without holding `state_`: the hook may read the state through update_view, which takes
// the same lock.
void Updater::refresh() {
    if (deps_.refresh_ui) deps_.refresh_ui();
}

// Looks for uninstall.exe beside the running program. An unknown path or a file system error
// counts as not installed, so no update is offered.
bool Updater::installed_with_setup() const {
    if (!deps_.system) return false;
    auto exe = deps_.system->executable_path();
    if (!exe.ok() || !exe->has_parent_path()) return false;
    std::error_code ec;
    return fs::is_regular_file(exe->parent_path() / "uninstall.exe", ec);
}

bool Updater::update_in_progress() {
    auto s = state_.lock();
    return s->state == "downloading" || s->state == "installing";
}

// Replaces the three values under one lock, so a reader never sees a new state with an old error.
// The offer itself is left alone.
void Updater::set_update_state(std::string_view state, std::uint8_t progress, std::optional<std::string> error) {
    auto s = state_.lock();
    s->state = state;
    s->progress = progress;
    s->error = std::move(error);
}

// The offer decides whether there is anything to show: without one the result is empty, whatever
// the state says.
std::optional<UpdateStatus> Updater::update_view() {
    auto s = state_.lock();
    if (!s->info) return std::nullopt;
    return UpdateStatus{s->info->version, s->info->notes, s->info->size, std::string(s->state), s->progress,
                        s->error};
}

UpdateState Updater::snapshot() { return *state_.lock(); }

// Yields the offered version, nothing when up to date, or an error. A failed check leaves the
// stored offer and state as they were.
Result<std::optional<std::string>> Updater::check_for_update() {
    if (!installed_with_setup()) return err("this copy wasn't installed with Setup, so it can't update itself");
    {
        // During an install the known version is returned without a fetch. The block ends the lock
        // here, so the UI can read the state while the request runs.
        auto s = state_.lock();
        if (s->state == "downloading" || s->state == "installing") {
            return s->info ? std::optional<std::string>(s->info->version) : std::nullopt;
        }
    }
    auto feed_override = update_feed_override();
    const std::string feed = feed_override.value_or(deps_.default_feed);

    Fetch f;
    f.limit = kFeedLimit;
    // 30 seconds for the whole request; plain HTTP only with an accepted loopback override.
    if (auto r = http_get(feed, f, {30, feed_override.has_value()}); !r) return err(r.error());
    // http_get reports a cut-off body as success, so this test must come before parsing.
    if (f.over_limit) return err(kTooBig);

    auto doc = json::parse(feed_text(f.body));
    if (!doc.ok()) return err(doc.error());
    UpdateInfo info = info_from_value(*doc);
    // Link, hash and size are checked before the versions are compared, so a bad feed is an error
    // even when it offers nothing newer.
    if (!is_allowed_update_link(info.url, deps_.site, feed_override.has_value())) {
        return err("the update link is not on the download site");
    }
    if (!is_hex64(info.sha256) || info.size == 0) return err("the update has no valid size or SHA-256");

    std::optional<UpdateInfo> offer;
    if (is_newer_version(info.version, kVersion)) offer = info;
    {
        auto s = state_.lock();
        // The same version again refreshes its details but keeps the state, so a "failed" message
        // survives the periodic check. A different offer, or one withdrawn, starts over with no
        // progress or error. With no offer before or now, nothing changes.
        if (s->info && offer && s->info->version == offer->version) {
            s->info = offer;
        } else if (s->info || offer) {
            s->state = "available";
            s->progress = 0;
            s->error.reset();
            s->info = offer;
        }
    }
    if (offer) {
        log::info(kTarget, "update available (R-71)", {{"version", offer->version}});
    } else {
        log::info(kTarget, "up to date (R-71)", {{"version", kVersion}});
    }
    refresh();
    if (!offer) return std::optional<std::string>{};
    return std::optional<std::string>(offer->version);
}

// Runs the whole installation on the calling thread. If one is already under way it returns
// success without doing anything.
Result<void> Updater::update_install() {
    UpdateInfo info;
    {
        // One critical section: two installs started together must not both
        // see "not in progress" and both download.
        auto s = state_.lock();
        if (!s->info) return err("no update to install");
        if (s->state == "downloading" || s->state == "installing") return {};
        // A copy, so that the download works with fixed values after the lock is released.
        info = *s->info;
        s->state = "downloading";
        s->progress = 0;
        s->error.reset();
    }
    refresh();
    auto r = install_steps(info);
    if (r.ok()) return {};
    log::warn(kTarget, "update failed (R-71)", {{"error", r.error()}});
    // Failures from any step of install_steps end up here. The offer stays stored, so the user can
    // try again.
    set_update_state("failed", 0, r.error());
    refresh();
    return r;
}

// The order matters: folder, download, size, hash, write, start. Nothing is written to disk until
// the bytes in memory have matched both size and hash.
Result<void> Updater::install_steps(const UpdateInfo& info) {
    // The version becomes part of a file name; anything beyond a plain version
    // could point the file elsewhere.
    auto name = installer_file_name(info.version);
    if (!name) return err("the offered version can't be used as an installer file name");

    const fs::path dir = deps_.download_dir ? deps_.download_dir() : fs::path();
    // Must stop here on an empty path, as the next step deletes the folder with its contents. For
    // the same reason download_dir has to name a folder used for nothing else.
    if (dir.empty()) return err("there is no folder to download the update into");
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    // Restricts the folder to its owner before the installer is placed in it.
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return err(ec.message());

    Fetch f;
    // size + 1 tells a longer body apart; the buffer grows as data arrives
    // beyond a bounded first reservation.
    f.limit = info.size == UINT64_MAX ? SIZE_MAX : static_cast<std::size_t>(info.size + 1);
    f.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kMaxReserve)));
    DownloadProgress progress(info.size);
    // Runs inside http_get, on this thread and without the state lock, so both calls can take it.
    f.on_chunk = [&](std::uint64_t received) {
        if (auto pct = progress.on_received(received)) {
            set_update_state("downloading", *pct, std::nullopt);
            refresh();
        }
    };
    // No overall limit, since a large installer on a slow line may take long; the stall time-out
    // in http_get still applies.
    if (auto r = http_get(info.url, f, {0, update_feed_override().has_value()}); !r) return r;

    // Catches short and long bodies alike. With 1,000 bytes expected and 5,000 sent, the transfer
    // stops at 1,001 and that number appears in the message.
    if (f.body.size() != info.size) {
        return err("the download has the wrong size (" + std::to_string(f.body.size()) + " bytes, expected " +
                   std::to_string(info.size) + ")");
    }
    if (sha256_hex(f.body) != info.sha256) return err("the download doesn't match its SHA-256");

    const fs::path file = dir / *name;
    if (auto w = write_atomic(file, f.body); !w) return err(w.error().message());
    // Written owner-only; the owner must also be able to start it.
    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add, ec);

    log::info(kTarget, "update checked; running the installer (R-71)", {{"version", info.version}});
    // Set before the launch, so a check or a second install arriving meanwhile still sees one in
    // progress.
    set_update_state("installing", 100, std::nullopt);
    refresh();

    if (!deps_.launcher) return err("could not start the installer: no way to start programs");
    platform::LaunchRequest job;
    job.program = file.string();
    job.args = {"/S", "/UPDATE", "/R"};
    if (auto started = deps_.launcher->spawn_detached(job); !started) {
        return err("could not start the installer: " + started.error());
    }
    if (deps_.sleep) deps_.sleep(std::chrono::milliseconds(300));
    // Reached only after the installer has started, so a failed launch leaves the application
    // running. If no exit hook is connected, the state remains "installing".
    if (deps_.exit_app) deps_.exit_app(0);
    return {};
}

// Loops until `wait` returns false, which is how a caller ends it. The first wait is 5 seconds
// with a feed override and 60 without; later ones are 21,600 seconds, or six hours. A failed check
// is logged and the next one follows at the usual time.
void Updater::run_checks(const std::function<bool(std::chrono::seconds)>& wait) {
    if (!wait(std::chrono::seconds(update_feed_override() ? 5 : 60))) return;
    for (;;) {
        if (auto r = check_for_update(); !r) log::warn(kTarget, "update check failed (R-71)", {{"error", r.error()}});
        if (!wait(std::chrono::seconds(21600))) return;
    }
}

// ---- the process-wide updater ---------------------------------------------------

UpdateDeps default_update_deps() {
    UpdateDeps d;
    d.system = &platform::system_info();
    d.launcher = &platform::launcher();
    d.refresh_ui = [] {
        // The copy lets the hooks lock go at the end of this statement. The callback then runs
        // unlocked and may itself call connect_updater.
        std::function<void()> f = hooks().lock()->refresh_ui;
        if (f) f();
    };
    d.exit_app = [](int code) {
        std::function<void(int)> f = hooks().lock()->exit_app;
        if (f) f(code);
    };
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    // Inside the user's private temporary folder: a shared temporary path
    // would let another user plant or swap the installer.
    d.download_dir = [] { return user_temp_dir() / "tallyhand-update"; };
    d.site = std::string(kDownloadSite);
    // Plain joining, so the site constant must end in a slash.
    d.default_feed = d.site + "latest.json";
    return d;
}

// Built on first use and shared by the free functions below, so the UI and the check thread see
// the same state.
Updater& updater() {
    static Updater u(default_update_deps());
    return u;
}

// Replaces both hooks under one lock; an empty function turns that hook into a no-op.
void connect_updater(std::function<void()> refresh_ui, std::function<void(int)> exit_app) {
    auto h = hooks().lock();
    h->refresh_ui = std::move(refresh_ui);
    h->exit_app = std::move(exit_app);
}

bool installed_with_setup() { return updater().installed_with_setup(); }
Result<std::optional<std::string>> check_for_update() { return updater().check_for_update(); }
bool update_in_progress() { return updater().update_in_progress(); }
void set_update_state(std::string_view state, std::uint8_t progress, std::optional<std::string> error) {
    updater().set_update_state(state, progress, std::move(error));
}
std::optional<UpdateStatus> update_view() { return updater().update_view(); }
Result<void> update_install() { return updater().update_install(); }

// False when the program wasn't installed with Setup or the thread could not start.
bool start_update_thread() {
    if (!updater().installed_with_setup()) return false;
    auto t = spawn_named("tallyhand-update", [] {
        // This wait always returns true, so the checks go on until the process ends.
        updater().run_checks([](std::chrono::seconds s) {
            std::this_thread::sleep_for(s);
            return true;
        });
    });
    if (!t) {
        log::warn(kTarget, "failed to start the update checks", {{"error", t.error()}});
        return false;
    }
    // Nobody joins this endless thread, and destroying a joinable std::thread would end the
    // process.
    t->detach();
    return true;
}

}  // namespace tallyhand::app
