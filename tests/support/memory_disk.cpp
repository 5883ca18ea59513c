/*
 * Keeps a tree of files in memory, as nodes keyed by normalised path, for tests of code that works
 * through the disk interface. Setup calls such as `add_file` and `set_facts` change the nodes
 * directly. A call such as `stat` or `replace` takes the mutex, normalises its path, leads it
 * through the held folders, looks for a planned failure and only then touches the nodes. Helpers
 * named `_locked`, and `injected`, take no lock themselves and need the caller to hold it.
 * Counters of opens, writes and asks let a test see what was done.
 */
#include "tests/support/memory_disk.hpp"

#include <algorithm>
#include <cstring>

namespace tallyhand::test {

namespace fs = std::filesystem;
using disk::EntryInfo;
using disk::EntryKind;

namespace {

std::error_code code(std::errc e) { return std::make_error_code(e); }

// An open file shares the buffer that its node had at the time of opening. Writers give the node a
// new buffer instead of changing the old one, so size, time and bytes stay as they were, even
// after the path is removed.
class MemoryFile final : public disk::ReadableFile {
public:
    MemoryFile(std::shared_ptr<std::string> bytes, std::int64_t mtime)
        : bytes_(std::move(bytes)), size_(bytes_->size()), mtime_(mtime) {}
    std::uint64_t size() const override { return size_; }
    std::int64_t mtime_ns() const override { return mtime_; }
    Result<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> buf) override {
        // An offset at or past the end reads zero bytes, and the check keeps the subtraction below
        // from wrapping round. A buffer of 16 at offset 8 of a 10-byte file gets 2.
        if (offset >= bytes_->size()) return std::size_t{0};
        std::size_t n = std::min<std::size_t>(buf.size(), bytes_->size() - static_cast<std::size_t>(offset));
        std::memcpy(buf.data(), bytes_->data() + offset, n);
        return n;
    }

private:
    // Must stay declared before `size_`: members are initialised in this order, and the size is
    // read through this pointer once the parameter has been moved from.
    std::shared_ptr<std::string> bytes_;
    std::uint64_t size_;
    std::int64_t mtime_;
};

}  // namespace

// Gives each path one spelling to serve as its key: `/a/./b/../c/` becomes `/a/c`. Normalising
// keeps a trailing slash, so it is cut here, except where the path is the root alone.
fs::path MemoryDisk::norm(const fs::path& p) {
    fs::path n = p.lexically_normal();
    std::string s = n.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// Without a clock the time is 0, so files written through `replace` or `append_file` then carry a
// modification time of 0.
std::int64_t MemoryDisk::now_ns() const { return clock_ ? static_cast<std::int64_t>(clock_->now_ms()) * 1'000'000 : 0; }

// One serial feeds both stamps: each change takes the next number, and a newly made node takes the
// same number as its id. A change with `made` false keeps the id, which is how a file altered in
// place differs from a new one at the same path.
void MemoryDisk::changed_locked(Node& n, bool made) {
    n.change = ++serial_;
    if (made) n.id = serial_;
}

// For `/a/b/c` this adds `/a/b` and `/a`, and stops at the root, whose parent is itself, so the
// root gets no node here. Nodes already there are left as they are.
void MemoryDisk::add_parents_locked(const fs::path& p) {
    for (fs::path d = p.parent_path(); !d.empty() && d != d.parent_path(); d = d.parent_path()) {
        nodes_.try_emplace(d, Node{EntryKind::directory, nullptr, 0});
    }
}

// Leads a path to where its held folder is now. With `/a` held and since moved to `/b`, `/a/x`
// becomes `/b/x`; `/a` itself becomes `/b` only when `folder` is set. Just the direct parent is
// looked up, so `/a/x/y` stays as it is unless `/a/x` is held too.
fs::path MemoryDisk::held_locked(const fs::path& p, bool folder) const {
    if (held_.empty()) return p;
    if (folder)
        if (auto it = held_.find(p); it != held_.end()) return it->second;
    if (auto it = held_.find(p.parent_path()); it != held_.end()) return it->second / p.filename();
    return p;
}

// Looks the path up as it stands after `held_locked`, while `fail` stores it without that step. A
// failure in a moved folder must therefore be set under the folder's present path.
std::optional<std::error_code> MemoryDisk::injected(Op op, const fs::path& p) const {
    auto it = failures_.find({op, p});
    if (it == failures_.end()) return std::nullopt;
    return code(it->second);
}

void MemoryDisk::add_file(const fs::path& path, std::string bytes, std::uint64_t mtime_ms) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    // Puts a whole new node in place, so a file already there loses its id and any facts set on
    // it.
    auto& n = nodes_[p] = Node{EntryKind::regular, std::make_shared<std::string>(std::move(bytes)),
                               static_cast<std::int64_t>(mtime_ms) * 1'000'000};
    changed_locked(n, true);
}

