#pragma once
// The desktop-session watch, body of "tallyhand-desktop": every 15 s it reads
// the tail of each live session's transcript (and once, each visible closed
// session's) for the last `"entrypoint":"…"` member, and records in
// `desktop_ids` whether the session was started from Claude's desktop app.
// A transcript whose size and modification time did not change since the
// last look is not read again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kDesktopThreadName = "tallyhand-desktop";
inline constexpr std::uint64_t kEntrypointTailBytes = 262'144;
inline constexpr std::uint64_t kDesktopPeriodMs = 15'000;
inline constexpr const char* kDesktopEntrypoint = "claude-desktop";

// The value of the last `"entrypoint":"` member in the file's last 256 KiB, up
// to the next double quote (not unescaped); none when unreadable or absent.
std::optional<std::string> transcript_entrypoint(const disk::DiskInterface& disk, const std::filesystem::path& path);

struct DesktopWatchServices {
    std::optional<std::filesystem::path> claude_dir;
    std::function<void()> push_ui_state;
    std::function<void(std::chrono::milliseconds)> sleep;
};

class DesktopWatch {
public:
    DesktopWatch(std::shared_ptr<SharedCtx> ctx, DesktopWatchServices services);
    void pass();
    [[noreturn]] void run();
    // Tail reads done so far (for the benchmark and tests).
    std::uint64_t tail_reads() const { return tail_reads_; }

private:
    bool is_desktop(const std::filesystem::path& path);
    // The project folders by name and time (none when they cannot be listed).
    using Projects = std::optional<std::vector<std::pair<std::string, std::int64_t>>>;
    Projects list_projects() const;

    struct Seen {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        bool desktop = false;
    };
    std::shared_ptr<SharedCtx> ctx_;
    DesktopWatchServices s_;
    std::map<std::string, Seen> seen_;  // by path
    // Sessions whose transcript was not found, with the project folders as
    // they stood then: it is looked for again once they change.
    std::map<std::string, Projects> missing_;
    std::uint64_t tail_reads_ = 0;
};

}  // namespace tallyhand::app
