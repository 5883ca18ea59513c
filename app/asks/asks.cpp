// Agent questions: the application's side of the MCP tools.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/asks/prompts.hpp"
#include "core/common/log.hpp"
#include "core/listing.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_ask_counter{0};
std::atomic<std::uint64_t> g_notice_counter{0};

}  // namespace

AppAskHost::AppAskHost(std::shared_ptr<SharedCtx> ctx, PromptServices services)
    : ctx_(std::move(ctx)), s_(std::move(services)) {}

AskTicket AppAskHost::ask(AskRequest request) {
    auto [tx, rx] = make_oneshot<AskAnswer>();
    const std::uint64_t now = s_.clock->now_ms();
    const std::string id = "ask-" + std::to_string(now) + "-" + std::to_string(g_ask_counter.fetch_add(1));
    const SessionMatch match = resolve_ask_session(*ctx_, request.context);
    const std::uint64_t deadline = request.timeout_seconds ? now + *request.timeout_seconds * 1000 : 0;
    if (match.session_id)
        ctx_->store.with([&](core::SessionStore& store) { core::push_human_wait(store, *match.session_id); });
    auto ask = std::make_shared<PendingAsk>();
    ask->answer = std::move(tx);
    ask->id = id;
    ask->question = request.question;
    ask->session_id = match.session_id;
    ask->project = match.project;
    ask->options = std::move(request.options);
    ask->questions = std::move(request.questions);
    ask->detail = std::move(request.detail);
    ask->context = request.context;
    ask->created_at_ms = now;
    ask->deadline_ms = deadline;
    ask->persistent = !request.timeout_seconds.has_value();
    // On disk before it is visible anywhere, so a listed ask always has its file.
    persist_ask_file(*s_.disk, ctx_->data_dir, *ask, now);
    ctx_->prompts->add_ask(ask);
    if (s_.push_ui_state) s_.push_ui_state();
    if (s_.surface) s_.surface(SurfaceTask::NewAsk);
    toast_unless_in_front(id, match.session_id, asker_name(match.project, request.context), request.question);
    log::info(kTarget, "ask submitted", {{"ask_id", id}, {"matched", match.session_id.has_value()}});
    return AskTicket{id, std::move(rx), deadline};
}

void AppAskHost::toast_unless_in_front(const std::string& ask_id, const std::optional<std::string>& session_id,
                                       std::string name, std::string question) {
    // Sampling the window in front starts another process and toasts may wait
    // on the desktop's notification service: neither runs on the caller's
    // thread, which is one of the MCP server's few workers.
    auto job = [ctx = ctx_, s = s_, ask_id, session_id, name = std::move(name), question = std::move(question)] {
        // A terminal in front shows that the agent waits, not what it asks:
        // the question is on the ask window's page, so only while that page
        // is in view does the terminal stand in for the toast.
        const bool ask_in_view = s.ask_in_view && s.ask_in_view();
        if (!ask_in_view)
            log::debug(kTarget, "ask toast shown: no page of the ask window is in view", {{"ask_id", ask_id}});
        if (ask_in_view && session_id && s.front) {
            const auto pids = ctx->store.pids_of(*session_id);
            if (!pids.empty()) {
                const auto chain = s.front->sample_foreground_chain(*ctx, s.foreground_limit);
                if (std::any_of(pids.begin(), pids.end(),
                                [&](auto p) { return std::find(chain.begin(), chain.end(), p) != chain.end(); })) {
                    log::debug(kTarget, "ask toast suppressed: session terminal is foreground (R-17.2)",
                               {{"ask_id", ask_id}});
                    return;
                }
            }
        }
        if (!ctx->notifier) return;
        const bool in_view = s.popup_in_view && s.popup_in_view();
        (void)ctx->notifier->notify_text(ToastKind::Ask, ask_id, name, question, in_view);
    };
    if (s_.spawn_blocking) {
        s_.spawn_blocking(std::move(job));
    } else {
        job();
    }
}

bool AppAskHost::update(const std::string& ask_id, std::optional<std::string> question,
                        std::optional<std::vector<std::string>> options, std::optional<std::string> detail) {
    const bool updated = ctx_->prompts->edit_ask(ask_id, [&](PendingAsk& a) {
        if (a.orphaned) return false;
        if (question && !question->empty()) a.question = std::move(*question);
        if (options) {
            if (options->empty()) {
                a.options.reset();
            } else {
                a.options = std::move(*options);
            }
        }
        if (detail) {
            if (detail->empty()) {
                a.detail.reset();
            } else {
                a.detail = std::move(*detail);
            }
        }
        // Still under the lock, so two updates of one ask never mix their files.
        persist_ask_file(*s_.disk, ctx_->data_dir, a, s_.clock->now_ms());
        return true;
    });
    if (!updated) return false;
    if (s_.push_ui_state) s_.push_ui_state();
    log::info(kTarget, "ask updated (R-19.5)", {{"ask_id", ask_id}});
    return true;
}