void MemoryDisk::append(const fs::path& path, std::string_view bytes, std::uint64_t mtime_ms) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    auto& n = nodes_[p];
    // No buffer means no regular file here yet, so the node is made afresh; otherwise its id and
    // facts are kept.
    const bool made = !n.bytes;
    if (made) n = Node{EntryKind::regular, std::make_shared<std::string>(), 0};
    changed_locked(n, made);
    // A new buffer: readers that opened before keep what they saw.
    auto grown = std::make_shared<std::string>(*n.bytes);
    grown->append(bytes);
    n.bytes = std::move(grown);
    n.mtime_ns = static_cast<std::int64_t>(mtime_ms) * 1'000'000;
}

// Swaps the content but keeps the id of an existing file, as a write in place does; `add_file` and
// `replace` give a new one.
void MemoryDisk::rewrite(const fs::path& path, std::string bytes, std::uint64_t mtime_ms) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    auto& n = nodes_[p];
    const bool made = !n.bytes;
    if (made) n = Node{EntryKind::regular, nullptr, 0};
    changed_locked(n, made);
    n.bytes = std::make_shared<std::string>(std::move(bytes));
    n.mtime_ns = static_cast<std::int64_t>(mtime_ms) * 1'000'000;
}

void MemoryDisk::add_special(const fs::path& path) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    changed_locked(nodes_[p] = Node{EntryKind::other, nullptr, 0}, true);
}

void MemoryDisk::add_socket(const fs::path& path) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    changed_locked(nodes_[p] = Node{EntryKind::socket, nullptr, 0}, true);
}

// The link has no target and nothing here follows it: `stat` reports the link itself, and
// `open_read` refuses it.
void MemoryDisk::add_symlink(const fs::path& path) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    changed_locked(nodes_[p] = Node{EntryKind::symlink, nullptr, 0}, true);
}

// A folder made here or as a parent gets no serial or id; `hold_folder` gives it one when it is
// first held.
void MemoryDisk::add_dir(const fs::path& path) {
    std::lock_guard lk(mu_);
    auto p = norm(path);
    add_parents_locked(p);
    nodes_.try_emplace(p, Node{EntryKind::directory, nullptr, 0});
}

void MemoryDisk::set_mtime_ms(const fs::path& path, std::uint64_t mtime_ms) {
    std::lock_guard lk(mu_);
    if (auto it = nodes_.find(norm(path)); it != nodes_.end()) {
        it->second.mtime_ns = static_cast<std::int64_t>(mtime_ms) * 1'000'000;
        changed_locked(it->second, false);
    }
}

void MemoryDisk::set_facts(const fs::path& path, bool own, std::uint64_t links, std::uint32_t mode) {
    std::lock_guard lk(mu_);
    if (auto it = nodes_.find(norm(path)); it != nodes_.end()) {
        it->second.own = own;
        it->second.links = links;
        it->second.mode = mode;
        changed_locked(it->second, false);
    }
}

void MemoryDisk::set_root_owned(const fs::path& path) {
    std::lock_guard lk(mu_);
    if (auto it = nodes_.find(norm(path)); it != nodes_.end()) {
        it->second.own = false;
        it->second.root = true;
        changed_locked(it->second, false);
    }
}

