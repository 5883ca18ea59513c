#pragma once
// Whether the disk that holds the data folder has room left.
//
// On a full disk the hook scripts cannot hand over what sessions do (a new
// session gets no row), the answers and decisions the person gives cannot be
// saved for the agents and hooks that wait on them, and the settings and the
// log are not kept; what was saved before stays, and everything works again
// once there is room. So the person is told, once each time the disk fills:
// the maintenance tick looks at the room left (the disk fills while nothing of
// ours writes), and so does an answer that could not be saved.
//
// Full is under `kFullBelowBytes` bytes or no file left to make; room again
// from `kRoomAgainBytes`, so a disk that hovers at the edge is not told
// again and again, and never twice within `kTellAgainMs`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"

namespace tallyhand::app {

inline constexpr std::uint64_t kFullBelowBytes = 64 * 1024;
inline constexpr std::uint64_t kRoomAgainBytes = 256 * 1024;
inline constexpr std::uint64_t kTellAgainMs = 3'600'000;

// Whether a write failed for want of room (the disk, or the person's quota on it).
bool out_of_room(const std::error_code& ec);

// What the person is told when the disk fills; `windows`: the pages through
// which the program opens its windows are kept on that disk too.
std::string data_folder_full_sentence(const std::filesystem::path& folder, bool windows = false);

class DataFolderRoom {
public:
    using Tell = std::function<void(const std::string& sentence)>;
    DataFolderRoom(std::shared_ptr<const disk::DiskInterface> disk, std::filesystem::path folder, Tell tell,
                   const MonotonicClock& clock = SteadyClock::instance());

    // Looks at the room left, and tells the person when the disk has just
    // filled. A disk that cannot tell its room leaves everything as it was.
    void look();
    // Whether the last look found the disk full.
    bool full() const;
    // Whether a window whose opening page is not written yet needs room on
    // this disk to open: the sentence then says so.
    void set_windows_on_its_disk(bool on);

private:
    std::shared_ptr<const disk::DiskInterface> disk_;
    std::filesystem::path folder_;
    Tell tell_;
    const MonotonicClock& clock_;
    mutable std::mutex mu_;
    bool full_ = false;
    bool windows_ = false;
    std::optional<std::uint64_t> told_at_ms_;
};

}  // namespace tallyhand::app
