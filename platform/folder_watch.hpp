#pragma once
// The directory-change watcher: changes inside one folder (not its
// subfolders) reported as events with a kind and the paths they touch.
// Callers that need every change anyway keep a periodic sweep of their own:
// an overflow of the facility's queue, or an error, is reported as an event
// so the caller can sweep at once instead of waiting for its next round.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

enum class FolderEventKind : unsigned char {
    create,  // a new entry
    modify,  // a file written and closed
    rename,  // one name of a move (the old one no longer exists)
    remove,
    access,
    other,
    overflow,  // the facility dropped events: anything may have changed
    error,     // the watch is broken (for example the folder was removed)
};

struct FolderEvent {
    FolderEventKind kind = FolderEventKind::other;
    std::vector<std::filesystem::path> paths;
    bool folder = false;  // the entries are folders
    std::string error;    // for `error`
};

using FolderEventHandler = std::function<void(const FolderEvent&)>;

// A running watch. Destroying it stops the watch; the handler has run for the
// last time, and is destroyed, before the destructor returns (destroyed from
// inside the watcher's handlers, it waits for nothing: see the watcher).
class FolderWatch {
public:
    virtual ~FolderWatch() = default;
};

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
    // Watches `folder`, which must exist and be a folder. The handler runs on
    // the watcher's own thread (one for all its watches), once per event, in
    // order.
    virtual Result<std::unique_ptr<FolderWatch>> watch(const std::filesystem::path& folder,
                                                       FolderEventHandler handler) = 0;
    // The same, with the watch made at `through`, another path that leads to
    // the same folder (the program's descriptor of a folder it holds), while
    // the events still name `folder`'s paths. A watcher that cannot tell the
    // two apart watches `folder`.
    virtual Result<std::unique_ptr<FolderWatch>> watch_through(const std::filesystem::path& folder,
                                                               const std::filesystem::path& through,
                                                               FolderEventHandler handler) {
        (void)through;
        return watch(folder, std::move(handler));
    }
    // Watches one file (a terminal the person types into) until it is first
    // read: the handler hears that read (`access`), and the end of the watch
    // (`error`) that follows it or the file's going; lost events
    // (`overflow`) too. After the read the watch is spent: a new one is
    // asked for to hear the next. Spent at once, a watch costs nothing
    // however often the file is read. A watcher that cannot watch files
    // refuses.
    virtual Result<std::unique_ptr<FolderWatch>> watch_first_read(const std::filesystem::path& file,
                                                                  FolderEventHandler handler) {
        (void)file;
        (void)handler;
        return err(std::string("this watcher cannot watch files"));
    }
};

// This machine's watcher.
FolderWatcher& system_folder_watcher();

}  // namespace tallyhand::platform
