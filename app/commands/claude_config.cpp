/*
 * Brings what Claude Code and the desktop keep about this program in line with its settings: the
 * entry that starts the relay for agent questions, the skill, the status line, the permission
 * hooks and the autostart entry. `claude_config_env` gathers paths and services into one
 * environment, and `apply_setting_side_effects` picks the sync step for a changed key. Claude
 * Code's user configuration is only read here; changes to it go through `claude` runs, queued as
 * jobs that run one after another off the caller's thread. Each job leaves its outcome in the
 * shared registration status and then pushes the UI state. The settings file, by contrast, is
 * edited directly through the `core` functions.
 */
#include "app/commands/claude_config.hpp"

#include <cstdio>
#include <system_error>

#include "app/history/closed_sessions.hpp"
#include "app/data/data_dir.hpp"
#include "app/desktop/registrations.hpp"
#include "app/data/world.hpp"
#include "app/engine/engine_toasts.hpp"
#include "app/data/mcp_config.hpp"
#include "app/mcp/relay.hpp"
#include "app/phone/link.hpp"
#include "app/data/claude_settings.hpp"
#include "app/data/settings.hpp"
#include "app/desktop/registrations.hpp"
#include "app/data/log_target.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/settings_view.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/environment.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "core/hooks_config.hpp"
#include "core/registry.hpp"
#include "platform/autostart.hpp"
#include "platform/launch.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {
constexpr const char* kSkillFile = "SKILL.md";
// A skill file is a page of instructions; anything larger is not ours.
constexpr std::uint64_t kSkillMaxBytes = 256 * 1024;
// In the data folder: the skills folder of Claude Code's that this program
// made for its skill, which goes again with the skill while it holds nothing.
constexpr const char* kMadeSkillsMark = own_name("claude-skills-made");
// Claude Code's user configuration grows with the projects it remembers; one
// larger than this is not read, and the entry is registered again instead.
constexpr std::uint64_t kClaudeUserConfigMax = 64ull << 20;

// The launcher is process-wide; the environment shares it without owning it.
std::shared_ptr<platform::Launcher> process_launcher() {
    return std::shared_ptr<platform::Launcher>(&platform::launcher(), [](platform::Launcher*) {});
}

// The error code overload turns a folder that cannot be looked into into a plain false, so
// `find_skill_source` goes on to its next candidate instead of throwing.
bool holds_skill(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / kSkillFile, ec);
}

std::optional<fs::path> skill_dir(const ClaudeConfigEnv& env) {
    if (!env.claude_dir) return std::nullopt;
    return *env.claude_dir / "skills" / "tallyhand";
}

// Copies the bundled skill file over whatever copy is there, so a newer bundled text replaces an
// older one. Without a source or a Claude Code folder it does nothing, and a failure is only
// logged: agent questions work through the registered entry, not through this file.
void install_skill(const ClaudeConfigEnv& env) {
    auto source = find_skill_source(env);
    auto target = skill_dir(env);
    if (!source || !target) return;
    // Asks for one byte more than the limit, so a file that is too large shows itself by its size:
    // 262,144 bytes are copied, 262,145 are refused rather than installed cut short.
    auto bytes = env.disk->read(*source / kSkillFile, kSkillMaxBytes + 1);
    if (!bytes || bytes->size() > kSkillMaxBytes) {
        log::warn(kTarget, "failed to copy bundled skill");
        return;
    }
    const fs::path skills = target->parent_path();
    std::error_code ec;
    // Has to be asked before the folders are made, since afterwards the skills folder is there in
    // either case. `symlink_status` does not follow a link, so even a dangling link of the
    // person's counts as present and is not noted as made here.
    const bool had_skills = fs::exists(fs::symlink_status(skills, ec));
    // A true value means failure here, unlike the results of the reads and writes around it.
    if (auto made = disk::make_private_dirs(*target)) {
        log::warn(kTarget, "failed to copy bundled skill");
        return;
    }
    // The mark's content is the folder's path, which `remove_made_skills_folder` compares before
    // it removes anything. If the mark cannot be written, the skill is installed all the same;
    // only the later clean-up depends on it.
    if (!had_skills) {
        if (auto marked = disk::write_atomic(env.data_dir / kMadeSkillsMark, skills.string()); !marked)
            log::warn(kTarget, "failed to note the skills folder made for the skill",
                      {{"error", marked.error().message()}});
    }
    if (auto wrote = disk::write_atomic(*target / kSkillFile, *bytes); !wrote)
        log::warn(kTarget, "failed to copy bundled skill");
}

