#pragma once
#include <memory>

#include "platform/folder_watch.hpp"

namespace tallyhand::platform {

// inotify: creations, closes after writing, both names of a move, deletions
// and queue overflows; and a file's first read (the terminal watches of the
// tmux host).
//
// One inotify instance and one reader thread ("tallyhand-folder-watch") serve
// every watch of a watcher, however many folders it watches: Linux gives each
// user about 128 instances, shared by every program the person runs, while a
// watch on an instance costs next to nothing. The instance and the thread are
// made at the first watch; an instance that could not be made is asked for
// again at the next one.
//
// Handlers run on the reader thread one at a time, so a slow one holds up
// every folder. Destroying a watch from another thread waits while its own
// handler runs; from inside a handler it does not wait (the handler of the
// watch being destroyed then goes when that call returns). A lost-events
// report of the instance reaches every watch: any folder may have missed
// something.
class InotifyFolderWatcher final : public FolderWatcher {
public:
    InotifyFolderWatcher();
    // Stops the reader thread. Watches still held report nothing more and may
    // be destroyed later. Never called from one of its handlers.
    ~InotifyFolderWatcher() override;
    InotifyFolderWatcher(const InotifyFolderWatcher&) = delete;
    InotifyFolderWatcher& operator=(const InotifyFolderWatcher&) = delete;

    Result<std::unique_ptr<FolderWatch>> watch(const std::filesystem::path& folder,
                                               FolderEventHandler handler) override;
    Result<std::unique_ptr<FolderWatch>> watch_through(const std::filesystem::path& folder,
                                                       const std::filesystem::path& through,
                                                       FolderEventHandler handler) override;
    Result<std::unique_ptr<FolderWatch>> watch_first_read(const std::filesystem::path& file,
                                                          FolderEventHandler handler) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tallyhand::platform
