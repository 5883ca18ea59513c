/*
 * Turns the byte stream of a tmux control client into two cached listings, one of attached clients
 * and one of panes. Bytes read by `take` are cut into lines and sorted into replies and
 * notifications; each reply is matched to the oldest entry in `pending_`, while notifications only
 * set the flags that cause a new request. `clients` drives the child's life: it starts it, asks
 * again, and calls `finish` when it has ended. `panes` uses the same child but does not start one.
 * Both hold `mu_`, which guards the child, the queue, the flags and the listings; the private
 * helpers take no lock and rely on their caller holding it.
 */
#include "platform/linux/tmux_control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "core/common/log.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace {

// The notifications after which a client may look at another pane: another
// client attached, left or changed session; a session's current window or a
// window's active pane changed; sessions or windows came or went; a session's
// activity moved (our subscription); a layout changed (a closed pane hands the
// focus on). "%session-changed" is about the control client itself.
constexpr std::array<std::string_view, 9> kMoves{
    "%client-session-changed", "%client-detached",       "%session-window-changed",
    "%window-pane-changed",    "%sessions-changed",      "%subscription-changed",
    "%window-close",           "%unlinked-window-close", "%layout-change",
};

// The notifications after which the pane listing is out of date.
constexpr std::array<std::string_view, 6> kReshapes{
    "%sessions-changed",      "%window-add",    "%window-close", "%unlinked-window-add",
    "%unlinked-window-close", "%layout-change",
};

// Without a space, `find` gives `npos` and the whole line is the word, as with a bare
// "%sessions-changed".
std::string_view first_word(std::string_view line) { return line.substr(0, line.find(' ')); }

// "%begin <time> <number> <flags>": flag 1 marks a command a control client sent.
bool sent_by_a_control_client(std::string_view line) {
    // The flags are the last field, so the search runs from the end: "%begin 1700000000 12 1"
    // leaves "1", which is odd and ours, while a final "0" is not.
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos) return false;
    const auto flags = line.substr(space + 1);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), value);
    // The whole field must be a number; "1x" stops the parse early and counts as not ours.
    return ec == std::errc() && p == flags.data() + flags.size() && (value & 1u) != 0;
}

}  // namespace

// Works piece by piece: text without a newline waits in `partial_` for the next call, and each
// completed line goes to `line`. One call may complete no line or many.
void TmuxControlStream::feed(std::string_view bytes, Update& out) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const auto piece = bytes.substr(0, nl);
        if (!overlong_) {
            // The check comes before the append, so `partial_` never grows past the cap. With
            // 65,000 bytes held, a piece of 600 makes 65,600, above 65,536: the held part is
            // dropped and the rest is skipped up to the next newline.
            if (partial_.size() + piece.size() > kTmuxControlLineCap) {
                overlong_ = true;
                partial_.clear();
            } else {
                partial_.append(piece);
            }
        }
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        // This newline ends the dropped line, so the next byte starts a normal one.
        if (overlong_) {
            overlong_ = false;
            continue;
        }
        std::string text = std::move(partial_);
        // A moved-from string has an unspecified value; clearing it keeps old text out of the next
        // line.
        partial_.clear();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        line(text, out);
    }
}

// Has two states. Inside a block, everything up to "%end" or "%error" is reply text, even a line
// that looks like a notification; outside, the first word decides what the line means.
void TmuxControlStream::line(std::string_view text, Update& out) {
    const auto word = first_word(text);
    if (block_) {
        if (word == "%end" || word == "%error") {
            block_->ok = word == "%end";
            // Blocks that do not answer a command of ours are read to their end but not reported,
            // since an extra reply would shift the matching against `pending_`.
            if (block_ours_) out.replies.push_back(std::move(*block_));
            block_.reset();
            return;
        }
        block_->lines.emplace_back(text);
        return;
    }
    if (word == "%begin") {
        block_.emplace();
        block_ours_ = sent_by_a_control_client(text);
        return;
    }
    if (word == "%exit") {
        out.exited = true;
        return;
    }
    // A word may be in both tables: "%layout-change" makes the client list and the pane list out
    // of date together.
    if (std::find(kMoves.begin(), kMoves.end(), word) != kMoves.end()) out.changed = true;
    if (std::find(kReshapes.begin(), kReshapes.end(), word) != kReshapes.end()) out.reshaped = true;
    // Anything else (pane output, other notifications, noise) says nothing
    // about where the clients look.
}

