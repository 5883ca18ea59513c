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

namespace tallyhand::app {

class SettingsFile;

struct World {
    // The data folder follows the environment's rules.
    explicit World(Environment environment);
    // A data folder chosen by the caller (tests, and copies started on a
    // folder named on the command line).
    World(Environment environment, std::filesystem::path data_folder);

    Environment env;
    std::shared_ptr<const UserTempDir> temp;
    std::filesystem::path data_dir;
    // The data folder's settings.json, shared by every writer of it.
    std::shared_ptr<SettingsFile> settings;
};

// The world registered with the shell; an empty one (no variables, no data
// folder) when none is.
std::shared_ptr<const World> world(const platform::AppHandle& app);

}  // namespace tallyhand::app
