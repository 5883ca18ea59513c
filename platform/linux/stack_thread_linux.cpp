/*
 * Runs a callable to its end on a new thread with the stack size the caller asks for, and returns
 * an error if the thread could not be set up.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

namespace tallyhand::platform {
namespace {

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

std::string reason(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

Result<void> run_on_sized_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return err(reason(rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return err(reason(rc));
    }
    // Still owned here until pthread_create succeeds, so a failed start frees the body unrun.
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, trampoline, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return err(reason(rc));
    owned.release();  // the thread owns it now
    // Blocks until the body has returned, so it may refer to the caller's locals.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace tallyhand::platform
