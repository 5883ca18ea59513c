#pragma once
#include "platform/folder_watch.hpp"

namespace tallyhand::platform {

// inotify: creations, closes after writing, both names of a move, deletions
// and queue overflows; one reader thread per watch.
class InotifyFolderWatcher final : public FolderWatcher {
public:
    Result<std::unique_ptr<FolderWatch>> watch(const std::filesystem::path& folder,
                                               FolderEventHandler handler) override;
};

}  // namespace tallyhand::platform
