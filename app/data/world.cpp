#include "app/data/world.hpp"

#include "app/data/settings.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

World::World(Environment environment)
    : env(std::move(environment)),
      temp(std::make_shared<const UserTempDir>(env)),
      data_dir(app::data_dir(env, *temp)),
      settings(std::make_shared<SettingsFile>(data_dir)) {}

World::World(Environment environment, std::filesystem::path data_folder)
    : env(std::move(environment)),
      temp(std::make_shared<const UserTempDir>(env)),
      data_dir(std::move(data_folder)),
      settings(std::make_shared<SettingsFile>(data_dir)) {}

std::shared_ptr<const World> world(const platform::AppHandle& app) {
    if (auto w = app.state<World>()) return w;
    return std::make_shared<const World>(Environment{}, std::filesystem::path());
}

}  // namespace tallyhand::app
