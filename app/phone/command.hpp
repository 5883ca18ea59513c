#pragma once
// One action of a paired phone or PC that the application carries out. Built
// by the signed-action path from a checked action body; talk mode and key
// changes stay inside the link and never become a command.
#include <optional>
#include <string>
#include <variant>

namespace tallyhand::app::phone {

struct ReplyCmd {
    std::string session_id;
    std::string text;
    bool operator==(const ReplyCmd&) const = default;
};
struct AnswerCmd {
    std::string ask_id;
    std::string answer;
    bool option = false;
    bool operator==(const AnswerCmd&) const = default;
};
struct PermissionCmd {
    std::string perm_id;
    bool allow = false;
    bool operator==(const PermissionCmd&) const = default;
};
struct OpenCmd {
    std::string session_id;
    bool operator==(const OpenCmd&) const = default;
};
struct WakeCmd {
    std::string session_id;
    bool operator==(const WakeCmd&) const = default;
};
struct ShelfCmd {
    std::string session_id;
    std::optional<std::string> shelf;  // "pinned" or "later"; none takes it off
    bool operator==(const ShelfCmd&) const = default;
};
struct RenameCmd {
    std::string session_id;
    std::string name;
    bool operator==(const RenameCmd&) const = default;
};

using PhoneCommand = std::variant<ReplyCmd, AnswerCmd, PermissionCmd, OpenCmd, WakeCmd, ShelfCmd, RenameCmd>;

// The command as the action log line shows it: the variant, its ids and
// flags, and only the length of a reply, answer or name, since those are the
// user's words (`Reply { session_id: "s1", text: 12 chars }`).
std::string command_log_text(const PhoneCommand& cmd);

}  // namespace tallyhand::app::phone
