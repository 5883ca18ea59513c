#include "platform/linux/terminal_linux.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;

namespace {

// The session tmux makes for us when no server runs yet.
constexpr const char* kOwnSession = "tallyhand";
// How far up a process's ancestors the pane holding it is looked for.
constexpr int kMaxAncestors = 64;
// The foreground chain's length, as on Windows.
constexpr std::size_t kMaxChain = 40;
// Why a process outside tmux has no pane.
constexpr const char* kNotInAPane = "the process does not run in a tmux pane";
// Every road of ours goes through tmux: without it this is the reason,
// whatever else is missing too.
constexpr const char* kNoTmux = "tmux is not installed (it was not found on the search path)";
// How long a look at what is in front may wait for tmux.
constexpr std::chrono::milliseconds kProbeLimit{1000};
// A registry file is a few hundred bytes.
constexpr std::uint64_t kRegistryFileCap = 64 * 1024;
// How long a failed look at the panes is the answer for the processes older
// than it: a tmux that does not answer is asked again at the next pass of a
// caller, not once for each process that pass asks about.
constexpr std::uint64_t kFailedLookKeptMs = 2'000;

template <class N>
std::optional<N> parse_number(std::string_view s) {
    N v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    for (auto line : split(s, '\n')) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// A text followed by a number. (Spelled out: "text" + std::to_string(n)
// trips a false -Wrestrict warning of g++ 12 in optimised builds.)
template <class N>
std::string numbered(std::string_view text, N n) {
    std::string out(text);
    out += std::to_string(n);
    return out;
}

// "@12" -> 12, "%3" -> 3.
std::optional<std::uint32_t> id_number(std::string_view id, char sigil) {
    if (id.size() < 2 || id.front() != sigil) return std::nullopt;
    return parse_number<std::uint32_t>(id.substr(1));
}

// Appends `more` to a command line as a further command.
void then(std::vector<std::string>& line, std::vector<std::string> more) {
    if (!line.empty()) line.emplace_back(";");
    line.insert(line.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Turns key records back into what tmux sends: runs of literal text, with
// Enter for a carriage return. A high surrogate waits for its partner, which
// may arrive in the next chunk.
class TmuxInput final : public ConsoleInput {
public:
    TmuxInput(const TmuxHost& host, std::string pane) : host_(host), pane_(std::move(pane)) {}

    Result<std::size_t> write(std::span<const KeyRecord> records) override {
        std::vector<std::string> line;
        std::string text;
        auto flush_text = [&] {
            if (text.empty()) return;
            then(line, {"send-keys", "-t", pane_, "-l", "--", tmux_literal_arg(text)});
            text.clear();
        };
        for (const auto& r : records) {
            if (!r.key_down) continue;
            const char16_t u = r.unicode_char;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (high_) utf8::append(text, 0xFFFD);
                high_ = u;
                continue;
            }
            char32_t cp = u;
            if (u >= 0xDC00 && u <= 0xDFFF) {
                cp = high_ ? 0x10000 + ((static_cast<char32_t>(*high_) - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD;
                high_.reset();
            } else if (high_) {
                utf8::append(text, 0xFFFD);
                high_.reset();
            }
            if (cp == U'\r') {
                flush_text();
                then(line, {"send-keys", "-t", pane_, "Enter"});
            } else if (cp != 0) {  // a NUL cannot travel in an argument
                utf8::append(text, cp);
            }
        }
        flush_text();
        if (!line.empty()) {
            auto r = host_.run(line);
            if (!r) return err(r.error());
        }
        return records.size();
    }

private:
    const TmuxHost& host_;
    std::string pane_;
    std::optional<char16_t> high_;
};

}  // namespace

std::string tmux_literal_arg(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out.back() == ';') {
        out.back() = '\\';
        out.push_back(';');
    }
    return out;
}

std::string tmux_format_arg(std::string_view text) {
    std::string doubled;
    doubled.reserve(text.size());
    for (char c : text) {
        doubled.push_back(c);
        if (c == '#') doubled.push_back('#');
    }
    return tmux_literal_arg(doubled);
}

std::optional<WindowHandle> tmux_window_handle(std::uint32_t server_pid, std::string_view window_id) {
    auto n = id_number(window_id, '@');
    if (!n || server_pid == 0) return std::nullopt;
    return (static_cast<WindowHandle>(server_pid) << 32) | *n;
}

std::optional<WindowHandle> terminal_window_handle(const ProcessEntry& emulator) {
    if (emulator.pid == 0 || emulator.created_at == 0) return std::nullopt;
    return (static_cast<WindowHandle>(emulator.pid) << 32) | kTerminalWindowMark |
           (emulator.created_at & (kTerminalWindowMark - 1));
}

bool is_terminal_window_handle(WindowHandle window) { return (window & kTerminalWindowMark) != 0; }

std::optional<ProcessEntry> terminal_of(const ProcessControl& processes, std::uint32_t pid) {
    auto self = processes.info(pid);
    if (!self || self->terminal == 0) return std::nullopt;
    std::vector<std::uint32_t> seen{pid};
    for (std::uint32_t cur = self->parent_pid; cur != 0 && seen.size() < kMaxAncestors;) {
        if (std::find(seen.begin(), seen.end(), cur) != seen.end()) return std::nullopt;
        seen.push_back(cur);
        auto info = processes.info(cur);
        if (!info) return std::nullopt;
        // The first ancestor outside the terminal holds its other end.
        if (info->terminal != self->terminal) return info;
        cur = info->parent_pid;
    }
    return std::nullopt;
}

TabRuntimeId tmux_tab_id(WindowHandle window) {
    return {static_cast<std::int32_t>(window >> 32), static_cast<std::int32_t>(window & 0xFFFFFFFFu)};
}

TmuxOptions tmux_options_from_path(std::string_view path_value) {
    TmuxOptions o;
    auto find = [&](const char* name) -> std::optional<fs::path> {
        auto p = find_program(name, path_value);
        if (!p) return std::nullopt;
        return *p;
    };
    o.tmux = find("tmux");
    o.claude = find("claude");
    o.env_program = find("env");
    return o;
}

fs::path tmux_socket_path(const std::vector<std::string>& server_args, const Environment& env, std::uint32_t uid) {
    std::optional<std::string> label, path;
    for (std::size_t i = 0; i < server_args.size(); ++i) {
        const std::string& a = server_args[i];
        for (auto [flag, into] : {std::pair{"-S", &path}, std::pair{"-L", &label}}) {
            if (a == flag && i + 1 < server_args.size()) {
                *into = server_args[i + 1];
            } else if (a.size() > 2 && a.starts_with(flag)) {
                *into = a.substr(2);
            }
        }
    }
    if (path) return *path;
    if (!label) {
        auto tmux = env.get("TMUX");
        if (tmux && !tmux->empty() && tmux->front() != ',') return tmux->substr(0, tmux->find(','));
        label = "default";
    }
    fs::path dir = "/tmp";
    if (auto tmpdir = env.get("TMUX_TMPDIR"); tmpdir && !tmpdir->empty() && tmpdir->front() == '/') {
        struct stat st {};
        if (::stat(tmpdir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dir = *tmpdir;
    }
    return dir / numbered("tmux-", uid) / *label;
}

TmuxHost::TmuxHost(TmuxOptions options, std::shared_ptr<Launcher> launcher,
                   std::shared_ptr<const ProcessControl> processes)
    : opt_(std::move(options)), launcher_(std::move(launcher)), processes_(std::move(processes)) {}

TmuxHost::~TmuxHost() = default;

bool TmuxHost::server_listens() const {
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
    const int error = errno;
    ::close(fd);
    return rc == 0 || (error != ECONNREFUSED && error != ENOENT);
}

Result<std::string> TmuxHost::run(const std::vector<std::string>& args) const { return run(args, opt_.time_limit); }

Result<std::string> TmuxHost::run(const std::vector<std::string>& args, std::chrono::milliseconds limit) const {
    if (!opt_.tmux) return err(kNoTmux);
    LaunchRequest job;
    job.program = opt_.tmux->string();
    job.args = opt_.server_args;
    job.args.insert(job.args.end(), args.begin(), args.end());
    job.env_remove = opt_.env_remove;
    job.time_limit = limit;
    job.max_capture_bytes = 1u << 20;
    auto out = launcher_->run(job);
    if (!out) return err("could not start tmux: " + out.error());
    if (out->timed_out) return err("tmux did not answer in time");
    if (!out->succeeded()) {
        auto said = std::string(text::trim(out->err));
        if (!said.empty()) return err(said);
        if (out->exit_code) return err(numbered("tmux ended with code ", *out->exit_code));
        return err(numbered("tmux ended by signal ", out->signal.value_or(0)));
    }
    return std::move(out->out);
}

std::vector<TmuxHost::Pane> TmuxHost::panes_from(const std::vector<std::string_view>& lines) {
    std::vector<Pane> panes;
    for (auto line : lines) {
        auto f = split(line, '\t');
        if (f.size() != 5) continue;
        auto server = parse_number<std::uint32_t>(f[0]);
        auto pid = parse_number<std::uint32_t>(f[4]);
        if (!server || !pid) continue;
        panes.push_back({*server, std::string(f[1]), std::string(f[2]), std::string(f[3]), *pid});
    }
    return panes;
}

Result<std::vector<TmuxHost::Pane>> TmuxHost::list_panes() const {
    auto out = run({"list-panes", "-a", "-F", kTmuxPaneFormat});
    if (!out) return err(out.error());
    return panes_from(lines_of(*out));
}

Result<TmuxHost::PaneListing> TmuxHost::recent_panes(bool fresh, std::uint64_t started) const {
    std::lock_guard lk(panes_mu_);
    if (!fresh && panes_) {
        PaneListing kept = *panes_;
        kept.fresh = false;
        return kept;
    }
    if (failed_ && failed_->taken_at && started != 0 && started < *failed_->taken_at &&
        opt_.clock->now_ms() - failed_->ended_ms < kFailedLookKeptMs)
        return err(failed_->error);
    PaneListing listing;
    listing.fresh = true;
    // Taken before tmux is asked: every process older than this is listed
    // with its pane.
    listing.taken_at = processes_->created_at_now();
    auto listed = list_panes();
    if (listed) {
        for (auto& p : *listed) {
            if (auto info = processes_->info(p.pane_pid)) p.pane_started = info->created_at;
        }
        listing.panes = std::move(*listed);
    } else if (!opt_.tmux || !server_listens()) {
        // No server: no panes, as surely as a listing would say.
        listing.no_server = listed.error();
    } else {
        panes_.reset();
        failed_ = FailedLook{listed.error(), listing.taken_at, opt_.clock->now_ms()};
        ++version_;
        return err(listed.error());
    }
    failed_.reset();
    auto same_pane = [](const Pane& a, const Pane& b) {
        return a.server_pid == b.server_pid && a.window == b.window && a.pane == b.pane && a.pane_pid == b.pane_pid &&
               a.pane_started == b.pane_started;
    };
    if (!panes_ || panes_->no_server.has_value() != listing.no_server.has_value() ||
        !std::equal(panes_->panes.begin(), panes_->panes.end(), listing.panes.begin(), listing.panes.end(), same_pane))
        ++version_;
    panes_ = listing;
    return listing;
}

std::set<ProcessMark> TmuxHost::ended() const {
    std::set<ProcessMark> followed;
    {
        std::lock_guard lk(panes_mu_);
        if (panes_) {
            for (const auto& p : panes_->panes)
                if (p.pane_started != 0) followed.insert({p.pane_pid, p.pane_started});
        }
    }
    {
        std::lock_guard lk(terminals_mu_);
        for (const auto& [window, program] : terminals_) followed.insert(program);
    }
    // Every look asks about all of them: the process table lets go of those
    // left out.
    return processes_->ended_among(followed);
}

bool TmuxHost::still_there(const Pane& pane, const std::set<ProcessMark>& ended) {
    return pane.pane_started != 0 && !ended.contains({pane.pane_pid, pane.pane_started});
}

bool TmuxHost::terminal_runs(WindowHandle window, const std::set<ProcessMark>& ended) const {
    {
        std::lock_guard lk(terminals_mu_);
        if (auto it = terminals_.find(window); it != terminals_.end()) {
            if (!ended.contains(it->second)) return true;
            terminals_.erase(it);
            return false;
        }
    }
    auto emulator = processes_->info(static_cast<std::uint32_t>(window >> 32));
    if (!emulator || terminal_window_handle(*emulator) != window) return false;
    std::lock_guard lk(terminals_mu_);
    terminals_.insert_or_assign(window, ProcessMark{emulator->pid, emulator->created_at});
    return true;
}

std::vector<TmuxHost::Client> TmuxHost::clients_from(const std::vector<std::string_view>& lines) {
    std::vector<Client> clients;
    for (auto line : lines) {
        auto f = split(line, '\t');
        if (f.size() != 7) continue;
        auto activity = parse_number<std::uint64_t>(f[0]);
        auto server = parse_number<std::uint32_t>(f[2]);
        auto pid = parse_number<std::uint32_t>(f[6]);
        if (!activity || !server || !pid || f[1].empty()) continue;
        clients.push_back(
            {*activity, std::string(f[1]), {*server, std::string(f[3]), std::string(f[4]), std::string(f[5]), *pid}});
    }
    return clients;
}

std::optional<TmuxHost::Client> TmuxHost::most_recent(const std::vector<Client>& clients) {
    if (clients.empty()) return std::nullopt;
    // The first of equals: activity is kept in whole seconds.
    return *std::max_element(clients.begin(), clients.end(),
                             [](const Client& a, const Client& b) { return a.activity < b.activity; });
}

Result<std::vector<TmuxHost::Client>> TmuxHost::list_clients(std::optional<std::chrono::milliseconds> limit) const {
    auto out = run({"list-clients", "-F", kTmuxClientFormat}, limit.value_or(opt_.time_limit));
    if (!out) return err(out.error());
    return clients_from(lines_of(*out));
}

std::optional<TmuxHost::Client> TmuxHost::most_recent_client(std::optional<std::chrono::milliseconds> limit) const {
    auto clients = list_clients(limit);
    if (!clients) return std::nullopt;
    return most_recent(*clients);
}

namespace {

// The numbers of a process's open files; none when they cannot be read.
std::optional<std::vector<int>> open_fds(std::uint32_t pid) {
    DIR* dir = ::opendir(numbered("/proc/", pid).append("/fd").c_str());
    if (!dir) return std::nullopt;
    std::vector<int> fds;
    while (const dirent* e = ::readdir(dir)) {
        if (auto fd = parse_number<int>(e->d_name)) fds.push_back(*fd);
    }
    ::closedir(dir);
    return fds;
}

// Whether a process's open file `fd` is a terminal (a pseudo-terminal's
// either end).
bool is_terminal_fd(std::uint32_t pid, int fd) {
    char target[64];
    const std::string link = numbered("/proc/", pid).append("/fd/").append(std::to_string(fd));
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) return false;
    const std::string_view to(target, static_cast<std::size_t>(len));
    return to == "/dev/ptmx" || to.starts_with("/dev/pts/");
}

}  // namespace

std::optional<std::set<int>> TmuxHost::server_terminals(std::uint32_t server_pid) {
    if (server_pid == 0) return std::nullopt;
    auto fds = open_fds(server_pid);
    if (!fds) return std::nullopt;
    std::set<int> terminals;
    for (const int fd : *fds)
        if (is_terminal_fd(server_pid, fd)) terminals.insert(fd);
    return terminals;
}

bool TmuxHost::front_may_have_moved() const {
    if (!front_.known || !front_.watching_all || !front_.server_terminals) return true;
    const std::uint64_t now = opt_.clock->now_ms();
    if (now < front_.asked_at_ms || now - front_.asked_at_ms >= static_cast<std::uint64_t>(opt_.front_recheck.count()))
        return true;
    // Anything read from a client's terminal is the person's input, which may
    // have switched a window, a pane, a session or the client in front.
    for (const auto& [tty, w] : front_.watched)
        if (w.read->load()) return true;
    // A client or a pane that came or went: a terminal of the server gone,
    // or a new one. Only the files not known as terminals are looked at.
    const auto fds = open_fds(front_.server_pid);
    if (!fds) return true;
    const std::set<int>& known = *front_.server_terminals;
    std::size_t still = 0;
    for (const int fd : *fds) {
        if (known.contains(fd)) {
            ++still;
        } else if (is_terminal_fd(front_.server_pid, fd)) {
            return true;
        }
    }
    return still != known.size();
}

void TmuxHost::remember_front(const std::vector<Client>& clients, std::uint32_t server_pid,
                              std::optional<std::set<int>> terminals) const {
    front_.known = true;
    front_.asked_at_ms = opt_.clock->now_ms();
    front_.client = most_recent(clients);
    front_.server_pid = server_pid;
    front_.server_terminals = server_pid != 0 ? std::move(terminals) : std::nullopt;
    // A watch not yet read stays; a spent one, or a client new to us, gets a
    // new one. A refused watch (the person's inotify instances all taken)
    // leaves every look asking tmux, and is asked for again at the next
    // answer, so it is had as soon as there is room.
    std::map<std::string, TerminalWatch> watched;
    bool all = opt_.watcher != nullptr;
    for (const auto& c : clients) {
        if (watched.contains(c.tty)) continue;
        if (auto it = front_.watched.find(c.tty); it != front_.watched.end() && !it->second.read->load()) {
            watched.emplace(c.tty, std::move(it->second));
            continue;
        }
        if (!opt_.watcher) continue;
        auto read = std::make_shared<std::atomic<bool>>(false);
        auto watch = opt_.watcher->watch_first_read(c.tty, [read](const FolderEvent&) { read->store(true); });
        if (!watch) {
            all = false;
            continue;
        }
        watched.emplace(c.tty, TerminalWatch{std::move(*watch), std::move(read)});
    }
    // The watches of the rest end here.
    front_.watched = std::move(watched);
    front_.watching_all = all;
}

std::optional<TmuxHost::Client> TmuxHost::front_client(std::chrono::milliseconds limit) const {
    std::lock_guard lock(front_mu_);
    const bool moved = front_moved_.exchange(false);
    if (!moved && !front_may_have_moved()) return front_.client;
    // No tmux runs while no server listens. (Asked only now: the look at the
    // socket is a connection the server counts among its files a moment.)
    if (!server_listens()) {
        front_ = FrontMemory{};
        return std::nullopt;
    }
    // Read before tmux is asked: what changes meanwhile is seen at the next look.
    std::uint32_t server = front_.server_pid;
    auto files = server_terminals(server);
    auto clients = list_clients(limit);
    if (!clients) {
        front_ = FrontMemory{};
        return std::nullopt;
    }
    if (!clients->empty() && clients->front().pane.server_pid != server) {
        // Another server than the one counted (or the first answer): counted
        // now, so the next look compares like with like.
        server = clients->front().pane.server_pid;
        files = server_terminals(server);
    }
    // With no client attached the server is not named; every look asks
    // until one is.
    remember_front(*clients, clients->empty() ? 0 : server, files);
    return front_.client;
}

std::optional<std::string> TmuxHost::registry_pane(std::uint32_t pid) const {
    if (!opt_.registry_dir) return std::nullopt;
    disk::RealDisk disk;
    auto bytes = disk.read(*opt_.registry_dir / (numbered("", pid) += ".json"), kRegistryFileCap);
    if (!bytes) return std::nullopt;
    auto doc = json::parse(json::strip_bom(*bytes));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("tmux");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    // "<session>:@<window>.%<pane>"; the session name may hold anything.
    const auto& where = it->get_ref<const std::string&>();
    auto dot = where.rfind(".%");
    if (dot == std::string::npos || !id_number(std::string_view(where).substr(dot + 1), '%')) return std::nullopt;
    return where.substr(dot + 1);
}

Result<TmuxHost::Pane, ConsoleError> TmuxHost::pane_of(std::uint32_t pid) const {
    const auto self = processes_->info(pid);
    if (!self) return err(ConsoleError{ConsoleError::Kind::unreachable, std::strerror(ESRCH)});
    // Whatever server or terminal the process runs in, nothing here can be
    // asked of it: say the cause, not a server "not followed".
    if (!opt_.tmux) return err(ConsoleError{ConsoleError::Kind::unreachable, kNoTmux});
    std::vector<std::uint32_t> ancestors;
    for (std::uint32_t cur = pid; cur != 0 && ancestors.size() < kMaxAncestors;) {
        if (std::find(ancestors.begin(), ancestors.end(), cur) != ancestors.end()) break;
        ancestors.push_back(cur);
        auto info = processes_->info(cur);
        if (!info) break;
        cur = info->parent_pid;
    }
    auto holds = [&](const Pane& p) {
        return std::find(ancestors.begin(), ancestors.end(), p.pane_pid) != ancestors.end();
    };
    const auto hint = registry_pane(pid);
    auto search = [&](const std::vector<Pane>& panes) -> std::optional<Pane> {
        // The pane Claude Code recorded, when it is on this server and still
        // holds the process; a stale or foreign record falls through to the
        // search.
        if (hint) {
            for (const auto& p : panes) {
                if (p.pane == *hint && holds(p)) return p;
            }
        }
        for (auto a : ancestors) {
            for (const auto& p : panes) {
                if (p.pane_pid == a) return p;
            }
        }
        return std::nullopt;
    };
    // The kept listing answers when it holds the pane and the pane's process
    // is still the one listed, and when the process is older than the
    // listing and in none of its panes; otherwise tmux is asked.
    auto listing = recent_panes(false, self->created_at);
    if (listing && !listing->fresh) {
        auto found = search(listing->panes);
        if (found && still_there(*found, ended())) return *found;
        // A server that started since the listing said there was none is asked.
        if (found || !listing->covers(self->created_at) || (listing->no_server && server_listens()))
            listing = recent_panes(true, self->created_at);
    }
    if (!listing || listing->no_server) {
        const std::vector<Pane> none;
        const auto outside = not_in_a_pane(ancestors, none);
        if (outside != kNotInAPane) return err(ConsoleError{ConsoleError::Kind::unreachable, outside});
        return err(ConsoleError{ConsoleError::Kind::unreachable, listing ? *listing->no_server : listing.error()});
    }
    if (auto found = search(listing->panes)) return *found;
    return err(ConsoleError{ConsoleError::Kind::unreachable, not_in_a_pane(ancestors, listing->panes)});
}

std::string TmuxHost::not_in_a_pane(const std::vector<std::uint32_t>& ancestors, const std::vector<Pane>& panes) const {
    // A pane's process is a child of its server: a tmux ancestor that is not
    // the followed server's process is a server of its own.
    for (std::size_t i = 1; i < ancestors.size(); ++i) {
        auto info = processes_->info(ancestors[i]);
        if (!info || (info->name != "tmux" && !info->comm.starts_with("tmux"))) continue;
        const bool ours =
            std::any_of(panes.begin(), panes.end(), [&](const Pane& p) { return p.server_pid == ancestors[i]; });
        if (ours) break;
        std::string said = "the process runs in a tmux server that is not followed";
        if (opt_.socket) said += " (the one followed listens on " + opt_.socket->string() + ")";
        return said;
    }
    return kNotInAPane;
}

Result<ConsoleWindow, ConsoleError> TmuxHost::find_console_window(std::uint32_t pid) {
    auto pane = pane_of(pid);
    if (!pane) {
        // Outside tmux the window is the terminal program's, named by its
        // process id and start time so that a reused id is another window.
        if (!processes_->info(pid)) return err(pane.error());
        auto emulator = terminal_of(*processes_, pid);
        auto handle = emulator ? terminal_window_handle(*emulator) : std::nullopt;
        if (!handle) return err(pane.error());
        {
            std::lock_guard lk(terminals_mu_);
            terminals_.insert_or_assign(*handle, ProcessMark{emulator->pid, emulator->created_at});
        }
        return ConsoleWindow{*handle, "", pane.error().os_text};
    }
    auto handle = tmux_window_handle(pane->server_pid, pane->window);
    if (!handle) return err(ConsoleError{ConsoleError::Kind::no_window, "tmux did not name the pane's window"});
    return ConsoleWindow{*handle, pane->pane};
}

bool TmuxHost::window_exists(WindowHandle window) { return existing_windows({window}).contains(window); }

std::set<WindowHandle> TmuxHost::existing_windows(const std::set<WindowHandle>& windows) {
    std::set<WindowHandle> out;
    if (windows.empty()) return out;
    // The window watch asks this of every window every few seconds: a window
    // whose listed pane still runs the process it ran is there, and neither
    // tmux nor the process table is asked until a followed process ends.
    const auto gone = ended();
    std::vector<WindowHandle> in_tmux;
    for (const auto w : windows) {
        if (!is_terminal_window_handle(w)) {
            in_tmux.push_back(w);
        } else if (terminal_runs(w, gone)) {
            out.insert(w);
        }
    }
    if (in_tmux.empty()) return out;
    auto holds = [&](const std::vector<Pane>& panes, WindowHandle window, bool check) {
        return std::any_of(panes.begin(), panes.end(), [&](const Pane& p) {
            return tmux_window_handle(p.server_pid, p.window) == window && (!check || still_there(p, gone));
        });
    };
    // tmux is asked once, and only when a window's pane process ended or a
    // window is not in the kept listing.
    std::vector<WindowHandle> unsure;
    auto listing = recent_panes(false);
    if (listing && !listing->fresh) {
        for (const auto w : in_tmux) {
            if (holds(listing->panes, w, true)) {
                out.insert(w);
            } else {
                unsure.push_back(w);
            }
        }
        if (unsure.empty()) return out;
        listing = recent_panes(true);
    } else {
        unsure = std::move(in_tmux);
    }
    if (!listing) return out;
    for (const auto w : unsure)
        if (holds(listing->panes, w, false)) out.insert(w);
    return out;
}

std::string TmuxHost::window_process_image(WindowHandle window) {
    if (!window_exists(window)) return {};
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(window >> 32) / "exe", ec);
    if (!ec) return exe.string();
    if (is_terminal_window_handle(window)) return {};
    return opt_.tmux ? opt_.tmux->string() : std::string();
}

Result<std::vector<TerminalTab>> TmuxHost::list_tabs(WindowHandle window) {
    if (is_terminal_window_handle(window)) return err("the terminal window has no tabs that can be read");
    // Sessions are the tab strips: the windows of the session holding this one.
    auto out = run({"list-windows", "-a", "-F", "#{pid}\t#{session_id}\t#{window_id}\t#{window_name}"});
    if (!out) return err(out.error());
    struct Row {
        std::string session;
        WindowHandle handle;
        std::string name;
    };
    std::vector<Row> rows;
    std::optional<std::string> session;
    for (auto line : lines_of(*out)) {
        auto f = split(line, '\t');
        if (f.size() < 4) continue;
        auto server = parse_number<std::uint32_t>(f[0]);
        auto handle = server ? tmux_window_handle(*server, f[2]) : std::nullopt;
        if (!handle) continue;
        // A name that holds a tab is put back together.
        auto name_at = f[0].size() + f[1].size() + f[2].size() + 3;
        rows.push_back({std::string(f[1]), *handle, std::string(line.substr(name_at))});
        if (*handle == window) session = rows.back().session;
    }
    if (!session) return err("the window no longer exists");
    std::vector<TerminalTab> tabs;
    for (const auto& r : rows) {
        if (r.session == *session) tabs.push_back({r.name, tmux_tab_id(r.handle)});
    }
    return tabs;
}

Result<void> TmuxHost::select_tab(WindowHandle window, std::size_t index) {
    auto tabs = list_tabs(window);
    if (!tabs) return err(tabs.error());
    if (index >= tabs->size() || !(*tabs)[index].runtime_id) return err("there is no such tab");
    auto r = run({"select-window", "-t", numbered("@", (*(*tabs)[index].runtime_id)[1])});
    front_moved_ = true;
    if (!r) return err(r.error());
    return {};
}

void TmuxHost::raise_window(const ConsoleWindow& window) {
    // A terminal program's own window cannot be raised from here.
    if (is_terminal_window_handle(window.handle)) return;
    const std::string target = window.pane.empty() ? numbered("@", window.handle & 0xFFFFFFFFu) : window.pane;
    std::vector<std::string> line{"select-window", "-t", target};
    if (!window.pane.empty()) then(line, {"select-pane", "-t", window.pane});
    if (auto client = most_recent_client()) then(line, {"switch-client", "-c", client->tty, "-t", target});
    (void)run(line);
    front_moved_ = true;
}

Result<std::unique_ptr<ConsoleInput>, ConsoleError> TmuxHost::open_console_input(std::uint32_t pid) {
    auto pane = pane_of(pid);
    if (!pane) return err(pane.error());
    return std::unique_ptr<ConsoleInput>(std::make_unique<TmuxInput>(*this, pane->pane));
}

std::vector<std::uint32_t> TmuxHost::foreground_chain(std::chrono::milliseconds limit) {
    // At most one tmux call (killed at the limit); the rest is read from /proc.
    if (!opt_.tmux) return {};
    auto client = front_client(std::min(limit, opt_.time_limit));
    if (!client) return {};
    auto pane_process = processes_->info(client->pane.pane_pid);
    if (!pane_process || pane_process->foreground_group == 0) return {};
    std::vector<std::uint32_t> chain;
    std::uint32_t cur = pane_process->foreground_group;
    while (chain.size() < kMaxChain) {
        chain.push_back(cur);
        auto info = processes_->info(cur);
        if (!info || info->parent_pid == 0 || info->parent_pid == cur) break;
        cur = info->parent_pid;
    }
    return chain;
}

ForegroundProbe TmuxHost::probe_foreground() {
    if (!opt_.tmux) return {};
    auto client = front_client(std::min(kProbeLimit, opt_.time_limit));
    if (!client) return {};
    auto handle = tmux_window_handle(client->pane.server_pid, client->pane.window);
    if (!handle) return {};
    ForegroundProbe probe;
    probe.kind = ForegroundProbe::Kind::terminal;
    probe.terminal.tab_runtime_id = tmux_tab_id(*handle);
    probe.terminal.pid = client->pane.pane_pid;
    return probe;
}

Result<std::vector<std::string>> TmuxHost::command_of(const SessionTab& tab) const {
    const std::optional<std::filesystem::path> claude = opt_.claude ? opt_.claude : tab.program;
    if (!claude) return err("claude was not found on the search path");
    std::vector<std::string> argv;
    // One word alone would go through the shell; two never do.
    if (tab.claude_args.empty()) {
        if (!opt_.env_program) return err("env was not found on the search path");
        if (claude->string().find('=') != std::string::npos)
            return err("the path of claude holds \"=\", so it cannot be started on its own");
        argv.push_back(opt_.env_program->string());
    }
    argv.push_back(claude->string());
    argv.insert(argv.end(), tab.claude_args.begin(), tab.claude_args.end());
    std::vector<std::string> out;
    for (auto& a : argv) out.push_back(tmux_literal_arg(a));
    return out;
}

Result<std::vector<std::string>> TmuxHost::tab_words(const char* verb, const SessionTab& tab,
                                                     const std::vector<std::string>& extra) const {
    auto command = command_of(tab);
    if (!command) return err(command.error());
    std::vector<std::string> words{verb};
    words.insert(words.end(), extra.begin(), extra.end());
    words.insert(words.end(), {"-c", tmux_format_arg(tab.folder.string())});
    if (!tab.title.empty()) words.insert(words.end(), {"-n", tmux_format_arg(tab.title)});
    words.emplace_back("--");
    words.insert(words.end(), command->begin(), command->end());
    return words;
}

Result<void> TmuxHost::open_tabs(const std::vector<SessionTab>& tabs, TabPlacement placement) {
    if (tabs.empty()) return {};
    if (!opt_.tmux) return err(kNoTmux);
    // No server answers: the first tab starts one, in a session of our own.
    const bool running = list_clients().ok();
    std::optional<Client> client = running ? most_recent_client() : std::nullopt;
    std::vector<std::string> line;
    std::size_t first = 0;
    if (!running) {
        auto w = tab_words("new-session", tabs[0], {"-d", "-s", kOwnSession});
        if (!w) return err(w.error());
        then(line, std::move(*w));
        first = 1;
    } else if (placement == TabPlacement::new_window) {
        auto w = tab_words("new-session", tabs[0], {"-d", "-P", "-F", "#{session_id}"});
        if (!w) return err(w.error());
        then(line, std::move(*w));
        first = 1;
    }
    for (std::size_t i = first; i < tabs.size(); ++i) {
        std::vector<std::string> extra;
        // After a new-session in the same line, new windows go to that session.
        if (line.empty() && client) extra = {"-t", client->pane.session + ":"};
        if (!line.empty() || placement == TabPlacement::new_window) extra.insert(extra.begin(), "-d");
        auto w = tab_words("new-window", tabs[i], extra);
        if (!w) return err(w.error());
        then(line, std::move(*w));
    }
    auto out = run(line);
    front_moved_ = true;
    if (!out) return err(out.error());
    // A new window of tabs comes to the front like a new terminal window.
    if (running && placement == TabPlacement::new_window && client) {
        auto lines = lines_of(*out);
        if (!lines.empty()) (void)run({"switch-client", "-c", client->tty, "-t", std::string(lines.front())});
    }
    return {};
}

Result<void> TmuxHost::open_console(const SessionTab& tab, bool /*resuming*/) {
    if (!opt_.tmux) return err(kNoTmux);
    auto w = tab_words("new-session", tab, {"-d"});
    if (!w) return err(w.error());
    auto out = run(*w);
    if (!out) return err(out.error());
    return {};
}

}  // namespace tallyhand::platform
