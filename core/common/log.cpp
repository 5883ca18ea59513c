/*
 * Filters and formats log lines on the calling thread, then passes them through a bounded queue to
 * one writer thread that hands them to a sink. install publishes a Pipeline in g_pipeline; emit
 * and flush take their own reference to it, so the object outlives a concurrent teardown. The
 * queue, busy and stopping are shared under the pipeline's mu, while the filter never changes
 * after construction and is read without it. Destroying the live Guard unpublishes the pipeline
 * first, then lets the writer drain what is queued and joins it. A full queue costs the new line,
 * not the caller's time.
 */
#include "core/common/log.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "core/common/datetime.hpp"

namespace tallyhand::log {
namespace {

// Ignores ASCII case in the input; the words given to eq must be lower case. Both "off" and an
// unknown word return nullopt, so only valid tells them apart.
std::optional<Level> parse_level(std::string_view s, bool& valid) {
    valid = true;
    auto eq = [&](std::string_view w) {
        if (s.size() != w.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != w[i]) return false;
        }
        return true;
    };
    if (eq("trace")) return Level::Trace;
    if (eq("debug")) return Level::Debug;
    if (eq("info")) return Level::Info;
    if (eq("warn")) return Level::Warn;
    if (eq("error")) return Level::Error;
    if (eq("off")) return std::nullopt;
    valid = false;
    return std::nullopt;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Every text is five characters wide, so the messages after it line up.
const char* level_text(Level l) {
    switch (l) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "?????";
}

struct Pipeline {
    std::unique_ptr<Sink> sink;
    Filter filter;
    std::size_t capacity;

    std::mutex mu;
    std::condition_variable cv_work;
    std::condition_variable cv_idle;
    std::deque<std::string> queue;
    // True while a line has left the queue but its write has not returned; without it flush could
    // return with that line still unwritten.
    bool busy = false;
    bool stopping = false;
    std::thread writer;

    Pipeline(std::unique_ptr<Sink> s, Filter f, std::size_t cap)
        : sink(std::move(s)), filter(std::move(f)), capacity(cap) {}

    void run() {
        std::unique_lock lk(mu);
        for (;;) {
            // Stopping alone does not end the loop: with lines still queued the thread goes on
            // writing and returns only once the queue is empty.
            cv_work.wait(lk, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                if (stopping) return;
                continue;
            }
            std::string line = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // The sink may be slow, so it runs unlocked and emitters can go on queueing meanwhile.
            lk.unlock();
            (void)sink->write(line);  // a failed line is dropped; the sink retries on the next one
            lk.lock();
            busy = false;
            if (queue.empty()) cv_idle.notify_all();
        }
    }
};

std::atomic<std::shared_ptr<Pipeline>> g_pipeline;
std::atomic<std::uint64_t> g_dropped{0};
std::mutex g_install_mu;

std::int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Appends `s` with every control character written as an escape (\n, \r,
// \t, \0, else \u{hex}): the text of a field often comes from outside (a
// session id, a path), and a raw line break in it would let it forge lines of
// its own. C1 controls (U+0080 to U+009F) are escaped too; other text stays.
void append_escaped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned code = 0x100;  // none
        if (c < 0x20 || c == 0x7f) {
            code = c;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            code = static_cast<unsigned char>(s[++i]);
        }
        switch (code) {
            case 0x100:
                out += s[i];
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default: {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", code);
                out += buf;
            }
        }
    }
}

template <class Range>
std::string format_impl(std::int64_t unix_us, Level level, std::string_view message, const Range& fields) {
    std::string out = format_utc_micros(unix_us);
    out += ' ';
    out += level_text(level);
    out += ' ';
    append_escaped(out, message);
    for (const Field& f : fields) {
        out += ' ';
        append_escaped(out, f.name);
        out += '=';
        append_escaped(out, f.value);
    }
    out += '\n';
    return out;
}

void stop_pipeline(const std::shared_ptr<Pipeline>& p) {
    {
        // Set under mu so that the change cannot fall between the writer's test of its condition
        // and its going to sleep; that would lose the wake-up and leave the join waiting.
        std::lock_guard lk(p->mu);
        p->stopping = true;
    }
    p->cv_work.notify_all();
    if (p->writer.joinable()) p->writer.join();
}

}  // namespace