// The skills folder goes when this program made it (for this Claude Code
// folder) and nothing else has come to live in it; a person's own folder, or
// one that holds other skills now, stays.
void remove_made_skills_folder(const ClaudeConfigEnv& env, const fs::path& skills) {
    disk::DiskInterface& disk = *env.disk;
    const fs::path mark = env.data_dir / kMadeSkillsMark;
    auto noted = disk.read_own(mark, 64 * 1024);
    // The whole path has to match. After a switch to another Claude Code folder the mark still
    // names the earlier one, and the folder in use now is left alone.
    if (!noted || *noted != skills.string()) return;
    std::error_code ec;
    const auto status = fs::symlink_status(skills, ec);
    // A link to a directory is not a directory to `symlink_status`, so it ends in the branch below
    // and stays. A folder that is already gone takes neither branch, and only the mark is removed.
    // The mark goes last, so after a failed removal it is still there for the next try.
    if (fs::is_directory(status)) {
        if (!fs::is_empty(skills, ec) || ec) return;
        // `remove` takes a directory only while it is empty, so a skill put there after the check
        // above makes this fail instead of being deleted.
        if (!fs::remove(skills, ec) || ec) {
            log::warn(kTarget, "failed to remove the emptied skills folder", {{"error", ec.message()}});
            return;
        }
    } else if (fs::exists(status)) {
        return;  // something else stands there now
    }
    (void)disk.remove(mark);
}

void remove_skill(const ClaudeConfigEnv& env) {
    auto target = skill_dir(env);
    if (!target) return;
    std::error_code ec;
    // A link in the skill's place is removed as a link, never followed.
    if (!fs::exists(fs::symlink_status(*target, ec))) return;
    fs::remove_all(*target, ec);
    if (ec) log::warn(kTarget, "failed to remove bundled skill on disable", {{"error", ec.message()}});
    // Runs after a failed removal too: if the skill's folder is still there, the skills folder is
    // not empty and stays.
    remove_made_skills_folder(env, target->parent_path());
}

// Why a `claude` run failed, as the end of a sentence.
std::string failure_reason(const Result<platform::RunOutput>& ran, std::chrono::milliseconds limit) {
    if (!ran) return "the claude program could not be started";
    // Whole seconds, rounded down: a limit of 30,000 ms reads as 30, one of 2,500 ms as 2.
    if (ran->timed_out) return "claude did not finish within " + std::to_string(limit.count() / 1000) + " seconds";
    if (ran->exit_code) return "claude ended with exit code " + std::to_string(*ran->exit_code);
    if (ran->signal) return "claude was ended by signal " + std::to_string(*ran->signal);
    return "claude did not say it succeeded";
}

// What the person reads when registering failed. Without a `claude` to run,
// trying again does the same: it says how to make the entry by hand, after
// which trying again finds it made.
std::string registration_failure(const ClaudeConfigEnv& env, const Result<platform::RunOutput>& ran) {
    const std::string lead = "Tallyhand couldn't register agent questions with Claude Code: ";
    // The command to copy names the program's path, so this text needs both a run that never
    // started and a known path. A `claude` that did start and then failed gets its own reason
    // instead.
    if (!ran && env.program)
        return lead +
               "the claude program could not be started (it isn't on the PATH Tallyhand was started with). Run this "
               "command in a terminal where claude works, then press Try again: " +
               mcp_register_command(*env.program, env.data_dir);
    return lead + failure_reason(ran, env.cli_limit) + ". Agents can't ask you anything until it is registered again.";
}

// Settles a reported run: the status is set first and the UI state pushed last, so the push comes
// when the new outcome can already be read.
void registration_outcome(const ClaudeConfigEnv& env, const Result<platform::RunOutput>& ran) {
    if (ran && ran->succeeded()) {
        log::info(kTarget, "registered MCP with claude CLI");
        if (env.mcp_registration) env.mcp_registration->succeeded();
    } else {
        constexpr const char* kMessage =
            "`claude mcp add` unavailable; the settings pane shows the command to run manually (R-8.6)";
        if (!ran) {
            log::warn(kTarget, kMessage, {{"error", ran.error()}});
        } else {
            // What Claude Code said about it, cut to a line's worth.
            const std::string_view said = text::trim(ran->err.empty() ? ran->out : ran->err);
            // Standard output is quoted only when standard error is empty.
            log::warn(kTarget, kMessage,
                      {{"timed_out", ran->timed_out},
                       {"exit_code", ran->exit_code ? std::to_string(*ran->exit_code) : std::string("none")},
                       {"output", std::string(said.substr(0, 500))}});
        }
        // `true` goes with a sentence about registering; `queue_removal` passes `false` with its
        // own.
        if (env.mcp_registration) env.mcp_registration->failed(registration_failure(env, ran), true);
    }
    if (env.push_ui_state) env.push_ui_state();
}

// Blocks until `claude` ends or `cli_limit` runs out, so it belongs in a queued job and not on a
// caller's thread. With `report` false the result is dropped. Without a launcher nothing runs and
// the status stays as it was.
void run_claude(const ClaudeConfigEnv& env, ClaudeRun run, bool report) {
    if (!env.launcher) return;
    platform::LaunchRequest job;
    // A bare name, looked up on the PATH this program was started with, which can differ from the
    // one in the person's terminal; `registration_failure` explains that case.
    job.program = "claude";
    job.args = std::move(run.args);
    job.time_limit = env.cli_limit;
    // Nothing else to read: a prompt for input ends at once instead of waiting.
    job.stdin_data = std::move(run.input);
    auto ran = env.launcher->run(job);
    if (report) registration_outcome(env, ran);
}