TmuxFrontFollower::TmuxFrontFollower(std::shared_ptr<Launcher> launcher, Options options)
    : launcher_(std::move(launcher)), opt_(std::move(options)) {
    // Attached like a person's terminal, but without the pane output, without
    // a say in window sizes and unable to change anything.
    opt_.tmux.args.insert(opt_.tmux.args.end(), {"-C", "attach-session", "-f", "no-output,ignore-size,read-only"});
}

TmuxFrontFollower::~TmuxFrontFollower() = default;

// Answers whether starting a control client is worthwhile. When the check itself cannot decide, it
// says true and leaves the verdict to tmux.
bool TmuxFrontFollower::server_exists() const {
    if (!opt_.socket) return true;
    struct stat st {};
    if (::stat(opt_.socket->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // A server that was killed leaves its socket behind; only one that
    // listens is there.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& path = opt_.socket->native();
    if (path.size() >= sizeof addr.sun_path) return true;  // tmux itself will say
    std::copy(path.begin(), path.end(), addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved before `close`, which may overwrite `errno`.
    const int error = errno;
    ::close(fd);
    // Only a refused connection or a vanished path means no server. Other errors, such as a full
    // backlog on this non-blocking socket, still count as one being there.
    return rc == 0 || (error != ECONNREFUSED && error != ENOENT);
}

bool TmuxFrontFollower::pending(Pending kind) const {
    return std::find(pending_.begin(), pending_.end(), kind) != pending_.end();
}

// Keeps at most one pane request under way. `reshaped_` is cleared only once the request is
// written, so a change that arrives while an answer is pending leads to another request after it.
void TmuxFrontFollower::refresh_panes() {
    if (child_ && !ended_ && reshaped_ && !pending(Pending::panes) && send(panes_command(), Pending::panes))
        reshaped_ = false;
}

std::string TmuxFrontFollower::panes_command() { return std::string("list-panes -a -F '") + kTmuxPaneFormat + "'\n"; }

std::string TmuxFrontFollower::list_command() { return std::string("list-clients -F '") + kTmuxClientFormat + "'\n"; }

// Needs a live `child_`. A command is queued only after it was written, which keeps `pending_` in
// step with the replies; a failed write marks the child as ended and leaves the cleanup to
// `finish`.
bool TmuxFrontFollower::send(std::string_view command, Pending kind) {
    if (!child_->write(command)) {
        ended_ = true;
        return false;
    }
    pending_.push_back(kind);
    return true;
}

void TmuxFrontFollower::start(std::uint64_t now) {
    auto child = launcher_->start_piped(opt_.tmux);
    if (!child) {
        ++short_runs_;
        // Doubles per short run: 1,000 ms, then 2,000, up to 1,000 << 6 = 64,000, cut to 60,000.
        // Limiting the shift to 6 keeps it from overflowing however many attempts fail.
        const std::uint64_t pause = std::min(kLongestPauseMs, kFirstPauseMs << std::min(short_runs_ - 1, 6u));
        next_start_ = now + pause;
        log::debug(kPlatformLog, "could not start the tmux control client",
                   {{"error", child.error()}, {"retry_in_ms", pause}});
        return;
    }
    child_ = std::move(*child);
    started_at_ = now;
    ended_ = false;
    dirty_ = false;
    // Set so that `refresh_panes` below sends the first pane request; the client list is asked for
    // directly, hence `dirty_` starts false.
    reshaped_ = true;
    pending_.clear();
    clients_.reset();
    panes_.reset();
    // A fresh parser, so that half a line or an open block from the previous child cannot mix with
    // this one's output.
    stream_ = TmuxControlStream{};
    if (send(kActivityCommand, Pending::activity) && send(list_command(), Pending::list)) refresh_panes();
}

void TmuxFrontFollower::finish(std::uint64_t now) {
    // Avoids unsigned wrap-around should the clock value be below the start time.
    const std::uint64_t ran = now >= started_at_ ? now - started_at_ : 0;
    child_.reset();
    pending_.clear();
    clients_.reset();
    panes_.reset();
    ended_ = false;
    std::uint64_t pause = 0;
    // A run of 12,000 ms gives no pause, so `clients` may start the next child in the same call;
    // one of 3,000 ms counts as short and lengthens the pause.
    if (ran >= kSettledMs) {
        short_runs_ = 0;
    } else {
        ++short_runs_;
        pause = std::min(kLongestPauseMs, kFirstPauseMs << std::min(short_runs_ - 1, 6u));
    }
    next_start_ = now + pause;
    log::debug(kPlatformLog, "the tmux control client ended", {{"ran_ms", ran}, {"retry_in_ms", pause}});
}

std::size_t TmuxFrontFollower::take(std::chrono::milliseconds wait) {
    auto got = child_->read(wait);
    if (!got.bytes.empty()) {
        TmuxControlStream::Update update;
        stream_.feed(got.bytes, update);
        for (auto& reply : update.replies) {
            if (pending_.empty()) break;
            const Pending kind = pending_.front();
            // Popped for failed replies too, because each command gets one answer; a failure
            // leaves the stored listing as it was.
            pending_.pop_front();
            if (kind == Pending::list && reply.ok) clients_ = std::move(reply.lines);
            if (kind == Pending::panes && reply.ok) panes_ = std::move(reply.lines);
        }
        if (update.changed) dirty_ = true;
        if (update.reshaped) {
            reshaped_ = true;
            // Done after the replies: a pane listing that came in the same read as a change may
            // predate it and is discarded.
            panes_.reset();
        }
    }
    // Checked after the bytes, so output that arrives together with the end is still taken in.
    if (got.ended) ended_ = true;
    return got.bytes.size();
}

std::optional<std::vector<std::string>> TmuxFrontFollower::clients() {
    std::lock_guard lk(mu_);
    const std::uint64_t now = opt_.clock->now_ms();
    // Reads without waiting first, so changes already reported are known before deciding whether
    // to ask again.
    if (child_) take(std::chrono::milliseconds(0));
    if (child_ && ended_) finish(now);
    if (!child_) {
        if (now < next_start_) return std::nullopt;
        if (!server_exists()) {
            // A server that starts later is followed at once.
            short_runs_ = 0;
            next_start_ = 0;
            return std::nullopt;
        }
        start(now);
        if (!child_) return std::nullopt;
    }
    // Ask again after every move, and wait a little for the answer; a slower
    // answer is taken by a later look.
    const auto until = std::chrono::steady_clock::now() + opt_.reply_wait;
    while (!ended_) {
        refresh_panes();
        // A change during a pending request waits for that answer, then sends a new request, as
        // the first may describe the state before the change.
        if (dirty_ && !pending(Pending::list)) {
            if (!send(list_command(), Pending::list)) break;
            dirty_ = false;
        }
        if (!pending(Pending::list)) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Stops at the deadline or when a read brings nothing. The previous list is then returned,
        // or none if no answer has come yet.
        if (left.count() <= 0 || take(left) == 0) break;
    }
    if (ended_) {
        finish(now);
        return std::nullopt;
    }
    return clients_;
}

std::optional<std::vector<std::string>> TmuxFrontFollower::panes() {
    std::lock_guard lk(mu_);
    if (!child_) return std::nullopt;
    take(std::chrono::milliseconds(0));
    if (ended_) {
        finish(opt_.clock->now_ms());
        return std::nullopt;
    }
    refresh_panes();
    // `refresh_panes` may just have failed or sent a request; in both cases the kept listing is
    // not current.
    if (ended_ || reshaped_ || pending(Pending::panes)) return std::nullopt;
    return panes_;
}

// Clears the pause and the count of short runs as well, so the next start is not delayed. The
// parser and `reshaped_` are left alone because `start` sets them anew.
void TmuxFrontFollower::stop() {
    std::lock_guard lk(mu_);
    child_.reset();
    pending_.clear();
    clients_.reset();
    panes_.reset();
    ended_ = false;
    dirty_ = false;
    short_runs_ = 0;
    next_start_ = 0;
}

bool TmuxFrontFollower::following() const {
    std::lock_guard lk(mu_);
    return child_ != nullptr;
}

std::uint64_t TmuxFrontFollower::next_start_ms() const {
    std::lock_guard lk(mu_);
    return next_start_;
}

}  // namespace tallyhand::platform
