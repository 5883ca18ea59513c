#pragma once
// A thread with a stack of a chosen size: deep recursive work (building the
// application configuration) gets room the default stack may not give.
#include <cstddef>
#include <functional>

#include "core/common/result.hpp"

namespace tallyhand::platform {

// Runs `body` on a new thread whose stack is `stack_bytes` large and waits for
// it to end. Fails with the system's reason when the thread cannot be started
// (`body` has not run then). `body` must not let an exception escape.
Result<void> run_on_sized_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace tallyhand::platform
