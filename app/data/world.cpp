/*
 * Gathers the surroundings a run works with. Either constructor takes the environment, derives the
 * temporary folder from it, settles the data folder and the disk, and hands those two to the
 * settings file; `world` then looks the result up through the shell.
 */
#include "app/data/world.hpp"

#include "app/data/settings.hpp"
#include "core/common/disk_interface.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

namespace {

std::shared_ptr<disk::DiskInterface> or_real(std::shared_ptr<disk::DiskInterface> files) {
    if (files) return files;
    return std::make_shared<disk::RealDisk>();
}

}  // namespace

// Members initialise in declaration order, so `env` must stay declared before `temp`, and
// `data_dir` and `disk` before `settings`.
World::World(Environment environment, std::shared_ptr<disk::DiskInterface> files)
    : env(std::move(environment)),
      temp(std::make_shared<const UserTempDir>(env)),
      data_dir(app::data_dir(env, *temp)),
      disk(or_real(std::move(files))),
      settings(std::make_shared<SettingsFile>(disk, data_dir)) {}

World::World(Environment environment, std::filesystem::path data_folder, std::shared_ptr<disk::DiskInterface> files)
    : env(std::move(environment)),
      temp(std::make_shared<const UserTempDir>(env)),
      data_dir(std::move(data_folder)),
      disk(or_real(std::move(files))),
      settings(std::make_shared<SettingsFile>(disk, data_dir)) {}

std::shared_ptr<const World> world(const platform::AppHandle& app) {
    if (auto w = app.state<World>()) return w;
    return std::make_shared<const World>(Environment{}, std::filesystem::path());
}

}  // namespace tallyhand::app
