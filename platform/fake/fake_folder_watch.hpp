#pragma once
// A folder watcher driven by the test: `emit` runs the handler of the live
// watch of a folder on the calling thread, `fail_with` makes the next watch
// fail and `refuse` every one until it is lifted, and `watching` tells
// whether a watch is still alive.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/folder_watch.hpp"

namespace tallyhand::platform::fake {

class FakeFolderWatcher final : public FolderWatcher {
public:
    Result<std::unique_ptr<FolderWatch>> watch(const std::filesystem::path& folder,
                                               FolderEventHandler handler) override;

    void fail_with(std::string error);
    // Every watch fails with `error` until this is called with none.
    void refuse(std::optional<std::string> error);
    // False when no live watch of `folder` exists.
    bool emit(const std::filesystem::path& folder, const FolderEvent& event);
    bool watching(const std::filesystem::path& folder) const;
    int watches_started() const;

private:
    struct Slot {
        FolderEventHandler handler;
        bool alive = true;
    };
    class Watch;
    mutable std::mutex mu_;
    std::map<std::filesystem::path, std::shared_ptr<Slot>> slots_;
    std::optional<std::string> fail_;
    std::optional<std::string> refused_;
    int started_ = 0;
};

}  // namespace tallyhand::platform::fake