// Claude Code writes our entry (which program it starts for agent
// questions) into its user configuration as the file is: one that other users
// can change would let them name another program. None when the file may take
// it, or is not there yet (Claude Code then makes it owner-only).
std::optional<std::string> user_config_refusal(const ClaudeConfigEnv& env) {
    if (!env.claude_user_config || !env.disk) return std::nullopt;
    const fs::path& path = *env.claude_user_config;
    auto facts = env.disk->stat(path);
    if (!facts) return std::nullopt;  // missing, or Claude Code's own run will say why
    const std::string lead = "Tallyhand won't register agent questions with Claude Code while " + path.string();
    const std::string why = ": the entry there says which program Claude Code starts to ask you questions.";
    // Kind and ownership come first, as the permission bits say little about a file that belongs
    // to someone else. The two refusals also ask the person for different things: another file in
    // its place here, a `chmod` below.
    if (const std::error_code ec = disk::untrusted(*facts)) {
        log::warn(kTarget, "not registering agent questions: Claude Code's user configuration is not a file of ours",
                  {{"path", path.string()}, {"error", disk::refusal_text(ec)}});
        return lead + " is not a regular file of yours alone (" + disk::refusal_text(ec) + ")" + why +
               " Put a regular file of yours in its place and try again.";
    }
    // 022 are the write bits of the group and of all others. Mode 0664 leaves 020 and is refused;
    // 0644 leaves 0 and passes, since users who can only read the file cannot change the entry.
    if ((facts->mode & 022) != 0) {
        // The mask keeps at most 07777, which is four octal digits, so the text and its terminator
        // fit.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(facts->mode & 07777));
        log::warn(kTarget, "not registering agent questions: Claude Code's user configuration is open to others",
                  {{"path", path.string()}, {"mode", std::string(mode)}});
        // Quoted for the shell, so a path with spaces can be pasted as one argument.
        return lead + " can be changed by other users of this computer" + why + " Make it private with " +
               "chmod 600 " + core::sh_quote(path.string()) + " and try again.";
    }
    return std::nullopt;
}

// Ends an attempt without running `claude`, but with the same status and push as a failed run, so
// the person sees a reason rather than an old outcome.
void refuse_registration(const ClaudeConfigEnv& env, std::string sentence) {
    if (env.mcp_registration) env.mcp_registration->failed(std::move(sentence), true);
    if (env.push_ui_state) env.push_ui_state();
}

bool entry_follows(const ClaudeConfigEnv& env);

// Our entry goes first, since `claude mcp add` refuses a name it already has;
// both runs wait for a file that may take the entry, and neither runs without.
void queue_registration(const ClaudeConfigEnv& env) {
    // Checked before anything is queued, because building the run below needs the path.
    if (!env.program) {
        log::warn(kTarget, "not registering agent questions: the program's own path is unknown");
        return refuse_registration(env,
                                   "Tallyhand couldn't register agent questions with Claude Code: it cannot "
                                   "find its own program file. Agents can't ask you anything until it is "
                                   "registered.");
    }
    // The job holds copies of the environment and the run, since it can start after the caller has
    // returned. The file is checked inside the job, not here, because jobs ahead of it may change
    // it: with questions turned off and on again quickly, the removal runs first and the check
    // then sees that the entry is gone.
    auto job = [env, run = mcp_add_run(*env.program, env.data_dir)] {
        if (auto refusal = user_config_refusal(env)) return refuse_registration(env, std::move(*refusal));
        // Made already (by hand, with the command a failure showed): nothing
        // to run, and nothing left to tell.
        if (entry_follows(env)) {
            log::info(kTarget, "Claude Code's entry for agent questions already starts the relay");
            if (env.mcp_registration) env.mcp_registration->succeeded();
            if (env.push_ui_state) env.push_ui_state();
            return;
        }
        // Not reported: on a first registration there is no entry to remove, and a failure then
        // means nothing. The add below decides what the person is told.
        run_claude(env, mcp_remove_run(), false);
        run_claude(env, run, true);
    };
    // An environment without a shared queue gets one for this job alone. It outlives this function
    // because its thread holds a reference to it, but it keeps no order with jobs on other queues.
    auto queue = env.cli_queue ? env.cli_queue : std::make_shared<ClaudeCliQueue>();
    queue->run(std::move(job));
}

// Turning agent questions off: Claude Code's entry goes through `claude`.
// When that cannot be done and the entry is still there, the person is told
// why and how to take it out; otherwise any earlier sentence goes.
void queue_removal(const ClaudeConfigEnv& env);

void statusline_failed(std::string_view error, bool on) {
    log::warn(kTarget, "failed to change the status-line capture (R-51.1)", {{"error", error}, {"on", on}});
}