Field::Field(std::string n, double v) : name(std::move(n)) {
    // Shortest text that reads back as the same double.
    char buf[64];
    // The shortest form of a double needs at most 24 characters, so it fits and r.ec is not
    // tested. No terminator is written; r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, r.ptr);
}

std::optional<Filter> Filter::parse(std::string_view text) {
    // Starts as off, so "keelson_core=debug" alone silences every other target.
    Filter f(std::nullopt);
    while (true) {
        auto comma = text.find(',');
        std::string_view part = strip(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            bool valid = false;
            if (eq == std::string_view::npos) {
                // A level name is tried first, so a target called "debug" has to be written as
                // "debug=trace". A later bare level replaces an earlier one.
                auto lvl = parse_level(part, valid);
                if (valid) {
                    f.default_ = lvl;
                } else if (valid_target(part)) {
                    // A bare target turns everything on for it.
                    f.targets_.emplace_back(std::string(part), Level::Trace);
                } else {
                    return std::nullopt;
                }
            } else {
                std::string_view target = strip(part.substr(0, eq));
                auto lvl = parse_level(strip(part.substr(eq + 1)), valid);
                if (!valid || !valid_target(target)) return std::nullopt;
                f.targets_.emplace_back(std::string(target), lvl);
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    std::size_t best_len = 0;
    bool matched = false;
    std::optional<Level> chosen = default_;
    for (const auto& [t, lvl] : targets_) {
        // The "::" test keeps a prefix from matching inside a name: "keelson_core" covers
        // "keelson_core::engine" but not "keelson_core2".
        bool covers = target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t &&
                                      target.substr(t.size(), 2) == "::");
        // Strictly longer, so of two directives for the same target the first one stands.
        if (covers && (!matched || t.size() > best_len)) {
            matched = true;
            best_len = t.size();
            chosen = lvl;
        }
    }
    return chosen && level >= *chosen;
}

Guard& Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        this->~Guard();
        live_ = std::exchange(o.live_, false);
    }
    return *this;
}

Guard::~Guard() {
    if (!live_) return;
    live_ = false;
    // Held through the join, so a new install waits until the old writer has finished.
    std::lock_guard lk(g_install_mu);
    auto p = g_pipeline.exchange(nullptr);
    if (p) stop_pipeline(p);
}

std::optional<Guard> install(std::unique_ptr<Sink> sink, Filter filter, std::size_t capacity) {
    std::lock_guard lk(g_install_mu);
    if (g_pipeline.load()) return std::nullopt;
    auto p = std::make_shared<Pipeline>(std::move(sink), std::move(filter), capacity);
    // The writer only borrows the pipeline; teardown joins it while still holding a reference, so
    // the pointer stays valid for the thread's whole run.
    p->writer = std::thread([raw = p.get()] { raw->run(); });
    // Reset before publishing, so that drops of the new pipeline are not wiped out.
    g_dropped.store(0);
    g_pipeline.store(p);
    return Guard(true);
}

// Lines that other threads keep adding prolong the wait. It must not be called from a sink's
// write: busy is true there, so the wait would never end.
void flush() {
    auto p = g_pipeline.load();
    if (!p) return;
    std::unique_lock lk(p->mu);
    p->cv_idle.wait(lk, [&] { return p->queue.empty() && !p->busy; });
}

bool enabled(Level level, std::string_view target) {
    auto p = g_pipeline.load();
    return p && p->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    auto p = g_pipeline.load();
    if (!p || !p->filter.enabled(level, target)) return;
    // Built before the lock is taken, so threads do not hold each other up while formatting; in
    // return, lines can be queued slightly out of time order.
    std::string line = format_impl(now_us(), level, message, fields);
    {
        std::lock_guard lk(p->mu);
        // Reached when teardown began after this thread loaded the pipeline; the line is discarded
        // without counting in g_dropped.
        if (p->stopping) return;
        if (p->queue.size() >= p->capacity) {
            g_dropped.fetch_add(1);
            return;
        }
        p->queue.push_back(std::move(line));
    }
    p->cv_work.notify_one();
}

std::string format_line(std::int64_t unix_us, Level level, std::string_view message, Fields fields) {
    return format_impl(unix_us, level, message, fields);
}

std::string format_line(std::int64_t unix_us, Level level, std::string_view message, const std::vector<Field>& fields) {
    return format_impl(unix_us, level, message, fields);
}

std::uint64_t dropped_count() { return g_dropped.load(); }

}  // namespace tallyhand::log
