#pragma once
// The code another PC's phone link shows for pairing a PC: "zk1:" and the
// URL-safe base64 (no padding) of a compact JSON object naming its addresses
// (`h`), port (`p`), certificate fingerprint (`f`), one-time code (`c`) and
// name (`n`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhand::app::remote {

struct PairingCode {
    std::vector<std::string> hosts;  // IPv4 and IPv6 address texts, as written
    std::uint16_t port = 0;
    std::string fingerprint;  // 64 lower-case hex digits
    std::string code;
    std::string name;
    bool operator==(const PairingCode&) const = default;
};

inline constexpr std::string_view kNotAPairingCode =
    "That isn't a Tallyhand pairing code. On the PC, click Pair a phone or PC, then Copy code for another PC.";

// None for anything that is not a usable code.
std::optional<PairingCode> parse_pairing_code(std::string_view text);

// True when every character is a hex digit (empty text included).
bool is_hex_digits(std::string_view text);

// Control characters (U+0000-U+001F, U+007F-U+009F) removed, cut to 60 characters.
std::string clean_pc_name(std::string_view name);

}  // namespace tallyhand::app::remote
