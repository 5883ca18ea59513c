/*
 * Serves folder watches whose events come from direct calls. A successful start makes a slot
 * shared by the watcher's map and the returned watch; emitting finds it by folder and runs its
 * handler. Destroying a watch locks the watcher's mutex, so the watcher must outlive its watches.
 */
#include "platform/fake/fake_folder_watch.hpp"

namespace tallyhand::platform::fake {

class FakeFolderWatcher::Watch final : public FolderWatch {
public:
    Watch(FakeFolderWatcher& owner, std::shared_ptr<Slot> slot) : owner_(owner), slot_(std::move(slot)) {}
    ~Watch() override {
        // Declared outside the locked block so that what the handler captured is destroyed after
        // the mutex is released.
        FolderEventHandler dropped;
        {
            std::lock_guard lk(owner_.mu_);
            slot_->alive = false;
            dropped = std::move(slot_->handler);
        }
    }

private:
    FakeFolderWatcher& owner_;
    std::shared_ptr<Slot> slot_;
};

Result<std::unique_ptr<FolderWatch>> FakeFolderWatcher::watch(const std::filesystem::path& folder,
                                                              FolderEventHandler handler) {
    std::lock_guard lk(mu_);
    if (fail_) {
        // Used up by one start, ahead of the standing refusal, which stays in place.
        auto e = std::move(*fail_);
        fail_.reset();
        return err(e);
    }
    if (refused_) return err(*refused_);
    auto slot = std::make_shared<Slot>();
    slot->handler = std::move(handler);
    // A second watch of the same folder takes over the entry; dropping the earlier one then marks
    // only its own slot dead.
    slots_[folder] = slot;
    ++started_;
    return std::unique_ptr<FolderWatch>(std::make_unique<Watch>(*this, slot));
}

void FakeFolderWatcher::refuse(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    refused_ = std::move(error);
}

void FakeFolderWatcher::fail_with(std::string error) {
    std::lock_guard lk(mu_);
    fail_ = std::move(error);
}

bool FakeFolderWatcher::emit(const std::filesystem::path& folder, const FolderEvent& event) {
    // The handler runs under the lock, as a real watch runs it on one thread:
    // a watch dropped meanwhile waits until the event is through.
    std::lock_guard lk(mu_);
    auto it = slots_.find(folder);
    // Dropped watches leave their slot in the map, so finding an entry is not enough.
    if (it == slots_.end() || !it->second->alive) return false;
    it->second->handler(event);
    return true;
}

bool FakeFolderWatcher::watching(const std::filesystem::path& folder) const {
    std::lock_guard lk(mu_);
    auto it = slots_.find(folder);
    return it != slots_.end() && it->second->alive;
}

int FakeFolderWatcher::watches_started() const {
    std::lock_guard lk(mu_);
    return started_;
}

}  // namespace tallyhand::platform::fake