// Applies changed limits to the closed sessions at once. The new limits stay in the store even
// when nothing is pruned; the list is saved and the UI state pushed only when sessions went. Both
// happen after the store's callback has ended, so the store is not held during them.
void reprune_closed(const platform::AppHandle& app, const Settings& s) {
    auto ctx = shared_ctx(app);
    if (!ctx) return;
    const bool changed = ctx->store.with([&](core::SessionStore& store) {
        store.closed_max_count = s.closed_max_count;
        // Worked out in 64 bits: 50 days are 4,320,000,000 ms, more than the 4,294,967,295 that 32
        // bits can hold.
        store.closed_max_age_ms = std::uint64_t{s.closed_keep_days} * 86'400'000ull;
        const bool pruned = core::prune_closed_sessions(store.closed, store.closed_max_count, store.closed_max_age_ms,
                                                        store.clock->now_ms());
        // Keeps a flag that was already set: a prune that removes nothing must not cancel the
        // saving of an earlier change.
        store.closed_dirty = store.closed_dirty || pruned;
        return pruned;
    });
    if (!changed) return;
    persist_closed_sessions(*ctx);
    push_ui_state(app);
}

}  // namespace

std::optional<fs::path> ClaudeConfigEnv::claude_settings() const {
    if (!claude_dir) return std::nullopt;
    return *claude_dir / "settings.json";
}

// Fills in what the world, its variables and the system can tell. The members that need the
// running app (autostart, registry, queue, status, push) stay empty here and are added by
// `claude_config_env`; the functions that use them check for that.
ClaudeConfigEnv running_claude_config_env(const World& world) {
    const Environment& environment = world.env;
    const auto& sys = platform::system_info();
    ClaudeConfigEnv env;
    env.launcher = process_launcher();
    env.disk = world.disk;
    env.claude_dir = core::claude_dir(environment);
    env.data_dir = world.data_dir;
    // `own_data_dir` is set only when the folder in use differs from the one that would be found
    // without TALLYHAND_DATA_DIR. With the variable naming another folder it holds that folder;
    // with the usual folder it stays empty. The variable is unset in a copy, so the world's
    // environment keeps it.
    if (world.temp) {
        Environment plain = environment;
        plain.unset("TALLYHAND_DATA_DIR");
        if (data_dir(plain, *world.temp) != world.data_dir) env.own_data_dir = world.data_dir;
    }
    env.toast_identity_key = toast_identity_key(environment);
    // Claude Code starts the status line through the front, never this program.
    if (auto exe = sys.program_path()) env.program = *exe;
    if (auto res = sys.resource_dir()) env.resource_dir = *res;
    env.skill_src = environment.non_empty("TALLYHAND_SKILL_SRC");
    // Where Claude Code itself keeps its user configuration, the same rule
    // the `claude` runs below follow with this environment.
    env.claude_user_config = core::claude_user_config(environment);
    // Goes by the variable alone: when it names the usual folder, this is true although
    // `own_data_dir` stays empty.
    env.data_dir_isolated = environment.non_empty("TALLYHAND_DATA_DIR").has_value();
    std::optional<fs::path> hooks_override;
    if (auto v = environment.non_empty("TALLYHAND_HOOKS_SRC")) hooks_override = fs::path(*v);
    // Captures copies of what the search needs, not `env`, which is returned and copied on. The
    // search runs at each call, so it sees the folders as they are then.
    env.hook_scripts_source = [hooks_override, res = env.resource_dir, program = env.program] {
        return core::hook_scripts_source_dir(hooks_override, res,
                                             program ? std::optional<fs::path>(program->parent_path()) : std::nullopt);
    };
    return env;
}

// A registered environment is handed back as it is, with none of the members below filled in.
// Otherwise each call builds a new one and does not register it; what the calls must share, the
// queue and the status, comes from the app's state.
std::shared_ptr<const ClaudeConfigEnv> claude_config_env(const platform::AppHandle& app) {
    if (auto registered = app.state<ClaudeConfigEnv>()) return registered;
    auto env = std::make_shared<ClaudeConfigEnv>(running_claude_config_env(*world(app)));
    env->autostart = app.state<platform::Autostart>();
    env->registry = app.state<platform::Registry>();
    env->cli_queue = claude_cli_queue(app);
    env->mcp_registration = mcp_registration_status(app);
    env->push_ui_state = [app] { push_ui_state(app); };
    return env;
}

// Finds the app's one status or registers it. The second lookup matters when two threads arrive
// together: both must return the registered object, not the one each made. The last line covers an
// app that holds none even then, and a sentence put into that object is seen by nobody else.
std::shared_ptr<McpRegistrationStatus> mcp_registration_status(const platform::AppHandle& app) {
    if (auto s = app.state<McpRegistrationStatus>()) return s;
    (void)app.manage(std::make_shared<McpRegistrationStatus>());
    if (auto s = app.state<McpRegistrationStatus>()) return s;
    return std::make_shared<McpRegistrationStatus>();
}

std::shared_ptr<ClaudeCliQueue> claude_cli_queue(const platform::AppHandle& app) {
    if (auto q = app.state<ClaudeCliQueue>()) return q;
    // The first call registers it (a concurrent first call may win the race).
    (void)app.manage(std::make_shared<ClaudeCliQueue>());
    if (auto q = app.state<ClaudeCliQueue>()) return q;
    return std::make_shared<ClaudeCliQueue>();
}

