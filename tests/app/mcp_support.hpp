/*
 * Plays the application behind the ask interface, so that a test can act as the person. ask()
 * stores the request and keeps the sending half of a one-shot channel under a new id, while the
 * ticket takes the receiving half to the caller. An ask is open for as long as its sender stays in
 * the map; answer(), cancel() and drop() remove it. One mutex guards the records, and the getters
 * return copies that stay valid while other threads go on asking.
 */
#pragma once
// An AskHost that records what the MCP side asked of it, and whose asks the
// test answers, cancels or lets go.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/asks/ask_host.hpp"
#include "core/common/clock.hpp"

namespace tallyhand::test {

class RecordingAskHost final : public app::AskHost {
public:
    app::AskTicket ask(app::AskRequest request) override {
        std::lock_guard lk(mu_);
        auto [tx, rx] = make_oneshot<app::AskAnswer>();
        // The number is the count before this request is stored, so the first ask is ask-1-0 and
        // the number is also its index in asked().
        const std::string id = "ask-1-" + std::to_string(asked_.size());
        // Worked out before the request is moved from. Zero means no deadline; a timeout of 60
        // gives now plus 60000 ms plus the skew.
        const std::uint64_t deadline =
            request.timeout_seconds ? unix_now_ms() + *request.timeout_seconds * 1000 + deadline_skew_ms : 0;
        asked_.push_back(std::move(request));
        deadlines_[id] = deadline;
        senders_.emplace(id, std::move(tx));
        return app::AskTicket{id, std::move(rx), deadline};
    }
    bool update(const std::string& id, std::optional<std::string> q, std::optional<std::vector<std::string>> o,
                std::optional<std::string> d) override {
        std::lock_guard lk(mu_);
        // Recorded even when the id is not open, so a test also sees the updates that return
        // false.
        updates_.push_back({id, q, o, d});
        return senders_.count(id) > 0;
    }
    bool cancel(const std::string& id) override {
        std::lock_guard lk(mu_);
        // Noted before the lookup, so cancelling the same ask twice lists its id twice.
        cancelled_.push_back(id);
        auto it = senders_.find(id);
        if (it == senders_.end()) return false;
        (void)it->second.send(app::AskAnswer{"", app::AnswerKind::cancelled});
        senders_.erase(it);
        return true;
    }
    app::Notice notify(const std::string& message, const std::optional<std::string>& context) override {
        std::lock_guard lk(mu_);
        notices_.push_back({message, context});
        // The notice is already stored, hence the minus one: the first id is ntf-1-0.
        return {"ntf-1-" + std::to_string(notices_.size() - 1), notice_fate};
    }
    // What the next notifications answer.
    std::atomic<app::NoticeFate> notice_fate{app::NoticeFate::Shown};
    void server_ready() override {
        std::lock_guard lk(mu_);
        ++ready_;
    }

    // The user's answer (false when the ask is not open).
    bool answer(const std::string& id, app::AskAnswer a) {
        std::lock_guard lk(mu_);
        auto it = senders_.find(id);
        if (it == senders_.end()) return false;
        const bool sent = it->second.send(std::move(a));
        // Erased whatever send() returned, so an ask takes one answer at most.
        senders_.erase(it);
        return sent;
    }
    // The application lets the ask go without an answer.
    void drop(const std::string& id) {
        std::lock_guard lk(mu_);
        // Unlike cancel(), this sends nothing and leaves no entry in cancelled().
        senders_.erase(id);
    }
    bool waiting(const std::string& id) {
        std::lock_guard lk(mu_);
        auto it = senders_.find(id);
        return it != senders_.end() && it->second.receiver_alive();
    }
    // The server's wait for the answer has begun.
    bool listening(const std::string& id) {
        std::lock_guard lk(mu_);
        auto it = senders_.find(id);
        return it != senders_.end() && it->second.receiver_listening();
    }

    struct Update {
        std::string id;
        std::optional<std::string> question;
        std::optional<std::vector<std::string>> options;
        std::optional<std::string> detail;
    };
    std::vector<app::AskRequest> asked() {
        std::lock_guard lk(mu_);
        return asked_;
    }
    std::vector<std::string> cancelled() {
        std::lock_guard lk(mu_);
        return cancelled_;
    }
    std::vector<Update> updates() {
        std::lock_guard lk(mu_);
        return updates_;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> notices() {
        std::lock_guard lk(mu_);
        return notices_;
    }
    std::uint64_t deadline_of(const std::string& id) {
        std::lock_guard lk(mu_);
        // Entries outlive the answer to their ask. An unknown id reads as 0, just like an ask
        // without a timeout.
        return deadlines_[id];
    }
    int ready() {
        std::lock_guard lk(mu_);
        return ready_;
    }
    // Moves the application's deadline of later asks by this much.
    std::int64_t deadline_skew_ms = 0;

private:
    // Not recursive: a method that holds it must not call another one that locks it.
    std::mutex mu_;
    std::vector<app::AskRequest> asked_;
    std::map<std::string, OneshotSender<app::AskAnswer>> senders_;
    std::map<std::string, std::uint64_t> deadlines_;
    std::vector<std::string> cancelled_;
    std::vector<Update> updates_;
    std::vector<std::pair<std::string, std::optional<std::string>>> notices_;
    int ready_ = 0;
};

}  // namespace tallyhand::test
