#pragma once
// What the program learnt of its surroundings at the entry: the environment
// read once, the user's temporary folder and the data folder chosen from
// them, with that folder's settings file. The entry builds it and registers it with the shell; code below the
// entry reads these instead of the process, and tests register their own.
#include <filesystem>
#include <memory>

#include "app/data/data_dir.hpp"
#include "core/common/environment.hpp"

namespace tallyhand::platform {
class AppHandle;
}

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

class SettingsFile;

struct World {
    // The data folder follows the environment's rules. Without a disk, the
    // world's files are this machine's.
    explicit World(Environment environment, std::shared_ptr<disk::DiskInterface> files = nullptr);
    // A data folder chosen by the caller (tests, and copies started on a
    // folder named on the command line).
    World(Environment environment, std::filesystem::path data_folder,
          std::shared_ptr<disk::DiskInterface> files = nullptr);

    Environment env;
    std::shared_ptr<const UserTempDir> temp;
    std::filesystem::path data_dir;
    // Where every file below the entry is read (`SharedCtx::disk` is this one).
    std::shared_ptr<disk::DiskInterface> disk;
    // The data folder as the start checked it, held for the run (none before
    // the start has checked it, and in tests that do not).
    std::shared_ptr<const HeldDataFolder> held;
    // The data folder's settings.json, shared by every writer of it.
    std::shared_ptr<SettingsFile> settings;
};

// The world registered with the shell; an empty one (no variables, no data
// folder) when none is.
std::shared_ptr<const World> world(const platform::AppHandle& app);

}  // namespace tallyhand::app
