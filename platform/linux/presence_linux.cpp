/*
 * Answers each presence check with the same error, through one shared object made on first use.
 */
#include "platform/linux/presence_linux.hpp"

#include <string>

namespace tallyhand::platform {

Result<void> UnavailableUserPresence::verify(std::string_view) { return err(std::string(kPresenceNotSetUp)); }

UserPresence& user_presence() {
    static UnavailableUserPresence p;
    return p;
}

}  // namespace tallyhand::platform
