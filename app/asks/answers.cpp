// Answers to agent questions: every answer the user gives is written as a
// file first, and the `tallyhand-answers` thread hands it to the waiting call.
#include "app/asks/prompts.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

// Fails only while no answer file is in place: on a bad id or a failed write. The waiting call is
// not touched here; it gets its answer when ingest_answer_file reads the file.
Result<void> write_ask_answer(AppState& app_state, const std::function<void(const PublishedState&)>& emit_state,
                              disk::DiskInterface& disk, const fs::path& data_dir, const std::string& ask_id,
                              std::string_view answer, AnswerKind kind, std::uint64_t now_ms) {
    // The id becomes part of a file name below, so it is checked before a path is built from it.
    if (auto ok = validate_prompt_id(ask_id); !ok) return ok;
    const std::string cut = text::truncate_graphemes(answer, kAnswerMax);
    if (auto w = disk.replace(data_dir / kAnswersFolder / (ask_id + ".json"),
                              ask_answer_file_text(ask_id, cut, kind, now_ms));
        !w)
        return err(not_saved_sentence(UnsavedKind::answer, w.error()));
    // The answer is on its way from here on: the page must not send it again,
    // so what follows is only logged when it fails.
    auto edited = edit_cached_ui_state(app_state, [&](UiState& state) {
        // An id that is no longer in the list erases nothing, and the edit still counts as done.
        std::erase_if(state.asks, [&](const AskView& a) { return a.id == ask_id; });
    });
    if (!edited) {
        log::warn(kTarget, "answer written; the cached UI state could not drop the ask",
                  {{"ask_id", ask_id}, {"error", edited.error()}});
        return {};
    }
    if (emit_state) emit_state(*edited);
    return {};
}

// Only a folder that cannot be listed is an error. Trouble with one file ends inside
// ingest_answer_file, so the files after it still get their turn.
Result<void, std::error_code> scan_answers_dir(SharedCtx& ctx, const PromptServices& s, const fs::path& answers) {
    auto entries = s.disk->list(answers);
    if (!entries) return err(entries.error());
    for (const auto& e : *entries) {
        const fs::path path = answers / e.name;
        if (path.extension() != ".json") continue;
        ingest_answer_file(ctx, s, path);
    }
    return {};
}

void ingest_answer_file(SharedCtx& ctx, const PromptServices& s, const fs::path& path) {
    auto id = prompt_file_id(path);
    if (!id) return;
    // Read before the ask is taken: a file that yields no record returns here with the ask still
    // pending, so a later file can answer it.
    auto file = read_or_quarantine<AnswerFile>(*s.disk, path, ctx.data_dir / kQuarantineFolder);
    if (!file) return;
    auto ask = take_pending_ask(ctx, *id);
    if (!ask) {
        (void)s.disk->remove(path);
        return;
    }
    bool delivered = false;
    // An ask recovered from a previous run has no channel, so `delivered` stays false for it and
    // its files are still cleaned up below.
    if (ask->answer) delivered = ask->answer->send(AskAnswer{file->answer, file->kind});
    if (ask->session_id) {
        // An `option` answer that reached the call clears the wait as answered. The same answer
        // with a failed send, or a delivered one of a kind not named here, takes the plain clear.
        const bool answered = delivered && (file->kind == AnswerKind::option || file->kind == AnswerKind::text ||
                                            file->kind == AnswerKind::form);
        ctx.store.with([&](core::SessionStore& store) {
            if (answered) {
                core::clear_human_wait_answered(store, *ask->session_id);
            } else {
                core::clear_human_wait(store, *ask->session_id);
            }
        });
    }
    if (!delivered)
        log::warn(
            kTarget,
            "answer arrived after the ask was no longer awaiting (timed out/orphaned); not delivered to the agent",
            {{"ask_id", *id}});
    (void)s.disk->remove(ask_file_path(ctx.data_dir, *id));
    (void)s.disk->remove(path);
    if (s.push_ui_state) s.push_ui_state();
    if (no_pending_prompts(ctx) && s.surface) s.surface(SurfaceTask::NothingPending);
    log::info(kTarget, "ask answered", {{"ask_id", *id}});
}

// A single reported file and a full scan both end in ingest_answer_file. The lambdas copy `s` and
// the folder path, so moving `s` into the watch at the end does not empty theirs.
PromptFolderWatch answers_folder_watch(std::shared_ptr<SharedCtx> ctx, PromptServices s) {
    const fs::path answers = ctx->data_dir / kAnswersFolder;
    SharedCtx* c = ctx.get();  // the loop holds `ctx` for as long as these run
    PromptFolder f;
    f.folder = answers;
    f.take = [c, s](const fs::path& path) { ingest_answer_file(*c, s, path); };
    f.scan = [c, s, answers] { return scan_answers_dir(*c, s, answers); };
    f.watch_failed = "answers watcher failed to start";
    f.unreadable =
        "Tallyhand cannot read its folder of answers, so the answers you give to agents' questions do not "
        "reach them until it can";
    return PromptFolderWatch(std::move(ctx), std::move(s), std::move(f));
}

// The watch is a temporary that lives until `run` returns, and it has taken over `ctx`, which the
// lambdas use through a bare pointer.
void answers_watcher_thread(std::shared_ptr<SharedCtx> ctx, PromptServices s) {
    answers_folder_watch(std::move(ctx), std::move(s)).run();
}

}  // namespace tallyhand::app