// Queues a job and starts a worker only when none is running, so a queue has one worker at a time
// and its jobs run in the order they came. `mutex_` guards both `jobs_` and `running_`. The queue
// has to be owned by a `shared_ptr`, since the worker takes a reference through
// `shared_from_this`.
void ClaudeCliQueue::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (running_) return;
        running_ = true;
    }
    auto thread = spawn_named("tallyhand-claude-cli", [self = shared_from_this()] { self->drain(); });
    if (thread) {
        // The thread can be let go because its captured reference keeps the queue alive until
        // `drain` returns.
        thread->detach();
        return;
    }
    log::warn(kTarget, "could not start the claude CLI thread", {{"error", thread.error()}});
    std::lock_guard lock(mutex_);
    // Without a worker nothing would ever take these jobs, so they are dropped, along with any
    // that other threads added meanwhile. Clearing `running_` lets the next `run` try a new
    // thread, and the wake-up frees callers in `wait_idle`.
    jobs_.clear();
    running_ = false;
    idle_.notify_all();
}

void ClaudeCliQueue::drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) {
                // Cleared under the same lock that found the queue empty. A job pushed before this
                // is seen by the check above, and one pushed after it finds `running_` false and
                // starts a new worker, so none is left lying.
                running_ = false;
                idle_.notify_all();
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so other threads can queue jobs during a long `claude` run, and a
        // job may queue another.
        job();
    }
}

// Both conditions are needed: `jobs_` is already empty while the last job still runs. A job must
// not call this on its own queue, as it would wait for itself.
void ClaudeCliQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !running_ && jobs_.empty(); });
}

// The first candidate that holds the skill file wins: the folder from the environment, then the
// two places under the resources, then the one beside the program. An override without a skill in
// it does not end the search.
std::optional<fs::path> find_skill_source(const ClaudeConfigEnv& env) {
    std::vector<fs::path> candidates;
    if (env.skill_src && !env.skill_src->empty()) candidates.emplace_back(*env.skill_src);
    if (env.resource_dir) {
        candidates.push_back(*env.resource_dir / "skills" / "tallyhand");
        candidates.push_back(*env.resource_dir / "_up_" / "skills" / "tallyhand");
    }
    if (env.program) candidates.push_back(env.program->parent_path() / "skills" / "tallyhand");
    for (const auto& c : candidates)
        if (holds_skill(c)) return c;
    return std::nullopt;
}

// The entry travels as the run's input, with `-` standing among the arguments. `mcp_entry_follows`
// builds what it expects from this same function, so a change to the command or the arguments here
// makes the entries already registered count as outdated, and they are registered again.
ClaudeRun mcp_add_run(const fs::path& program, const fs::path& data_dir) {
    // A stdio server: Claude Code starts the relay, which reaches only the
    // person's own running program. Nothing in the entry opens anything.
    const json::Value server{{"type", "stdio"},
                             {"command", program.string()},
                             {"args", json::Value::array({mcp::kRelayOption, data_dir.string()})},
                             {"env", json::Value::object()}};
    return {{"mcp", "add-json", "--scope", "user", "tallyhand", "-"}, json::compact(server)};
}

// Has to name the same scope and server name as `mcp_add_run`, or it would not take out the entry
// that run makes.
ClaudeRun mcp_remove_run() { return {{"mcp", "remove", "--scope", "user", "tallyhand"}, std::nullopt}; }

// Carries out a change of the setting. The `claude` runs are only queued and end later, with their
// outcome in the status, while the skill is copied or removed before this returns. The two do not
// depend on each other: the skill is installed even when the registration is refused.
void sync_mcp_registration(const ClaudeConfigEnv& env, const Settings& settings) {
    if (settings.mcp_enabled) {
        // `claude mcp add` refuses a name it already has, so an entry left
        // by an earlier run (another program, or an address and token)
        // would stay. Ours goes first.
        queue_registration(env);
        install_skill(env);
        return;
    }
    queue_removal(env);
    remove_skill(env);
}

namespace {
// The pointer leads into `doc`, which has to outlive it. A level that is missing or is not an
// object gives null instead of an exception, since the file belongs to another program and can
// hold anything.
const json::Value* our_entry(const json::Value& doc) {
    if (!doc.is_object()) return nullptr;
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object()) return nullptr;
    auto ours = servers->find("tallyhand");
    if (ours == servers->end() || !ours->is_object()) return nullptr;
    return &*ours;
}
}  // namespace

// Whether the entry starts this very program for this very data folder. A moved program changes
// `command` and another data folder changes `args`, and either makes this false, which leads to a
// new registration. Text that does not parse counts as no entry.
bool mcp_entry_follows(std::string_view claude_user_config, const fs::path& program, const fs::path& data_dir) {
    auto doc = json::parse(json::strip_bom(claude_user_config));
    if (!doc) return false;
    const json::Value* ours = our_entry(*doc);
    if (!ours) return false;
    // `mcp_add_run` always sets its input and writes it as JSON itself, so neither step can come
    // up empty.
    const json::Value expected = json::parse(*mcp_add_run(program, data_dir).input).value();
    for (const char* key : {"command", "args"}) {
        auto it = ours->find(key);
        if (it == ours->end() || *it != expected[key]) return false;
    }
    // Claude Code leaves out the type of a stdio entry; any other is not ours.
    auto type = ours->find("type");
    return type == ours->end() || *type == "stdio";
}

