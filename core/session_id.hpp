#pragma once
// The session-id rule. A session id becomes part of file names, links and the
// saved lists, so an id no Claude Code session can have is kept out at the
// door: the spool reader refuses its event, and every other reader of an id
// applies the same rule. Header-only, so the status-line front (which links
// none of the core) shares it.
#include <string_view>

namespace tallyhand::core {

// A session id that may become a file name: 1 to 64 bytes, each an ASCII
// hexadecimal digit (either case) or "-".
inline bool is_valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

}  // namespace tallyhand::core
