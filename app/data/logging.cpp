#include "app/data/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/data/data_dir.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/fs.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

std::string os_error_text() { return std::strerror(errno); }

}  // namespace

RollingLogWriter::RollingLogWriter(fs::path folder, std::string file_name, std::uint64_t limit,
                                   std::shared_ptr<const disk::DiskInterface> disk)
    : folder_(std::move(folder)), disk_(std::move(disk)), file_name_(std::move(file_name)), limit_(limit) {}

RollingLogWriter::~RollingLogWriter() { close(); }

fs::path RollingLogWriter::folder() const { return disk_ ? disk_->reach(folder_) : folder_; }

fs::path RollingLogWriter::backup(int n) const { return folder() / (file_name_ + "." + std::to_string(n)); }

std::error_code RollingLogWriter::rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

void RollingLogWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> RollingLogWriter::open() {
    const fs::path folder = this->folder();
    if (auto e = disk::make_private_dirs(folder)) return err("cannot create the log folder: " + e.message());
    fs::path path = folder / file_name_;
    // A link planted in place of the log would send our lines (and their
    // appends) into a file of someone's choosing.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return err("cannot open the log file: " + os_error_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return err("cannot read the log file's size: " + os_error_text());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return err("the log file is not a regular file");
    }
    // Another user's file at the name, or one they keep a second name of,
    // would let them read every line.
    if (auto refused = disk::mine(fd)) {
        ::close(fd);
        return err("the log file is not the person's own: " + refused.message());
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Someone rolled or emptied the file meanwhile: a stalled roll is over.
    if (retry_at_ && size_ < limit_) retry_at_.reset();
    return {};
}

bool RollingLogWriter::roll() {
    std::error_code ec;
    fs::path current = folder() / file_name_;
    if (fs::exists(backup(1), ec)) {
        fs::remove(backup(2), ec);
        // When the first backup cannot move, moving the file onto it would
        // destroy it; stop here instead.
        if (rename_file(backup(1), backup(2))) return false;
    }
    if (fs::exists(current, ec) && rename_file(current, backup(1))) return false;
    return true;
}

Result<void> RollingLogWriter::write(std::string_view line) {
    if (line.empty()) return {};
    if (fd_ < 0) {
        if (auto r = open(); !r) return r;
    }
    const bool stalled = retry_at_ && size_ < *retry_at_;
    if (size_ > 0 && size_ + line.size() > limit_ && !stalled) {
        close();
        bool rolled = roll();
        size_ = 0;
        if (auto r = open(); !r) return r;
        if (rolled) {
            retry_at_.reset();
        } else {
            retry_at_ = size_ + kRollRetryBytes;
        }
    }
    if (fd_ < 0) return err("log file not open");
    // Whole or not at all: a full disk that takes part of a line must not
    // leave it torn for the next line to continue.
    if (auto w = disk::append_whole(fd_, line); !w) {
        // Reopen on the next line: the file may have been removed or replaced.
        close();
        return err("cannot write the log file: " + w.error().message());
    }
    size_ += line.size();
    return {};
}

log::Filter choose_log_filter(const char* filter_expr, const char* debug_flag) {
    if (filter_expr && *filter_expr && text::is_valid_utf8(filter_expr)) {
        if (auto f = log::Filter::parse(filter_expr)) return *f;
    }
    bool debug = debug_flag && std::string_view(debug_flag) == "1";
    return log::Filter(debug ? log::Level::Debug : log::Level::Info);
}

struct LogHold::State {
    enum class Mode { waiting, open, nowhere };
    std::mutex mutex;
    Mode mode = Mode::waiting;
    std::vector<std::string> waiting;
    std::unique_ptr<log::Sink> sink;  // the log file's, once `init_logging` gave it
};

namespace {

// The log's sink behind a hold: only the writer thread writes through it, and
// `release` under the same lock, so the waiting lines keep their place.
class HeldSink final : public log::Sink {
public:
    explicit HeldSink(std::shared_ptr<LogHold::State> state) : state_(std::move(state)) {}
    Result<void> write(std::string_view line) override {
        std::lock_guard lock(state_->mutex);
        switch (state_->mode) {
            case LogHold::State::Mode::open:
                return state_->sink->write(line);
            case LogHold::State::Mode::waiting:
                if (state_->waiting.size() < LogHold::kMaxWaiting) state_->waiting.emplace_back(line);
                return {};
            case LogHold::State::Mode::nowhere:
                return {};
        }
        return {};
    }

private:
    std::shared_ptr<LogHold::State> state_;
};

}  // namespace

LogHold::LogHold() : state_(std::make_shared<State>()) {}

void LogHold::release() const {
    std::lock_guard lock(state_->mutex);
    if (state_->mode != State::Mode::waiting) return;
    state_->mode = State::Mode::open;
    if (state_->sink)
        for (const auto& line : state_->waiting) (void)state_->sink->write(line);
    state_->waiting.clear();
}

void LogHold::discard() const {
    std::lock_guard lock(state_->mutex);
    state_->mode = State::Mode::nowhere;
    state_->waiting.clear();
}

std::optional<log::Guard> init_logging(const fs::path& data_dir, const Environment& env, const LogHold* hold,
                                       std::shared_ptr<const disk::DiskInterface> disk) {
    std::unique_ptr<log::Sink> writer =
        std::make_unique<RollingLogWriter>(data_dir / kLogsFolder, kLogFileName, kLogFileLimit, std::move(disk));
    if (hold) {
        {
            std::lock_guard lock(hold->state_->mutex);
            hold->state_->sink = std::move(writer);
        }
        writer = std::make_unique<HeldSink>(hold->state_);
    }
    const auto filter_expr = env.get(log::kFilterEnv);
    const auto debug_flag = env.get("TALLYHAND_DEBUG");
    auto filter =
        choose_log_filter(filter_expr ? filter_expr->c_str() : nullptr, debug_flag ? debug_flag->c_str() : nullptr);
    return log::install(std::move(writer), std::move(filter));
}

std::string debug_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace tallyhand::app
