#pragma once
// The application's log output: a size-limited `logs/tallyhand.log` in the
// data folder with two older copies, written only by the log writer thread.
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/common/environment.hpp"
#include "core/common/log.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

inline constexpr std::uint64_t kLogFileLimit = 1048576;
inline constexpr const char* kLogFileName = "tallyhand.log";

// After a roll that could not move the file aside, the writer appends to the
// current file and tries the roll again only once this many more bytes have
// been written, or when it next finds the file already rolled. Retrying on
// every line would shift the backups again and again and lose them.
inline constexpr std::uint64_t kRollRetryBytes = 65536;

// The byte sink behind the log: opens the file at the first line, creating
// the folder chain; rolls "<name>" -> "<name>.1" -> "<name>.2" before a line
// would take the file past the limit. Used by the writer thread only. With a
// disk, the folder is reached through the disk's hold of it (`reach`), so
// the log follows the folder the run holds whatever is put at its name; a
// file at the log's name that is not the person's own is not written into.
class RollingLogWriter : public log::Sink {
public:
    RollingLogWriter(std::filesystem::path folder, std::string file_name, std::uint64_t limit = kLogFileLimit,
                     std::shared_ptr<const disk::DiskInterface> disk = nullptr);
    ~RollingLogWriter() override;
    RollingLogWriter(const RollingLogWriter&) = delete;
    RollingLogWriter& operator=(const RollingLogWriter&) = delete;

    Result<void> write(std::string_view line) override;

    // The file's length when opened plus every byte written since.
    std::uint64_t size() const { return size_; }
    bool is_open() const { return fd_ >= 0; }

protected:
    // The one file operation a roll can fail at; a seam for tests.
    virtual std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    Result<void> open();
    void close();
    // Moves the file and its backups one step down. False when the current
    // file could not be moved aside.
    bool roll();
    std::filesystem::path backup(int n) const;
    // The folder as the system is to reach it now.
    std::filesystem::path folder() const;

    int fd_ = -1;
    std::filesystem::path folder_;
    std::shared_ptr<const disk::DiskInterface> disk_;
    std::string file_name_;
    std::uint64_t size_ = 0;
    std::uint64_t limit_;
    // Set after a failed roll: the size at which the next attempt is allowed.
    std::optional<std::uint64_t> retry_at_;
};

// The log filter: a valid `TALLYHAND_LOG` expression (set, valid UTF-8, not
// empty, every directive valid) wins; else debug when `TALLYHAND_DEBUG` is
// exactly "1", else info. Arguments are the two variables' values (none when
// unset).
log::Filter choose_log_filter(const char* filter_expr, const char* debug_flag);

// Lines a start logs before it knows whether it is the copy that holds the
// data folder wait here, in memory: a later start hands over and ends without
// writing into the running copy's log, or rolling it under that copy's feet.
class LogHold {
public:
    // Lines past this many while waiting are dropped.
    static constexpr std::size_t kMaxWaiting = 10'000;
    LogHold();
    // From now on lines go into the log, those that waited first.
    void release() const;
    // Forgets the lines that waited, and sends every later one nowhere.
    void discard() const;

    struct State;

private:
    friend std::optional<log::Guard> init_logging(const std::filesystem::path&, const Environment&, const LogHold*,
                                                  std::shared_ptr<const disk::DiskInterface>);
    std::shared_ptr<State> state_;
};

// Starts logging into `<data_dir>/logs/tallyhand.log` with the filter chosen
// from the environment. Creates no folder and opens no file until the first
// line, and with a `hold` not before it is released. None when a log
// pipeline was installed before (this one is dropped). Keep the guard for the
// life of the process; dropping it drains the queue. With a `disk`, the logs
// folder is reached as the disk holds it (`RollingLogWriter`).
std::optional<log::Guard> init_logging(const std::filesystem::path& data_dir, const Environment& env,
                                       const LogHold* hold = nullptr,
                                       std::shared_ptr<const disk::DiskInterface> disk = nullptr);

// A text in its debug form for log fields: in double quotes, with backslashes,
// quotes and control characters escaped ("C:\\Users\\a").
std::string debug_text(std::string_view s);

}  // namespace tallyhand::app
