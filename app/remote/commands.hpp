#pragma once
// The remote window's commands (and the popup's two): bodies of rows of the
// command table. Each one but `remote_open` answers "Remote mode isn't
// available." until set-up registered the remote link.
#include <string>

#include "app/shared/command_table.hpp"
#include "app/remote/state.hpp"

namespace tallyhand::app::remote {

struct SendArgs {
    std::string json;
    void read(commands::ArgReader& r) { r.required("json", json); }
};
struct ActArgs {
    std::string body, reference;
    void read(commands::ArgReader& r) { r.required("body", body).required("reference", reference); }
};
struct ReplyLockArgs {
    std::string policy, reference;
    void read(commands::ArgReader& r) { r.required("policy", policy).required("reference", reference); }
};
struct PairArgs {
    std::string code;
    void read(commands::ArgReader& r) { r.required("code", code); }
};

// The bodies over a link, as the rows and the tests call them.
void remote_send(RemoteLink& link, const std::string& json_text);
void remote_act(RemoteLink& link, const std::string& body, const std::string& reference);
void remote_set_reply_lock(RemoteLink& link, const std::string& policy, const std::string& reference);
// `start_thread` runs the delayed restart bump (a thread of its own in the program).
void remote_unpair(const std::shared_ptr<RemoteLink>& link);
bool remote_pair(RemoteLink& link, const std::string& code);

Result<commands::Reply> remote_status_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> remote_last_state_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> remote_take_focus_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> remote_send_command(const commands::Caller& c, const SendArgs& a);
Result<commands::Reply> remote_act_command(const commands::Caller& c, const ActArgs& a);
Result<commands::Reply> remote_set_reply_lock_command(const commands::Caller& c, const ReplyLockArgs& a);
Result<commands::Reply> remote_unpair_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> remote_pair_command(const commands::Caller& c, const PairArgs& a);
Result<commands::Reply> remote_open_command(const commands::Caller& c, const commands::NoArgs&);

}  // namespace tallyhand::app::remote