namespace {
// The port of an entry that names a URL instead of a command. Only the literal loopback address
// counts: an entry with `localhost` or another host gives none, and so does the relay's entry,
// which has no URL.
std::optional<std::uint16_t> http_entry_port(const json::Value& ours) {
    auto url = ours.find("url");
    if (url == ours.end() || !url->is_string()) return std::nullopt;
    constexpr std::string_view kLead = "http://127.0.0.1:";
    const std::string& text = url->get_ref<const std::string&>();
    if (text.rfind(kLead, 0) != 0) return std::nullopt;
    unsigned port = 0;
    std::size_t i = kLead.size();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535; ++i)
        port = port * 10 + (text[i] - '0');
    // Refuses an address without digits, port 0, and numbers too large for a port: 70000 leaves
    // the loop as 70,000 and would otherwise be cut to 4,464 by the cast.
    if (i == kLead.size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}
}  // namespace

std::optional<std::uint16_t> claude_http_entry_port(std::string_view claude_user_config) {
    auto doc = json::parse(json::strip_bom(claude_user_config));
    const json::Value* ours = doc ? our_entry(*doc) : nullptr;
    return ours ? http_entry_port(*ours) : std::nullopt;
}

namespace {
void queue_removal(const ClaudeConfigEnv& env) {
    auto job = [env] {
        if (!env.launcher) return;
        platform::LaunchRequest request;
        request.program = "claude";
        request.args = mcp_remove_run().args;
        request.time_limit = env.cli_limit;
        request.stdin_data = std::string();
        auto ran = env.launcher->run(request);
        bool still_there = false;
        // A failed run alone proves nothing, since there may have been no entry to take out. The
        // file is read only then, and only an entry found in it counts as left behind; a file that
        // cannot be read or parsed raises no complaint.
        if (!(ran && ran->succeeded()) && env.claude_user_config && env.disk) {
            auto text = env.disk->read_own(*env.claude_user_config, kClaudeUserConfigMax + 1);
            if (text && text->size() <= kClaudeUserConfigMax) {
                auto doc = json::parse(json::strip_bom(*text));
                still_there = doc && our_entry(*doc) != nullptr;
            }
        }
        if (still_there) {
            log::warn(kTarget, "could not take agent questions out of Claude Code's configuration",
                      {{"reason", failure_reason(ran, env.cli_limit)}});
            // The reason is put together from the run, and the sentence ends with the command that
            // does the same by hand.
            if (env.mcp_registration)
                env.mcp_registration->failed(
                    "Tallyhand couldn't take agent questions out of Claude Code: " +
                        failure_reason(ran, env.cli_limit) +
                        ". Claude Code still offers its agents Tallyhand's questions; remove them with: claude mcp "
                        "remove --scope user tallyhand",
                    false);
        } else if (env.mcp_registration) {
            env.mcp_registration->succeeded();
        }
        if (env.push_ui_state) env.push_ui_state();
    };
    auto queue = env.cli_queue ? env.cli_queue : std::make_shared<ClaudeCliQueue>();
    queue->run(std::move(job));
}
}  // namespace

namespace {
// Claude Code's own file, read as any file from outside: a regular file of
// this user, opened without following a link. One that cannot be read so
// tells nothing, and the entry is written again through Claude Code.
bool entry_follows(const ClaudeConfigEnv& env) {
    if (!env.claude_user_config || !env.program || !env.disk) return false;
    auto text = env.disk->read_own(*env.claude_user_config, kClaudeUserConfigMax + 1);
    return text && text->size() <= kClaudeUserConfigMax && mcp_entry_follows(*text, *env.program, env.data_dir);
}
}  // namespace

// Checks an existing registration, where `sync_mcp_registration` carries out a change: with
// questions off it removes nothing, and it leaves the skill alone. The file is read on the
// caller's thread, and `claude` is queued only when the entry differs.
void follow_mcp_registration(const ClaudeConfigEnv& env, const Settings& settings) {
    if (!settings.mcp_enabled) return;
    // Comes before the look at the entry: in a file others can write, an entry that is right now
    // can be another one by the time Claude Code reads it.
    if (auto refusal = user_config_refusal(env)) return refuse_registration(env, std::move(*refusal));
    if (entry_follows(env)) {
        log::debug(kTarget, "Claude Code's entry for agent questions starts the relay");
        return;
    }
    log::info(kTarget, "Claude Code's entry for agent questions is not the relay of this program; registering again");
    queue_registration(env);
}

// The settings are read first, so with questions off no environment is built.
void follow_mcp_registration(const platform::AppHandle& app, const fs::path& data_dir) {
    const Settings settings = load_settings(*world(app)->disk, data_dir);
    if (!settings.mcp_enabled) return;
    follow_mcp_registration(*claude_config_env(app), settings);
}