bool AppAskHost::cancel(const std::string& ask_id) { return cancel_pending_ask(*ctx_, s_, ask_id); }

Notice AppAskHost::notify(const std::string& message, const std::optional<std::string>& context) {
    const std::string id =
        "ntf-" + std::to_string(s_.clock->now_ms()) + "-" + std::to_string(g_notice_counter.fetch_add(1));
    const Settings settings = s_.load_settings ? s_.load_settings() : Settings{};
    if (!settings.notify_attention) {
        log::debug(kTarget, "notify_user suppressed: notifyAttention is off (R-9.5)");
        return {id, NoticeFate::Off};
    }
    const SessionMatch match = resolve_ask_session(*ctx_, context);
    const std::string key = match.session_id               ? "notify-" + *match.session_id
                            : context && !context->empty() ? "notify-" + *context
                                                           : std::string("notify-agent");
    ToastRequest req{key, asker_name(match.project, context), message, std::nullopt, ToastKind::Attention};
    // Whether the user is looking at the popup is decided now, when the agent
    // speaks; only the delivery, which may wait on the desktop's notification
    // service, leaves this thread.
    const bool in_view = s_.popup_in_view && s_.popup_in_view();
    // The agent is told what the person saw, so the caller waits for the
    // delivery, but never longer than the limit: a job that ends later writes
    // into a result nobody reads any more.
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<NoticeFate> fate;
    };
    auto outcome = std::make_shared<Outcome>();
    auto job = [ctx = ctx_, req = std::move(req), in_view, show_in_popup = s_.show_in_popup, outcome] {
        // The notifier holds a toast back only while the popup is in front or
        // when the same session had one moments ago. In front, the popup says
        // it instead: an agent told "delivered" must have been read.
        NoticeFate fate = NoticeFate::Failed;
        if (ctx->notifier && ctx->notifier->notify_toast(req, in_view))
            fate = NoticeFate::Shown;
        else if (in_view)
            fate = show_in_popup && show_in_popup(req.name, req.message) ? NoticeFate::InView : NoticeFate::Failed;
        else if (ctx->notifier)
            fate = NoticeFate::Throttled;
        {
            std::lock_guard lk(outcome->mu);
            outcome->fate = fate;
        }
        outcome->cv.notify_all();
    };
    if (s_.spawn_blocking) {
        s_.spawn_blocking(std::move(job));
    } else {
        job();
    }
    std::unique_lock lk(outcome->mu);
    outcome->cv.wait_for(lk, s_.notice_answer_limit, [&] { return outcome->fate.has_value(); });
    return {id, outcome->fate.value_or(NoticeFate::Unconfirmed)};
}

void AppAskHost::server_ready() { (void)recover_orphaned_asks(*ctx_, s_); }

std::size_t recover_orphaned_asks(SharedCtx& ctx, const PromptServices& s) {
    const fs::path dir = ctx.data_dir / kAsksFolder;
    const fs::path quarantine = ctx.data_dir / kQuarantineFolder;
    auto entries = s.disk->list(dir);
    if (!entries) return 0;
    std::vector<AskFileRecord> kept;
    for (const auto& e : *entries) {
        const fs::path path = dir / e.name;
        if (path.extension() != ".json") continue;
        auto rec = read_or_quarantine<AskFileRecord>(*s.disk, path, quarantine);
        if (!rec) continue;
        (void)s.disk->remove(path);
        kept.push_back(std::move(*rec));
    }
    for (auto& r : kept) {
        auto ask = std::make_shared<PendingAsk>();
        ask->id = std::move(r.id);
        ask->question = std::move(r.question);
        ask->session_id = std::move(r.session_id);
        ask->project = std::move(r.project);
        ask->options = std::move(r.options);
        ask->questions = std::move(r.questions);
        ask->detail = std::move(r.detail);
        ask->context = std::move(r.context);
        ask->orphaned = true;
        ctx.prompts->add_ask(std::move(ask));
    }
    if (!kept.empty()) {
        log::warn(kTarget, "recovered orphaned asks from a previous run, shown as expired (R-8.7)",
                  {{"recovered", kept.size()}});
        if (s.push_ui_state) s.push_ui_state();
        if (s.surface) s.surface(SurfaceTask::OrphanedAsks);
    }
    return kept.size();
}

}  // namespace tallyhand::app
