#pragma once
// One running copy per user and data folder. The first start claims the
// instance; a later start hands its argument vector (and working folder) to the
// first one and then ends with exit code 0.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/environment.hpp"
#include "core/common/result.hpp"

namespace tallyhand::platform {

struct Handover {
    std::vector<std::string> args;  // the second start's whole argument list, program first
    std::string cwd;
    bool operator==(const Handover&) const = default;
};
using HandoverCallback = std::function<void(Handover)>;
// What the primary tells each later start after taking its hand-over (the
// address it can be reached at); empty says nothing.
using HandoverAnswer = std::function<std::string()>;
// Runs once, on the claiming thread, as soon as a start holds the claim and
// before it tells later starts where it takes their hand-overs: what only the
// copy that holds the folder may do to it goes here.
using ClaimedCallback = std::function<void()>;

// unreachable: another copy holds the claim but did not take the hand-over
// in time; this start must not run as a second copy on the same folder.
enum class InstanceRole { primary, handed_over, unreachable };

// Why a later start could not hand over: the running copy did not answer (it
// may still be starting), or the hand-over socket it names is another user's.
enum class Unreached { no_answer, other_user };

// The claim's two files in the data folder, named by the caller (who names
// every entry of that folder): the running lock, which the copy that runs on
// the folder holds exclusively for its whole run, whatever environment either
// start had (the hook scripts test it too, with a shared lock that is never
// waited for); and the record of where that copy takes hand-overs.
struct InstanceFiles {
    std::string lock;
    std::string record;
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Primary: `on_claimed` ran, and from now on `on_handover` runs (on a
    // thread of the facility's choosing) for every later start, which is told
    // what `answer` gives. Handed over: `mine` reached the primary, whose
    // answer is `answer()`.
    virtual Result<InstanceRole> claim(const Handover& mine, HandoverCallback on_handover, HandoverAnswer answer = {},
                                       ClaimedCallback on_claimed = {}) = 0;
    // Handed over: what the primary answered (empty when it said nothing).
    virtual std::string answer() const = 0;
    // Unreachable: where the running copy's hand-over was looked for, and why
    // it was not taken there.
    virtual std::filesystem::path looked_in() const { return {}; }
    virtual Unreached unreached() const { return Unreached::no_answer; }
    // For `other_user`: who holds the socket, as the system names them
    // ("nobody (uid 65534)", or "uid 65534" for an id it names no account by).
    virtual std::string unreached_holder() const { return {}; }
};

// This machine's single instance for an application id and data folder, its
// hand-over served in `runtime_dir` (a folder only this user may enter). The
// claim fails, with a sentence naming what it could not use, only when it
// cannot tell whether another copy runs on the folder.
std::unique_ptr<SingleInstance> make_single_instance(std::string app_id, std::filesystem::path data_dir,
                                                     std::filesystem::path runtime_dir, InstanceFiles files);

// The user's runtime folder from the environment (`XDG_RUNTIME_DIR`) when it
// is a private folder of this user; none otherwise.
std::optional<std::filesystem::path> private_runtime_dir(const Environment& env);

}  // namespace tallyhand::platform
