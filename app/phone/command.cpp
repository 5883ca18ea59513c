/*
 * Turns a phone command into a single line for the log. The visitor has one overload per command
 * type, and std::visit picks the one for the alternative the variant holds. Ids go through
 * `quoted` and free text through `chars`, so a new field that holds a user's words belongs in
 * `chars`.
 */
#include "app/phone/command.hpp"

#include "core/common/text.hpp"

namespace tallyhand::app::phone {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string chars(const std::string& s) { return std::to_string(text::char_count(s)) + " chars"; }

struct LogText {
    std::string operator()(const ReplyCmd& c) const {
        return "Reply { session_id: " + quoted(c.session_id) + ", text: " + chars(c.text) + " }";
    }
    std::string operator()(const AnswerCmd& c) const {
        return "Answer { ask_id: " + quoted(c.ask_id) + ", answer: " + chars(c.answer) +
               ", option: " + (c.option ? "true" : "false") + " }";
    }
    std::string operator()(const PermissionCmd& c) const {
        return "Permission { perm_id: " + quoted(c.perm_id) + ", allow: " + (c.allow ? "true" : "false") + " }";
    }
    std::string operator()(const OpenCmd& c) const { return "Open { session_id: " + quoted(c.session_id) + " }"; }
    std::string operator()(const WakeCmd& c) const { return "Wake { session_id: " + quoted(c.session_id) + " }"; }
    // The shelf value is shown in full: `Some("later")` when set, `None` when the command takes
    // the session off its shelf.
    std::string operator()(const ShelfCmd& c) const {
        return "Shelf { session_id: " + quoted(c.session_id) +
               ", shelf: " + (c.shelf ? "Some(" + quoted(*c.shelf) + ")" : std::string("None")) + " }";
    }
    std::string operator()(const RenameCmd& c) const {
        return "Rename { session_id: " + quoted(c.session_id) + ", name: " + chars(c.name) + " }";
    }
};

}  // namespace

// An alternative added to PhoneCommand without an overload in LogText stops the build here.
std::string command_log_text(const PhoneCommand& cmd) { return std::visit(LogText{}, cmd); }

}  // namespace tallyhand::app::phone
