#pragma once
// Presence checks on this machine: no verifier exists.
#include "platform/presence.hpp"

namespace tallyhand::platform {

// This machine has no presence verifier: every check answers that none is set
// up, without showing anything (the user can turn the check off).
class UnavailableUserPresence final : public UserPresence {
public:
    Result<void> verify(std::string_view prompt) override;
};

}  // namespace tallyhand::platform
