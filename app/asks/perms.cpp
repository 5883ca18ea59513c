// Permission prompts: request files from the hook script become pending
// prompts, and the user's decision goes back as a decision file.
#include <algorithm>

#include "app/asks/prompts.hpp"
#include "app/data/watcher.hpp"
#include "app/terminal/foreground.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/events.hpp"
#include "core/listing.hpp"
#include "core/naming.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "\u003c" and the like back to their printable ASCII character; other
// escapes and every other character stay.
std::string decode_printable_escapes(std::string_view s) {
    if (s.find("\\u") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 6 <= s.size() && s[i + 1] == 'u') {
            int v = 0;
            bool hex = true;
            for (std::size_t k = 2; k < 6; ++k) {
                const int h = hex_value(s[i + k]);
                if (h < 0) {
                    hex = false;
                    break;
                }
                v = v * 16 + h;
            }
            if (hex && v >= 0x20 && v <= 0x7E) {
                out.push_back(static_cast<char>(v));
                i += 6;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

// The stored chain when it is at most 2 s old, else a fresh sample.
std::vector<std::uint32_t> foreground_chain(SharedCtx& ctx, const PromptServices& s) {
    {
        auto stored = ctx.terminal_tables->foreground();
        const std::uint64_t now = s.monotonic->now_ms();
        if (stored && now >= stored->sampled_at_ms && now - stored->sampled_at_ms <= kForegroundReuseMs)
            return std::move(stored->chain);
    }
    if (!s.front) return {};
    return s.front->sample_foreground_chain(ctx, s.foreground_limit);
}

}  // namespace

bool request_outlived_its_hook(const disk::DiskInterface& disk, const fs::path& path, std::uint64_t now_ms) {
    auto facts = disk.stat(path);
    if (!facts) return false;
    const std::uint64_t written = facts->mtime_ms();
    // No time, or one ahead of the clock, says nothing of the file's age.
    return written != 0 && now_ms > written && now_ms - written > kPermLifetimeMs;
}

std::uint64_t perm_asked_at(std::string_view perm_id, std::uint64_t written_ms, std::uint64_t received_ms) {
    auto plausible = [&](std::uint64_t t) { return t != 0 && t <= received_ms && received_ms - t <= kPermLifetimeMs; };
    constexpr std::string_view kHead = "perm-";
    if (perm_id.starts_with(kHead)) {
        const std::string_view rest = perm_id.substr(kHead.size());
        const std::size_t dash = rest.find('-');
        const std::string_view digits = rest.substr(0, dash);
        std::uint64_t t = 0;
        bool ok = dash != std::string_view::npos && !digits.empty() && digits.size() <= 19;
        for (char c : digits) {
            if (!ok) break;
            ok = c >= '0' && c <= '9';
            t = t * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // A hook without a millisecond clock names its request by the second,
        // which could reach back to before it asked: its file's time serves.
        if (ok && static_cast<double>(t) >= core::kSecondsThreshold && plausible(t)) return t;
    }
    return plausible(written_ms) ? written_ms : received_ms;
}

std::string clean_tool_name(std::string_view tool_name) {
    std::string name = text::truncate_graphemes(core::strip_control_chars(tool_name), kToolNameMax);
    return name.empty() ? std::string("(unknown tool)") : name;
}

std::string tool_summary(std::string_view tool_input) {
    if (tool_input.empty()) return {};
    std::string shown;
    if (auto v = json::parse(tool_input)) {
        shown = json::pretty(*v);  // objects keep their keys sorted
    } else {
        shown = decode_printable_escapes(tool_input);
    }
    return text::truncate_graphemes(core::strip_control_chars(shown), kToolSummaryMax);
}

namespace {

// Toasts have room for a few lines: the question and the first choices.
constexpr std::size_t kOwnToolTextMax = 200;
constexpr std::size_t kOwnToolOptionsShown = 6;

// One line of a tool's input as a toast shows it: bidirectional controls
// removed, line breaks and tabs as spaces, cut to `kOwnToolTextMax`.
std::string toast_line(const json::Value& value) {
    if (!value.is_string()) return {};
    std::string line = core::strip_control_chars(text::trim(value.get_ref<const std::string&>()));
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return text::truncate_graphemes(text::trim(line), kOwnToolTextMax);
}

std::string member_line(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : toast_line(*it);
}

std::string ask_user_text(const json::Value& input) {
    // A form asks its first block's question with that block's options, as the
    // question tool itself reads it.
    const json::Value* asked = &input;
    if (auto qs = input.find("questions"); qs != input.end() && qs->is_array()) {
        for (const auto& block : *qs)
            if (block.is_object() && !member_line(block, "question").empty()) {
                asked = &block;
                break;
            }
    }
    const std::string question = member_line(*asked, "question");
    std::string out = question.empty() ? "wants to ask you a question" : "wants to ask you: " + question;
    auto opts = asked->find("options");
    if (opts == asked->end() || !opts->is_array()) return out;
    std::size_t shown = 0;
    for (const auto& o : *opts) {
        if (shown == kOwnToolOptionsShown) break;
        const std::string option = o.is_object() ? member_line(o, "label") : toast_line(o);
        if (option.empty()) continue;
        out += "\n\u2022 " + option;
        ++shown;
    }
    return out;
}

}  // namespace

std::string perm_toast_text(std::string_view tool_name, std::string_view tool_input) {
    if (tool_name.starts_with(kOwnToolPrefix)) {
        auto input = json::parse(tool_input);
        const json::Value fields = input && input->is_object() ? *input : json::Value::object();
        const std::string_view tool = tool_name.substr(kOwnToolPrefix.size());
        if (tool == "ask_user") return ask_user_text(fields);
        if (tool == "notify_user") {
            const std::string message = member_line(fields, "message");
            return message.empty() ? "wants to tell you something" : "wants to tell you: " + message;
        }
        if (tool == "update_ask") return "wants to change a question it asked you";
        if (tool == "cancel_ask") return "wants to withdraw a question it asked you";
    }
    return "requests permission to run " + clean_tool_name(tool_name);
}

Result<void, std::error_code> scan_perms_dir(SharedCtx& ctx, const PromptServices& s, const fs::path& perms,
                                             const fs::path& quarantine) {
    auto entries = s.disk->list(perms);
    if (!entries) return err(entries.error());
    for (const auto& e : *entries) {
        const fs::path path = perms / e.name;
        if (path.extension() != ".json") continue;
        ingest_perm_file(ctx, s, quarantine, path);
    }
    return {};
}

void ingest_perm_file(SharedCtx& ctx, const PromptServices& s, const fs::path& quarantine, const fs::path& path) {
    auto id = prompt_file_id(path);
    if (!id) return;
    // The request stays in the folder while its hook waits: the hook takes it
    // back on every way out, and that is how the program learns that Claude
    // Code no longer waits for the prompt (app/engine/settled_prompts.hpp).
    // One older than any wait has no hook left (it was killed outright).
    if (request_outlived_its_hook(*s.disk, path, s.clock->now_ms())) {
        (void)s.disk->remove(path);
        log::debug(kTarget, "perm request left by a hook that no longer waits removed", {{"perm_id", *id}});
        return;
    }
    // Seen already: listed now, or it left the list while its hook still
    // holds the file.
    if (ctx.prompts->knows_perm(*id)) return;
    // A file already gone is no fault: the hook takes its request back when
    // it hands the prompt to the terminal (or its wait ends).
    auto rec = read_or_quarantine<PermFileRecord>(*s.disk, path, quarantine);
    if (!rec) return;

    PendingPerm perm;
    perm.id = *id;
    const std::vector<core::SessionSummary> summaries = ctx.store.session_summaries();
    const core::SessionSummary* match = nullptr;
    if (rec->session_id && !rec->session_id->empty()) {
        for (const auto& sum : summaries)
            if (sum.session_id == *rec->session_id) {
                match = &sum;
                break;
            }
    }
    if (!match && rec->cwd && !rec->cwd->empty()) {
        for (const auto& sum : summaries)
            if (!sum.cwd.empty() && same_cwd(sum.cwd, *rec->cwd)) {
                match = &sum;
                break;
            }
    }
    if (match) {
        perm.session_id = match->session_id;
        perm.session_label = match->project;
    } else if (rec->cwd && !rec->cwd->empty()) {
        perm.cwd = rec->cwd;
    }
    perm.tool_name = clean_tool_name(rec->tool_name);
    perm.tool_summary = tool_summary(rec->tool_input);
    perm.tool_input = rec->tool_input;
    if (rec->agent_id && !rec->agent_id->empty()) perm.agent_id = rec->agent_id;

    if (match) {
        const auto pids = ctx.store.pids_of(*perm.session_id);
        if (!pids.empty() && pids_overlap(pids, foreground_chain(ctx, s))) {
            if (auto w = write_perm_answer(*s.disk, ctx.data_dir / kPermAnswersFolder, perm.id, PermDecision::defer,
                                           std::nullopt, s.clock->now_ms());
                !w)
                log::warn(kTarget, "failed to write auto-defer perm answer",
                          {{"perm_id", perm.id}, {"error", w.error()}});
            log::debug(kTarget, "perm auto-deferred: session terminal is foreground (R-16.3)", {{"perm_id", perm.id}});
            ctx.prompts->mark_perm_left(perm.id);
            return;
        }
        ctx.store.with([&](core::SessionStore& store) { core::push_human_wait(store, *perm.session_id); });
    }

    perm.received_at_ms = s.clock->now_ms();
    {
        auto facts = s.disk->stat(path);
        perm.asked_at_ms = perm_asked_at(perm.id, facts ? facts->mtime_ms() : 0, perm.received_at_ms);
    }
    const std::string name = asker_name(perm.session_label, rec->cwd);
    ctx.prompts->add_perm(std::make_shared<PendingPerm>(std::move(perm)));
    if (s.push_ui_state) s.push_ui_state();
    if (s.surface) s.surface(SurfaceTask::NewPerm);
    if (s.load_settings && s.load_settings().notify_attention && ctx.notifier) {
        const bool in_view = s.popup_in_view && s.popup_in_view();
        (void)ctx.notifier->notify_text(ToastKind::Attention, std::string(kPermToastPrefix) + *id, name,
                                        perm_toast_text(rec->tool_name, rec->tool_input), in_view);
    }
    log::info(kTarget, "perm ingested", {{"perm_id", *id}, {"matched", match != nullptr}});
}

void sweep_perm_answers(const PromptServices& s, const fs::path& folder) {
    const std::uint64_t now = s.clock->now_ms();
    auto entries = s.disk->list(folder);
    if (!entries) return;
    for (const auto& e : *entries) {
        const fs::path path = folder / e.name;
        if (path.extension() != ".json") continue;
        const std::uint64_t at = e.mtime_ms();
        if (at > now || now - at <= kPermAnswerMaxAgeMs) continue;
        (void)s.disk->remove(path);
    }
}

PromptFolderWatch perms_folder_watch(std::shared_ptr<SharedCtx> ctx, PromptServices s) {
    const fs::path perms = ctx->data_dir / kPermsFolder;
    const fs::path answers = ctx->data_dir / kPermAnswersFolder;
    const fs::path quarantine = ctx->data_dir / kQuarantineFolder;
    SharedCtx* c = ctx.get();  // the loop holds `ctx` for as long as these run
    PromptFolder f;
    f.folder = perms;
    f.take = [c, s, quarantine](const fs::path& path) { ingest_perm_file(*c, s, quarantine, path); };
    f.scan = [c, s, perms, quarantine] { return scan_perms_dir(*c, s, perms, quarantine); };
    f.at_rescan = [s, answers] { sweep_perm_answers(s, answers); };
    f.watch_failed = "perms watcher failed to start";
    f.unreadable =
        "Tallyhand cannot read its folder of permission requests, so Claude Code asks for permissions "
        "only in the terminal until it can";
    return PromptFolderWatch(std::move(ctx), std::move(s), std::move(f));
}

void perms_watcher_thread(std::shared_ptr<SharedCtx> ctx, PromptServices s) {
    perms_folder_watch(std::move(ctx), std::move(s)).run();
}

namespace {

// Why a prompt that is not listed takes no answer.
std::string not_listed(SharedCtx& ctx, const std::string& perm_id, bool hook_waits) {
    if (ctx.prompts->answered_in_terminal(perm_id)) return std::string(kPermAnsweredInTerminal);
    if (!hook_waits) return std::string(kPermNoLongerWaited);
    return std::string(kPermAlreadyAnswered);
}

// A file that is there, or that cannot be told gone.
bool present(const disk::DiskInterface& disk, const fs::path& path) {
    auto facts = disk.stat(path);
    return facts || facts.error() != std::errc::no_such_file_or_directory;
}

enum class Taken { yes, hook_ended, not_yet };

// Waits for the prompt's hook to take its decision file: it removes the file
// once read, and its request on every way out.
Taken wait_for_hook(const PromptServices& s, const fs::path& request, const fs::path& answer) {
    const std::uint64_t start = s.monotonic->now_ms();
    for (;;) {
        if (!present(*s.disk, answer)) return Taken::yes;
        // The hook removes the decision before its request: a request gone
        // beside a decision still there is a hook that ended without it.
        if (!present(*s.disk, request)) return present(*s.disk, answer) ? Taken::hook_ended : Taken::yes;
        const std::uint64_t waited = s.monotonic->now_ms() - start;
        if (waited >= static_cast<std::uint64_t>(s.answer_take_limit.count())) return Taken::not_yet;
        s.sleep(std::chrono::milliseconds(std::min<std::uint64_t>(20, s.answer_take_limit.count() - waited)));
    }
}

}  // namespace

Result<void> apply_perm_answer(SharedCtx& ctx, const PromptServices& s, const std::string& perm_id,
                               PermDecision decision, const std::optional<std::string>& reason) {
    if (auto ok = validate_prompt_id(perm_id); !ok) return ok;
    // The waiting hook holds its request in `perms` until it ends: without it
    // nobody reads an answer, and an Allow would report success for nothing.
    // The prompt itself leaves at the next look at open prompts, which also
    // sets the row by what the terminal decided.
    const fs::path request = ctx.data_dir / kPermsFolder / (perm_id + ".json");
    const auto request_there = [&] { return present(*s.disk, request); };
    if (!ctx.prompts->has_perm(perm_id) && ctx.prompts->knows_perm(perm_id)) {
        log::info(kTarget, "perm answer refused: the prompt left", {{"perm_id", perm_id}});
        return err(not_listed(ctx, perm_id, request_there()));
    }
    if (!request_there()) {
        log::info(kTarget, "perm answer refused: its hook has ended", {{"perm_id", perm_id}});
        return err(std::string(kPermNoLongerWaited));
    }
    // Yes in the terminal leaves the hook waiting: its answer would be taken,
    // and go nowhere. The look at open prompts takes such a prompt off soon.
    std::optional<PendingPerm> listed;
    ctx.prompts->visit_perms([&](const PendingPerm& p) {
        if (p.id == perm_id) listed = p;
    });
    if (listed && s.answered_in_terminal && s.answered_in_terminal(*listed)) {
        log::info(kTarget, "perm answer refused: answered in the terminal", {{"perm_id", perm_id}});
        return err(std::string(kPermAnsweredInTerminal));
    }
    // Off the list before the decision goes, so that nothing else answers it
    // (another window, the phone, the look at open prompts) meanwhile.
    const std::shared_ptr<PendingPerm> removed = ctx.prompts->take_perm(perm_id);
    if (listed && !removed) return err(not_listed(ctx, perm_id, request_there()));
    const fs::path answer = ctx.data_dir / kPermAnswersFolder / (perm_id + ".json");
    if (auto w =
            write_perm_answer(*s.disk, ctx.data_dir / kPermAnswersFolder, perm_id, decision, reason, s.clock->now_ms());
        !w) {
        if (removed) ctx.prompts->add_perm(removed);
        return w;
    }
    if (removed && removed->session_id)
        ctx.store.with([&](core::SessionStore& store) { core::clear_human_wait(store, *removed->session_id); });
    if (s.push_ui_state) s.push_ui_state();
    if (no_pending_prompts(ctx) && s.surface) s.surface(SurfaceTask::NothingPending);
    switch (wait_for_hook(s, request, answer)) {
        case Taken::yes:
            log::info(kTarget, "perm answered", {{"perm_id", perm_id}, {"decision", log_text(decision)}});
            return {};
        case Taken::hook_ended:
            (void)s.disk->remove(answer);
            log::info(kTarget, "perm answer not taken: its hook ended", {{"perm_id", perm_id}});
            return err(not_listed(ctx, perm_id, false));
        case Taken::not_yet:
            break;
    }
    log::warn(kTarget, "perm answer not taken yet by its hook", {{"perm_id", perm_id}});
    return err(std::string(kPermNotTakenYet));
}

}  // namespace tallyhand::app