EntryInfo MemoryDisk::facts_of(const fs::path& p, const Node& n) {
    EntryInfo e{p.filename().string(), n.kind, n.bytes ? n.bytes->size() : 0, n.mtime_ns};
    e.own = n.own;
    e.root = n.root;
    e.links = n.links;
    e.mode = n.mode;
    e.file_id = n.id;
    // This is the change serial and not a time. It grows with each recorded change, so a change
    // shows even when the modification time is set back to an earlier value.
    e.ctime_ns = static_cast<std::int64_t>(n.change);
    return e;
}

// The failure stays until `clear_failures`, and a second one for the same operation and path
// replaces the first.
void MemoryDisk::fail(Op op, const fs::path& path, std::errc e) {
    std::lock_guard lk(mu_);
    failures_[{op, norm(path)}] = e;
}

void MemoryDisk::clear_failures() {
    std::lock_guard lk(mu_);
    failures_.clear();
}

void MemoryDisk::set_room(std::optional<disk::Room> room) {
    std::lock_guard lk(mu_);
    room_ = room;
}

Result<disk::Room, std::error_code> MemoryDisk::room(const fs::path& path) const {
    {
        // The lock ends with this block, so the base class is asked without it and may call back
        // into this object.
        std::lock_guard lk(mu_);
        if (room_) return *room_;
    }
    return DiskInterface::room(path);
}

bool MemoryDisk::exists(const fs::path& path) const {
    std::lock_guard lk(mu_);
    return nodes_.count(norm(path)) > 0;
}

// Reads the path as named, with no held folders, planned failures or counting, so a test can look
// at the result without disturbing it.
std::optional<std::string> MemoryDisk::contents(const fs::path& path) const {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(norm(path));
    if (it == nodes_.end() || !it->second.bytes) return std::nullopt;
    return *it->second.bytes;
}

