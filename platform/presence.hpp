#pragma once
// "Is the user really here?": a system dialog that confirms the person at the
// keyboard (a PIN, a fingerprint, a face) before a reply leaves for another PC.
#include <string_view>

#include "core/common/result.hpp"

namespace tallyhand::platform {

inline constexpr std::string_view kPresenceNotSetUp =
    "Windows Hello isn't set up on this computer (Windows Settings \xE2\x86\x92 Accounts \xE2\x86\x92 Sign-in options; "
    "a PIN is enough). Or turn off the check in Settings \xE2\x86\x92 Advanced.";
inline constexpr std::string_view kPresenceCancelled = "Cancelled.";
inline constexpr std::string_view kPresenceNotConfirmed = "Windows Hello didn't confirm it was you.";

class UserPresence {
public:
    virtual ~UserPresence() = default;
    // Blocks until the user answers. Success, or a sentence for the user.
    virtual Result<void> verify(std::string_view prompt) = 0;
    // False when this computer has no presence facility at all (not merely
    // one the user has not set up): no check can ever succeed, so a reply
    // lock would only lock the user out.
    virtual bool available() const { return true; }
};

UserPresence& user_presence();

}  // namespace tallyhand::platform