std::string mcp_port_moved_notice(std::uint16_t old_port, std::uint16_t new_port,
                                  const std::optional<platform::PortHolder>& holder) {
    const std::string old_text = "port " + std::to_string(old_port);
    std::string out = "Agent questions moved from " + old_text + " to port " + std::to_string(new_port) + ": ";
    // Three cases share two texts. Only a holder known to be another user gets the warning that
    // answers may come from that user; a holder of the same user and an unknown one are both told
    // as another program.
    if (holder && holder->other_user) {
        // A user without a known name is shown by number, as in "user id 1001".
        const std::string who = holder->user.empty() ? "user id " + std::to_string(holder->uid) : holder->user;
        out += "another user of this computer (" + who + ") holds " + old_text +
               ". Claude Code sessions started before this start of Tallyhand still send their questions to " +
               old_text + ", where that user can read and answer them. Restart those sessions.";
    } else {
        out += "another program holds " + old_text +
               ". Claude Code sessions started before this start of Tallyhand still send their questions to " +
               old_text + ", where nobody answers them for you. Restart those sessions.";
    }
    return out;
}

// The token from the entry's `Authorization` header, and only from an entry that `http_entry_port`
// accepts: one that points to another host gives none, whatever its headers hold.
std::optional<std::string> claude_http_entry_token(std::string_view claude_user_config) {
    auto doc = json::parse(json::strip_bom(claude_user_config));
    const json::Value* ours = doc ? our_entry(*doc) : nullptr;
    if (!ours || !http_entry_port(*ours)) return std::nullopt;
    auto headers = ours->find("headers");
    if (headers == ours->end() || !headers->is_object()) return std::nullopt;
    auto auth = headers->find("Authorization");
    if (auth == headers->end() || !auth->is_string()) return std::nullopt;
    constexpr std::string_view kBearer = "Bearer ";
    const std::string& text = auth->get_ref<const std::string&>();
    // Also refuses a header that ends right after the prefix, so the token is never empty. The
    // prefix is compared with its case and its space: "Bearer abc" gives "abc", "bearer abc" gives
    // none.
    if (text.size() <= kBearer.size() || text.compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
    return text.substr(kBearer.size());
}

std::optional<std::string> claude_http_entry_token(const ClaudeConfigEnv& env) {
    if (!env.claude_user_config || !env.disk) return std::nullopt;
    auto text = env.disk->read_own(*env.claude_user_config, kClaudeUserConfigMax + 1);
    if (!text || text->size() > kClaudeUserConfigMax) return std::nullopt;
    return claude_http_entry_token(*text);
}

std::optional<std::string> claude_http_entry_token(const platform::AppHandle& app) {
    return claude_http_entry_token(*claude_config_env(app));
}

// The move is logged in any case. The person is told only when questions are on and Claude Code's
// entry still names the old port, since otherwise no session started from that entry is affected.
void tell_mcp_port_moved(const platform::AppHandle& app, const fs::path& data_dir, Notifier* notifier,
                         std::uint16_t old_port, std::uint16_t new_port,
                         const std::optional<platform::PortHolder>& holder) {
    log::warn(kTarget,
              "the MCP port kept from the last run is held by another program; the MCP server moved to a new port",
              {{"port", old_port},
               {"new_port", new_port},
               {"holder_uid", holder ? std::to_string(holder->uid) : std::string("unknown")},
               {"holder", holder ? holder->user : std::string()},
               {"other_user", holder && holder->other_user}});
    const Settings settings = load_settings(*world(app)->disk, data_dir);
    if (!settings.mcp_enabled) return;
    // Sessions knock at the old port only through an entry an earlier
    // version wrote; one that starts the relay reaches this run wherever the
    // port went.
    const auto env = claude_config_env(app);
    if (!env->claude_user_config) return;
    auto text = env->disk->read_own(*env->claude_user_config, kClaudeUserConfigMax + 1);
    // An entry without a port gives an empty optional, which is unequal to any number, so a relay
    // entry ends here too.
    if (!text || claude_http_entry_port(*text) != old_port) return;
    log::warn(kTarget,
              "Claude Code's entry for agent questions names the old MCP port; sessions started with it still send "
              "their questions there",
              {{"port", old_port}});
    const std::string sentence = mcp_port_moved_notice(old_port, new_port, holder);
    // Set before the toast and the push, so the settings can already show the sentence when the
    // person opens the popup from the toast.
    mcp_registration_status(app)->port_moved(sentence);
    // Not a session's: the key opens the popup, where the settings say it again.
    if (notifier) (void)notifier->notify_text(ToastKind::Attention, "mcp-port-moved", "Tallyhand", sentence, false);
    push_ui_state(app);
}

// Turning the capture on needs the program's path, which is written into Claude Code's settings;
// turning it off needs only the settings file and works without it. Failures are logged and not
// returned.
void sync_statusline_capture(const ClaudeConfigEnv& env, const Settings& settings) {
    const bool on = settings.statusline_capture;
    auto path = env.claude_settings();
    if (!path) return statusline_failed("Claude Code's folder is unknown", on);
    if (on) {
        if (!env.program) return statusline_failed("the program's own path is unknown", on);
        if (auto r = core::install_statusline(*env.disk, *path, *env.program, env.own_data_dir); !r)
            statusline_failed(r.error().text(), on);
        return;
    }
    if (auto r = core::remove_statusline(*env.disk, *path); !r) statusline_failed(r.error().text(), on);
}

void sync_permission_takeover(const ClaudeConfigEnv& env, const Settings& settings) {
    auto path = env.claude_settings();
    std::optional<std::string> text;
    if (path) {
        if (auto read = env.disk->read(*path, 64u << 20)) text = std::move(*read);
    }
    // A search of the plain text, not a reading of the hooks: without the product's word in the
    // file there is nothing of ours to change. A file that is missing or cannot be read ends here
    // as well, so this toggle does not create one.
    if (!text || text->find(core::kProductWord) == std::string::npos) {
        log::debug(kTarget, "takeoverPermissions toggled but hooks not installed; nothing to sync");
        return;
    }
    if (settings.takeover_permissions) {
        // An environment may come without a search function, and calling an empty one would throw;
        // both cases end in the warning below.
        auto scripts = env.hook_scripts_source ? env.hook_scripts_source() : std::nullopt;
        if (!scripts) {
            log::warn(kTarget, "could not locate hook scripts to enable permission takeover");
            return;
        }
        auto r = core::install_hook_commands(*env.disk, *path, *scripts, env.data_dir / kHooksFolder, true);
        if (r)
            log::info(kTarget, "permission takeover enabled", {{"changed", r->changed}});
        else
            log::warn(kTarget, "failed to enable permission takeover", {{"error", r.error()}});
        return;
    }
    // Needs no scripts, so takeover can be turned off even when their folder cannot be found.
    auto r = core::remove_takeover_hooks(*env.disk, *path);
    if (r)
        log::info(kTarget, "permission takeover disabled", {{"removed", r->removed}});
    else
        log::warn(kTarget, "failed to disable permission takeover", {{"error", r.error().text()}});
}

// The isolation flag is handed on, so a run with its own data folder can be told apart when the
// real entry is at stake. Without an autostart service nothing is changed.
void sync_autostart_entry(const ClaudeConfigEnv& env, bool enable) {
    if (env.autostart) {
        sync_autostart(*env.autostart, enable, env.data_dir_isolated);
    } else if (env.data_dir_isolated) {
        log::debug(kTarget, "skipping real autostart sync under TALLYHAND_DATA_DIR isolation (R-3.3)",
                   {{"enable", enable}});
    }
}

// Carries out what a changed setting means outside the settings file. `s` must already hold the
// new value, since the steps read it from there and get only the key besides. A key that is not
// listed has no effect here, and failures are logged, not returned, so the caller cannot tell them
// from success.
void apply_setting_side_effects(const platform::AppHandle& app, const ClaudeConfigEnv& env, std::string_view key,
                                const Settings& s) {
    auto window = [](const char* message, Result<void> r) {
        if (!r) log::warn(kTarget, message, {{"error", r.error()}});
    };
    if (key == "popupPinned") {
        window("failed to sync popup pin state (R-14.2)", set_popup_pinned(app, s.popup_pinned));
    } else if (key == "popupOnTop") {
        window("failed to sync always-on-top (R-14.4)", set_popup_on_top(app, s.popup_on_top));
    } else if (key == "popupFullHeight") {
        window("failed to sync full-height popup (R-14.5)", set_popup_full_height(app, s.popup_full_height));
    } else if (key == "popupDock") {
        window("failed to dock popup (R-14.6)", set_popup_dock(app, dock_side_from(s.popup_dock)));
    } else if (key == "resumeShell") {
        // Any value other than `cmd` stores false.
        if (auto ctx = shared_ctx(app)) ctx->resume_in_cmd.store(s.resume_shell == "cmd");
    } else if (key == "phoneEnabled" || key == "phoneActions" || key == "phoneAllow") {
        // Each of the three keys hands over the whole settings, also when the phone was just
        // turned off. The status goes out even when there is no link.
        if (auto link = phone::phone_link_handle(app)) (*link)->start_server(s);
        phone::emit_phone_status(app);
    } else if (key == "launchAtLogin") {
        sync_autostart_entry(env, s.launch_at_login);
    } else if (key == "closedKeepDays" || key == "closedMaxCount") {
        reprune_closed(app, s);
    } else if (key == "showTokenStats") {
        if (auto ctx = shared_ctx(app)) refresh_usage_table(*ctx, s.show_token_stats);
    } else if (key == "mcpEnabled") {
        sync_mcp_registration(env, s);
    } else if (key == "statuslineCapture") {
        sync_statusline_capture(env, s);
    } else if (key == "takeoverPermissions") {
        sync_permission_takeover(env, s);
    }
}

}  // namespace tallyhand::app