std::vector<std::string> MemoryDisk::names(const fs::path& dir) const {
    // `list` takes the lock itself, so none is taken here. The call counts as an ask of the
    // folder, and a planned failure of `list` gives no names.
    auto l = list(dir);
    std::vector<std::string> out;
    if (!l) return out;
    for (auto& e : *l) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

std::uint64_t MemoryDisk::open_count() const {
    std::lock_guard lk(mu_);
    return opens_;
}

std::uint64_t MemoryDisk::asks_of(const fs::path& path) const {
    std::lock_guard lk(mu_);
    auto it = asked_.find(norm(path));
    return it == asked_.end() ? 0 : it->second;
}

Result<std::vector<EntryInfo>, std::error_code> MemoryDisk::list(const fs::path& dir) const {
    std::lock_guard lk(mu_);
    auto d = held_locked(norm(dir), true);
    // Counted before the failure check, so refused asks count too, and under the path the folder
    // has now, not the one it was held by.
    ++asked_[d];
    if (auto e = injected(Op::list, d)) return err(*e);
    auto it = nodes_.find(d);
    if (it == nodes_.end()) return err(code(std::errc::no_such_file_or_directory));
    if (it->second.kind != EntryKind::directory) return err(code(std::errc::not_a_directory));
    std::vector<EntryInfo> out;
    for (auto c = std::next(it); c != nodes_.end(); ++c) {
        if (c->first.parent_path() != d) {
            // Children sort right after their folder; stop at the first path
            // outside it.
            auto rel = c->first.lexically_relative(d);
            // A grandchild such as `/a/b/c` under `/a` has the relative path `b/c` and is only
            // skipped, since more children may follow it. A relative path that starts with `..` is
            // outside the folder.
            if (rel.empty() || *rel.begin() == "..") break;
            continue;
        }
        out.push_back(facts_of(c->first, c->second));
    }
    return out;
}

Result<EntryInfo, std::error_code> MemoryDisk::stat(const fs::path& path) const {
    std::lock_guard lk(mu_);
    // `folder` is left out, so asking for a held folder by its own name shows what stands at that
    // name now, not the folder that was moved away.
    auto p = held_locked(norm(path));
    ++asked_[p];
    if (auto e = injected(Op::stat, p)) return err(*e);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return err(code(std::errc::no_such_file_or_directory));
    return facts_of(p, it->second);
}

Result<std::unique_ptr<disk::ReadableFile>, std::error_code> MemoryDisk::open_read(const fs::path& path) const {
    std::lock_guard lk(mu_);
    auto p = held_locked(norm(path));
    ++opens_;
    ++asked_[p];
    if (auto e = injected(Op::open, p)) return err(*e);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return err(code(std::errc::no_such_file_or_directory));
    const Node& n = it->second;
    if (n.kind == EntryKind::directory) return err(code(std::errc::is_a_directory));
    if (n.kind != EntryKind::regular) return err(code(std::errc::invalid_argument));
    return std::unique_ptr<disk::ReadableFile>(std::make_unique<MemoryFile>(n.bytes, n.mtime_ns));
}

Result<void, std::error_code> MemoryDisk::remove(const fs::path& path) {
    std::lock_guard lk(mu_);
    auto p = held_locked(norm(path));
    if (auto e = injected(Op::remove, p)) return err(*e);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return err(code(std::errc::no_such_file_or_directory));
    if (it->second.kind == EntryKind::directory) return err(code(std::errc::is_a_directory));
    nodes_.erase(it);
    return {};
}

Result<void, std::error_code> MemoryDisk::rename(const fs::path& from, const fs::path& to) {
    std::lock_guard lk(mu_);
    auto f = held_locked(norm(from));
    auto t = held_locked(norm(to));
    // A planned failure of a rename is looked up by the source path only.
    if (auto e = injected(Op::rename, f)) return err(*e);
    auto it = nodes_.find(f);
    if (it == nodes_.end()) return err(code(std::errc::no_such_file_or_directory));
    auto parent = nodes_.find(t.parent_path());
    if (parent == nodes_.end() || parent->second.kind != EntryKind::directory) {
        return err(code(std::errc::no_such_file_or_directory));
    }
    if (auto dst = nodes_.find(t); dst != nodes_.end() && dst->second.kind == EntryKind::directory) {
        return err(code(std::errc::is_a_directory));
    }
    if (it->second.kind == EntryKind::directory) {
        // The folder with everything in it, as one move, like the system's.
        if (nodes_.count(t)) return err(code(std::errc::not_a_directory));
        // The nodes are taken out first and put back after the walk, so the loop cannot meet a
        // path it has just added. They keep their ids and change serials.
        std::vector<std::pair<fs::path, Node>> inside;
        for (auto n = nodes_.begin(); n != nodes_.end();) {
            const auto rel = n->first.lexically_relative(f);
            if (n->first == f || (!rel.empty() && *rel.begin() != "..")) {
                inside.emplace_back(t / (n->first == f ? fs::path() : rel), std::move(n->second));
                n = nodes_.erase(n);
            } else {
                ++n;
            }
        }
        // Joining the target with an empty path leaves a trailing slash, so the folder's own entry
        // needs normalising: moving `/a` to `/b` gives `/b/`, stored as `/b`.
        for (auto& [path, node] : inside) nodes_[norm(path)] = std::move(node);
        // Held folders follow the move, including those inside it, so calls by the held name still
        // reach them. The folder itself has its own case because its relative path is `.`, which
        // would end up in the stored path.
        for (auto& [named, now] : held_) {
            const auto rel = now.lexically_relative(f);
            if (now == f) now = t;
            else if (!rel.empty() && *rel.begin() != "..") now = t / rel;
        }
        return {};
    }
    // Copied before the erase, which ends the iterator. The file keeps its id, takes a new change
    // serial and replaces any file at the target.
    Node moved = it->second;
    nodes_.erase(it);
    changed_locked(nodes_[t] = std::move(moved), false);
    return {};
}

Result<void, std::error_code> MemoryDisk::replace(const fs::path& target, std::string_view bytes) {
    std::lock_guard lk(mu_);
    auto p = held_locked(norm(target));
    if (auto e = injected(Op::replace, p)) return err(*e);
    if (auto it = nodes_.find(p); it != nodes_.end() && it->second.kind == EntryKind::directory) {
        return err(code(std::errc::is_a_directory));
    }
    add_parents_locked(p);
    // A new node means a new id and default facts, and readers of the old file keep its buffer.
    changed_locked(nodes_[p] = Node{EntryKind::regular, std::make_shared<std::string>(bytes), now_ns()}, true);
    ++writes_;
    return {};
}

Result<void, std::error_code> MemoryDisk::append_file(const fs::path& path, std::string_view bytes) {
    std::lock_guard lk(mu_);
    auto p = held_locked(norm(path));
    if (auto e = injected(Op::append, p)) return err(*e);
    auto it = nodes_.find(p);
    if (it != nodes_.end() && it->second.kind != EntryKind::regular) return err(code(std::errc::is_a_directory));
    if (it == nodes_.end()) {
        add_parents_locked(p);
        it = nodes_.emplace(p, Node{EntryKind::regular, std::make_shared<std::string>(), 0}).first;
        changed_locked(it->second, true);
    }
    // Copied for the same reason as in `append`: files already open go on reading the old buffer.
    auto grown = std::make_shared<std::string>(*it->second.bytes);
    grown->append(bytes);
    it->second.bytes = std::move(grown);
    it->second.mtime_ns = now_ns();
    changed_locked(it->second, false);
    ++writes_;
    return {};
}

std::uint64_t MemoryDisk::write_count() const {
    std::lock_guard lk(mu_);
    return writes_;
}

Result<void, std::error_code> MemoryDisk::make_dirs(const fs::path& dir) {
    std::lock_guard lk(mu_);
    auto p = held_locked(norm(dir), true);
    if (auto e = injected(Op::make_dirs, p)) return err(*e);
    if (auto it = nodes_.find(p); it != nodes_.end() && it->second.kind != EntryKind::directory) {
        return err(code(std::errc::not_a_directory));
    }
    // The name `x` is never added; it only makes the folder itself count as a parent, so it is
    // created along with those above it.
    add_parents_locked(p / "x");
    return {};
}

Result<void, std::error_code> MemoryDisk::hold_folder(const fs::path& dir, bool) {
    std::lock_guard lk(mu_);
    const auto named = norm(dir);
    // Resolved without `folder`, so holding a name again takes what is there now, not the folder
    // held under it before.
    const auto p = held_locked(named);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) {
        add_parents_locked(p / "x");
        it = nodes_.find(p);
        it->second.mode = 0700;
    }
    Node& n = it->second;
    if (n.kind == EntryKind::symlink) return err(code(std::errc::too_many_symbolic_link_levels));
    if (n.kind != EntryKind::directory) return err(code(std::errc::not_a_directory));
    if (!n.own) return err(code(std::errc::operation_not_permitted));
    // A folder that its group or others may write to is narrowed to its owner: 0775 becomes 0700,
    // while 0755 has neither bit and stays.
    if ((n.mode & 022) != 0) n.mode = 0700;
    if (n.id == 0) changed_locked(n, true);
    // Reached only once the checks have passed, so a refused call leaves an earlier hold of the
    // same name in force.
    held_[named] = p;
    return {};
}

std::optional<EntryInfo> MemoryDisk::held_folder(const fs::path& dir) const {
    std::lock_guard lk(mu_);
    auto h = held_.find(norm(dir));
    if (h == held_.end()) return std::nullopt;
    auto it = nodes_.find(h->second);
    if (it == nodes_.end()) return std::nullopt;
    // The name comes from the path it was held by, the other facts from the node where the folder
    // is now. A folder that is gone gives none.
    return facts_of(h->first, it->second);
}

fs::path MemoryDisk::reach(const fs::path& path) const {
    std::lock_guard lk(mu_);
    return held_locked(norm(path), true);
}

}  // namespace tallyhand::test
