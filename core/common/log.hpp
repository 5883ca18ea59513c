#pragma once
// The process-wide logging facility: levels, targets (module paths such as
// "keelson_core::engine"), a message and named fields. Emitting threads filter
// and format on their own thread and queue the line without blocking; one writer
// thread hands lines to the installed sink. Nothing is logged before a pipeline
// is installed.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error };

// One named field. Values are rendered as plain text.
struct Field {
    std::string name;
    std::string value;
    Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
    Field(std::string n, const char* v) : name(std::move(n)), value(v ? v : "") {}
    Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
    template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
    Field(std::string n, I v) : name(std::move(n)), value(std::to_string(v)) {}
    Field(std::string n, double v);
};
using Fields = std::initializer_list<Field>;

// Where formatted lines go (one call per line, newline included). Only the
// writer thread calls it, so a sink needs no lock of its own.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> write(std::string_view line) = 0;
};

// Comma-separated directives: a bare level ("debug") sets the default, and
// "target=level" sets it for a target and every target below it
// ("keelson_core=trace" covers "keelson_core::engine"). The longest matching
// target wins. Levels: trace, debug, info, warn, error, off.
class Filter {
public:
    explicit Filter(std::optional<Level> default_level = Level::Info) : default_(default_level) {}
    // None when any directive is invalid. An empty text is an empty filter that
    // lets nothing through except what its (absent) directives name.
    static std::optional<Filter> parse(std::string_view text);
    bool enabled(Level level, std::string_view target) const;

private:
    std::optional<Level> default_;  // none: off
    std::vector<std::pair<std::string, std::optional<Level>>> targets_;
};

// The name of the environment variable that carries a filter expression.
inline constexpr const char* kFilterEnv = "TALLYHAND_LOG";

// Keeps the pipeline alive; destroying it drains the queue and stops the writer.
class Guard {
public:
    Guard() = default;
    Guard(Guard&& o) noexcept : live_(std::exchange(o.live_, false)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

private:
    friend std::optional<Guard> install(std::unique_ptr<Sink>, Filter, std::size_t);
    explicit Guard(bool live) : live_(live) {}
    bool live_ = false;
};

inline constexpr std::size_t kQueueCapacity = 128000;

// Installs the process-wide pipeline. None when one is installed already (the
// new sink is then discarded).
std::optional<Guard> install(std::unique_ptr<Sink> sink, Filter filter, std::size_t capacity = kQueueCapacity);

// Blocks until every queued line has been handed to the sink (orderly exits).
void flush();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Error, t, m, f); }

// "2026-01-05T09:14:03.250117Z  INFO message name=value\n"
std::string format_line(std::int64_t unix_us, Level level, std::string_view message, Fields fields);
std::string format_line(std::int64_t unix_us, Level level, std::string_view message, const std::vector<Field>& fields);

// How many lines found the queue full since install (for tests and diagnostics).
std::uint64_t dropped_count();

}  // namespace tallyhand::log
