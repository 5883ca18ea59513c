/*
 * Passes the request for a foreground chain on to the terminal module's sampler.
 */
#include "app/asks/terminal_front.hpp"

#include "app/terminal/foreground.hpp"

namespace tallyhand::app {

std::vector<std::uint32_t> TerminalChainFront::sample_foreground_chain(SharedCtx& ctx,
                                                                       std::chrono::milliseconds limit) {
    // Without `app::` the name would find this member and call itself.
    return app::sample_foreground_chain(ctx, limit);
}

}  // namespace tallyhand::app
