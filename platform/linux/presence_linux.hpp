#pragma once
// Presence checks on this machine: no verifier exists.
#include "platform/presence.hpp"

namespace tallyhand::platform {

// This machine has no presence verifier: it says so, and a check asked for
// anyway answers that none is set up, without showing anything.
class UnavailableUserPresence final : public UserPresence {
public:
    Result<void> verify(std::string_view prompt) override;
    bool available() const override { return false; }
};

}  // namespace tallyhand::platform
