/*
 * Logs toast calls and keeps their click callbacks for later. Every show call, failed or not,
 * appends one entry to the call log and one to the callback list under a single lock, so an index
 * names the same toast in both. Activation depends on that pairing.
 */
#include "platform/fake/fake_toast.hpp"

namespace tallyhand::platform::fake {

std::vector<FakeToasts::Call> FakeToasts::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

bool FakeToasts::activate(std::size_t index, std::string arguments) {
    ToastActivation cb;
    {
        std::lock_guard lk(mu_);
        if (index >= calls_.size() || !calls_[index].shown) return false;
        // Copied out so that it can run after the lock is released; a callback that calls back
        // into this object would otherwise deadlock.
        cb = callbacks_[index];
    }
    if (!cb) return false;
    cb(std::move(arguments));  // outside the lock, as a platform thread would
    return true;
}

Result<void> FakeToasts::show_document(std::string_view app_id, std::string_view document_xml) {
    std::lock_guard lk(mu_);
    Call c{Route::document, std::string(app_id), std::string(document_xml), {}, {}, false, !document_error};
    calls_.push_back(std::move(c));
    // An empty placeholder keeps the two lists the same length.
    callbacks_.emplace_back();
    if (document_error) return err(*document_error);
    return {};
}

Result<void> FakeToasts::show_builder(std::string_view app_id, const BuilderToast& toast, ToastActivation on_activate) {
    std::lock_guard lk(mu_);
    // Must be built before `on_activate` is moved from below, or `clickable` could read false. It
    // records that a callback was given, even when the route fails.
    Call c{Route::builder, std::string(app_id), {}, toast, {}, static_cast<bool>(on_activate), !builder_error};
    calls_.push_back(std::move(c));
    callbacks_.push_back(builder_error ? ToastActivation{} : std::move(on_activate));
    if (builder_error) return err(*builder_error);
    return {};
}

Result<void> FakeToasts::show_shell(const ShellToast& toast) {
    std::lock_guard lk(mu_);
    Call c{Route::shell, {}, {}, {}, toast, false, !shell_error};
    calls_.push_back(std::move(c));
    callbacks_.emplace_back();
    if (shell_error) return err(*shell_error);
    return {};
}

void FakeToasts::withdraw(std::string_view tag) {
    std::lock_guard lk(mu_);
    withdrawn_.emplace_back(tag);
}

std::vector<std::string> FakeToasts::withdrawn() const {
    std::lock_guard lk(mu_);
    return withdrawn_;
}

void FakeToasts::withdraw_all() {
    std::lock_guard lk(mu_);
    ++withdrawn_all_;
}

int FakeToasts::withdrawn_all() const {
    std::lock_guard lk(mu_);
    return withdrawn_all_;
}

}  // namespace tallyhand::platform::fake
