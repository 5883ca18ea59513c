/*
 * Turns readings of the disk's free space into a full-or-not state and an occasional notice to the
 * person. A look takes its reading first, then compares it with the stored state under the mutex
 * and logs a change. The notice is decided there too, but sent last.
 */
#include "app/data/data_folder_room.hpp"

#include <cerrno>

#include "app/data/log_target.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

bool out_of_room(const std::error_code& ec) {
    // The quota's errno has no name among the standard conditions.
    const bool errno_value = ec.category() == std::generic_category() || ec.category() == std::system_category();
    // EDQUOT is compared as a bare number, so only in categories that carry errno values: in
    // another one the same number could mean something else.
    return ec == std::errc::no_space_on_device || (errno_value && ec.value() == EDQUOT);
}

std::string data_folder_full_sentence(const std::filesystem::path& folder, bool windows) {
    return "The disk that holds Tallyhand's data folder (" + text::echo_value(folder.string()) +
           ") is full. Until there is room on it, Tallyhand cannot learn of new sessions or of what your sessions "
           "do, cannot save the answers you give to prompts and questions (they stay waiting), " +
           std::string(windows ? "may not be able to open its windows, " : "") +
           "and cannot keep its settings or its log. Nothing it has recorded already is lost.";
}

DataFolderRoom::DataFolderRoom(std::shared_ptr<const disk::DiskInterface> disk, std::filesystem::path folder, Tell tell,
                               const MonotonicClock& clock)
    : disk_(std::move(disk)), folder_(std::move(folder)), tell_(std::move(tell)), clock_(clock) {}

void DataFolderRoom::look() {
    auto room = disk_->room(folder_);
    if (!room) return;
    // A disk that does not count its files is judged by bytes alone.
    const bool no_files = room->files && *room->files == 0;
    bool tell = false;
    bool windows = false;
    {
        std::lock_guard lk(mu_);
        windows = windows_;
        // Between the two limits the state stays as it was: 100 KiB free neither sets the flag nor
        // clears it.
        if (!full_ && (room->bytes < kFullBelowBytes || no_files)) {
            full_ = true;
            const std::uint64_t now = clock_.now_ms();
            // A refill within an hour of the last notice still sets the flag and is logged, but
            // not told.
            tell = !told_at_ms_ || now - *told_at_ms_ >= kTellAgainMs;
            if (tell) told_at_ms_ = now;
            log::error(kTarget, "the data folder's disk is full",
                       {{"folder", folder_.string()},
                        {"free_bytes", room->bytes},
                        {"free_files", room->files ? std::to_string(*room->files) : std::string("not counted")}});
        } else if (full_ && room->bytes >= kRoomAgainBytes && !no_files) {
            full_ = false;
            log::info(kTarget, "the data folder's disk has room again",
                      {{"folder", folder_.string()}, {"free_bytes", room->bytes}});
        }
    }
    // Called with the mutex released, since a callback that asks `full()` would otherwise
    // deadlock.
    if (tell && tell_) tell_(data_folder_full_sentence(folder_, windows));
}

bool DataFolderRoom::full() const {
    std::lock_guard lk(mu_);
    return full_;
}

void DataFolderRoom::set_windows_on_its_disk(bool on) {
    std::lock_guard lk(mu_);
    windows_ = on;
}

}  // namespace tallyhand::app
