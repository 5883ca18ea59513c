#pragma once
// An in-memory disk for tests: files and folders the test lays out, with the
// modification times it chooses, failures it injects, and a count of opens so
// a test can show that a pass read nothing. Safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"

namespace tallyhand::test {

class MemoryDisk : public disk::DiskInterface {
public:
    enum class Op { list, stat, open, remove, rename, replace, make_dirs, append };

    // Files written through the interface take `clock`'s time (0 without one).
    explicit MemoryDisk(const Clock* clock = nullptr) : clock_(clock) {}

    // Lays out a regular file (its folders appear with it).
    void add_file(const std::filesystem::path& path, std::string bytes, std::uint64_t mtime_ms = 0);
    // Appends to a file (made when missing) and moves its time.
    void append(const std::filesystem::path& path, std::string_view bytes, std::uint64_t mtime_ms);
    // Writes a file over in place, as a program that truncates and writes it
    // again does: the same file (its identity kept), other bytes, a new time.
    void rewrite(const std::filesystem::path& path, std::string bytes, std::uint64_t mtime_ms);
    // Something that is neither a file nor a folder (a FIFO, a device).
    void add_special(const std::filesystem::path& path);
    // A Unix-domain socket (this user's unless `set_facts` says otherwise).
    void add_socket(const std::filesystem::path& path);
    void add_symlink(const std::filesystem::path& path);
    void add_dir(const std::filesystem::path& path);
    void set_mtime_ms(const std::filesystem::path& path, std::uint64_t mtime_ms);
    // What `stat` and `list` report of an entry's owner, names and mode (by
    // default the user's own, one name, mode unknown), as another user's file
    // or a second hard link would show.
    void set_facts(const std::filesystem::path& path, bool own, std::uint64_t links, std::uint32_t mode = 0);
    // The entry is the administrator's, as a system-wide install would be.
    void set_root_owned(const std::filesystem::path& path);
    // What `room` answers from now on (none: it cannot tell, as by default).
    void set_room(std::optional<disk::Room> room);
    // Every later `op` on `path` fails with `e` until cleared.
    void fail(Op op, const std::filesystem::path& path, std::errc e);
    void clear_failures();

    bool exists(const std::filesystem::path& path) const;
    std::optional<std::string> contents(const std::filesystem::path& path) const;
    // Sorted names of the direct entries of `dir`.
    std::vector<std::string> names(const std::filesystem::path& dir) const;
    std::uint64_t open_count() const;
    // How often `path` was listed, looked at (`stat`) or opened for reading.
    std::uint64_t asks_of(const std::filesystem::path& path) const;
    // Writes through the interface (`replace`) and `append_file` that succeeded.
    std::uint64_t write_count() const;
    // What a program's appending writer does: adds `bytes` at the end of a
    // file (made when missing) with the clock's time; fails as injected for
    // `Op::append`.
    Result<void, std::error_code> append_file(const std::filesystem::path& path, std::string_view bytes);

    Result<std::vector<disk::EntryInfo>, std::error_code> list(const std::filesystem::path& dir) const override;
    Result<disk::EntryInfo, std::error_code> stat(const std::filesystem::path& path) const override;
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(
        const std::filesystem::path& path) const override;
    Result<void, std::error_code> remove(const std::filesystem::path& path) override;
    Result<void, std::error_code> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void, std::error_code> replace(const std::filesystem::path& target, std::string_view bytes) override;
    Result<void, std::error_code> make_dirs(const std::filesystem::path& dir) override;
    Result<disk::Room, std::error_code> room(const std::filesystem::path& path) const override;
    // Holding follows the folder as the system's descriptor does: renamed
    // with everything in it, it is still where the held path's entries go.
    Result<void, std::error_code> hold_folder(const std::filesystem::path& dir, bool follow_link = false) override;
    std::optional<disk::EntryInfo> held_folder(const std::filesystem::path& dir) const override;
    std::filesystem::path reach(const std::filesystem::path& path) const override;

private:
    struct Node {
        disk::EntryKind kind = disk::EntryKind::regular;
        std::shared_ptr<std::string> bytes;  // shared with open readers, like an open file's inode
        std::int64_t mtime_ns = 0;
        bool own = true;
        bool root = false;
        std::uint64_t links = 1;
        std::uint32_t mode = 0;
        std::uint64_t id = 0;      // a new one for each file made, as an inode number
        std::uint64_t change = 0;  // stands for the change time: it only has to move
    };
    static disk::EntryInfo facts_of(const std::filesystem::path& p, const Node& n);
    static std::filesystem::path norm(const std::filesystem::path& p);
    std::optional<std::error_code> injected(Op op, const std::filesystem::path& p) const;
    void add_parents_locked(const std::filesystem::path& p);
    std::int64_t now_ns() const;
    // Marks `n` changed; `made`: it is a new file with an identity of its own.
    void changed_locked(Node& n, bool made);
    // Where an operation on `p` (normalised) goes: an entry of a held folder
    // (or, with `folder`, a held folder itself) wherever that folder is now.
    std::filesystem::path held_locked(const std::filesystem::path& p, bool folder = false) const;

    const Clock* clock_;
    mutable std::mutex mu_;
    std::map<std::filesystem::path, Node> nodes_;
    std::map<std::pair<Op, std::filesystem::path>, std::errc> failures_;
    std::optional<disk::Room> room_;
    mutable std::uint64_t opens_ = 0;
    mutable std::map<std::filesystem::path, std::uint64_t> asked_;
    std::uint64_t writes_ = 0;
    std::uint64_t serial_ = 0;
    std::map<std::filesystem::path, std::filesystem::path> held_;  // held path -> where that folder is now
};

}  // namespace tallyhand::test
