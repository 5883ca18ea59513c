#pragma once
// How an error sentence, and the log line that carries it, repeats what came
// from outside. Header-only, so the small programs that only check a name or
// a path (the status-line front) need nothing of ICU.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/common/utf8.hpp"

namespace tallyhand::text {

// How much of an outside value a sentence or a log line repeats.
inline constexpr std::size_t kEchoLimit = 200;

// An outside value as an error sentence (and its log line) repeats it: whole
// when it has at most `limit` scalar values, else its first `limit` followed by
// "…", so a huge argument never comes back as a huge error. Invalid bytes
// count one each.
inline std::string echo_value(std::string_view s, std::size_t limit = kEchoLimit) {
    char32_t cp;
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size(); ++n) {
        if (n == limit) return std::string(s.substr(0, i)) + "\u2026";
        const std::size_t len = utf8::decode(s, i, cp);
        i += len == 0 ? 1 : len;
    }
    return std::string(s);
}

}  // namespace tallyhand::text

namespace tallyhand::disk {

// The sentence for a failed read of `path`. Something other than a file where
// a file should be (a FIFO, a device, a socket) is named as such, since the
// system's own text ("Invalid argument") says neither what nor where; any
// other failure is the system's text.
inline std::string read_error_text(const std::filesystem::path& path, const std::error_code& ec) {
    const std::string what = "Tallyhand cannot read " + text::echo_value(path.string());
    if (ec == std::errc::invalid_argument) return what + " because it is not a regular file.";
    if (ec == std::errc::is_a_directory) return what + " because it is a folder.";
    return ec.message();
}

}  // namespace tallyhand::disk
