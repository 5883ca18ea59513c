#pragma once
// One running copy per data folder on this machine: the folder's running
// lock and a Unix socket.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.hpp"

namespace tallyhand::platform {

// The data folder's running lock decides who is the primary, whatever
// runtime folder either start has: a crashed primary never leaves a stale
// claim, and a start from another environment (a cron job, an ssh login)
// never runs a second copy on the folder. The primary serves hand-overs on a
// Unix socket in its private runtime folder, named by the application id and
// the data folder (so an isolated test instance never hands over to the
// user's real one), and writes that socket's path into the data folder
// (`InstanceFiles::record`), where a later start finds it. Connections from
// another user id are refused before a byte is read, and a later start hands
// over only to a socket of its own user.
class UnixSocketInstance final : public SingleInstance {
public:
    UnixSocketInstance(std::string app_id, std::filesystem::path data_dir, std::filesystem::path runtime_dir,
                       InstanceFiles files);
    ~UnixSocketInstance() override;
    Result<InstanceRole> claim(const Handover& mine, HandoverCallback on_handover, HandoverAnswer answer = {},
                               ClaimedCallback on_claimed = {}) override;
    std::string answer() const override { return answer_; }
    std::filesystem::path looked_in() const override { return looked_in_; }
    Unreached unreached() const override { return unreached_; }
    std::string unreached_holder() const override { return holder_; }
    std::filesystem::path socket_path() const;

private:
    struct Server;
    Result<InstanceRole> become_primary(int lock_fd, HandoverCallback on_handover, HandoverAnswer answer,
                                        const ClaimedCallback& on_claimed);
    Result<void> listen(Server& server, HandoverCallback on_handover, HandoverAnswer answer);
    enum class HandOver { taken, other_user, failed };
    HandOver hand_over_at(const std::filesystem::path& socket, const Handover& mine);
    std::string app_id_;
    std::filesystem::path data_dir_;
    std::filesystem::path runtime_dir_;
    InstanceFiles files_;
    std::unique_ptr<Server> server_;
    std::string answer_;
    std::filesystem::path looked_in_;
    Unreached unreached_ = Unreached::no_answer;
    std::string holder_;
};

// The socket path recorded in the file `record`, when it is a regular file of
// this user with one link, holding one absolute path and a line break.
std::optional<std::filesystem::path> recorded_socket(const std::filesystem::path& record);

// The wire form, exposed for tests: one hand-over over a connected socket.
Result<void> send_handover(int fd, const Handover& h);
// Refuses a peer whose user id is not `expected_uid`, before reading anything,
// and one that has not sent the whole hand-over within `deadline_ms`.
Result<Handover> receive_handover(int fd, uid_t expected_uid, int deadline_ms = 2000);
// The primary's reply to a hand-over it took: the acknowledgement and its
// answer text (cut to kMaxAnswerBytes).
inline constexpr std::size_t kMaxAnswerBytes = 4096;
Result<void> send_handover_reply(int fd, std::string_view answer);
// The answer after an acknowledgement; empty when the primary sent none.
std::string receive_handover_answer(int fd, int deadline_ms = 2000);

}  // namespace tallyhand::platform
