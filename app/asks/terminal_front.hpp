#pragma once
// The terminal in front as the permission and ask roads ask for it: a fresh
// foreground chain from this machine's terminal services, stopped at the
// caller's limit. The roads run it on the shell's blocking pool.
#include "app/asks/prompts.hpp"

namespace tallyhand::app {

class TerminalChainFront final : public TerminalFront {
public:
    std::vector<std::uint32_t> sample_foreground_chain(SharedCtx& ctx, std::chrono::milliseconds limit) override;
};

}  // namespace tallyhand::app
