#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand {

// RFC 3339 date-time (and a few looser forms) to Unix milliseconds; none when
// the text is not accepted or lies before 1970. A zone offset of four bare
// digits is the basic form HHMM ("+0130" is 1 h 30 min). Pure.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);

// "2026-01-05T09:14:03.250117Z" from Unix microseconds (UTC).
std::string format_utc_micros(std::int64_t unix_us);
// "2026-01-05T09:14:03.250Z" from Unix milliseconds (UTC).
std::string format_utc_millis(std::uint64_t unix_ms);

// The same time safe in a file name: "2026-01-05T09-14-03.250Z".
std::string file_stamp(std::uint64_t unix_ms);

}  // namespace tallyhand
