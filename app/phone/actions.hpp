#pragma once
// Signed actions ("act") of a paired device: checked in a fixed order
// (capability, signature, sequence, body), turned into a `PhoneCommand` and
// handed to the host; talk mode and key changes stay inside the link.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/phone/command.hpp"
#include "app/phone/gates.hpp"
#include "core/common/json_fwd.hpp"

namespace tallyhand::app::phone {

struct PhoneShared;

inline constexpr std::size_t kReplyMaxChars = 20'000;
inline constexpr std::size_t kRenameMaxChars = 120;
inline constexpr std::size_t kKeyMaxBytes = 512;

inline constexpr std::string_view kActionsOff = "Replying from phones is turned off on the PC.";
inline constexpr std::string_view kPairAgain = "Pair this phone again to reply from it.";
inline constexpr std::string_view kTalkEnded = "Talk mode ended: tap the mic to start it again.";
inline constexpr std::string_view kTalkOwnConversation = "Talk mode only replies in its own conversation.";
inline constexpr std::string_view kNotUnderstood = "The PC didn't understand that.";
inline constexpr std::string_view kNewKeyRefused = "The PC couldn't take the new key.";
inline constexpr std::string_view kNothingToSend = "Nothing to send.";
inline constexpr std::string_view kPcError = "The PC hit an error.";

// An id of an action body: 1 to 128 bytes of A-Z, a-z, 0-9, ".", "_", "-".
bool is_act_id(std::string_view id);
std::optional<std::string> act_id_field(const json::Value& body, const char* key);

// Spaces for line breaks and tabs (runs collapse to one), control and
// bidirectional formatting characters dropped, at most `limit` characters,
// trimmed; none when nothing is left.
std::optional<std::string> clean_phone_text(std::string_view text, std::size_t limit);

struct NotRekey {};
struct RekeyRefused {};
using RekeyParse = std::variant<NotRekey, RekeyRefused, std::string>;
RekeyParse parse_rekey(std::string_view body);

enum class BodyError { empty, too_long, bad_action };
// The general action body (every verb but "talk" and "rekey").
std::variant<PhoneCommand, BodyError> parse_action_body(std::string_view body);
std::string body_error_text(BodyError e);

// {"t":"acted","seq",..,"ok":true} or with "ok":false and "error".
std::string acted_message(std::uint64_t seq, const std::optional<std::string>& error);

struct ActOutcome {
    std::string reply;  // "acted", or the refusal {"t":"error","code":..}
    bool end = false;   // refused: the session ends after the reply
};

// One "act" message of a connection. `last_seq` is the connection's highest
// accepted sequence number and grows here.
ActOutcome handle_act(PhoneShared& shared, const json::Value& msg, const std::string& device_id,
                      const std::string& nonce, const IpAddress& ip, std::uint64_t& last_seq);

}  // namespace tallyhand::app::phone
