#pragma once
// Every file operation of the core and the engine goes through this seam, so
// folder scans, ageing rules and tail reads can be tested against an in-memory
// disk with timestamps the test sets (tests/support/memory_disk.hpp), and a
// real-folder test per operation keeps the real implementation honest.
//
// Reads open without blocking and require a regular file: a FIFO or a device
// planted where a spool, transcript or registry file is expected fails with
// `std::errc::invalid_argument` instead of freezing the reading thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::disk {

// `socket`: a Unix-domain socket; `other`: a FIFO, a device or anything else.
enum class EntryKind : std::uint8_t { regular, directory, symlink, socket, other };

// One folder entry or one path's facts. Links are not followed: a link is
// reported as `symlink` with the link's own size and time.
struct EntryInfo {
    std::string name;  // the file name, without the folder
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // since the Unix epoch
    std::uint32_t mode = 0;     // permission bits (0 where the disk knows none)
    std::uint64_t links = 1;    // names the file has
    bool own = true;            // this process's user owns it
    bool root = false;          // the system's administrator owns it
    // Size and time alone miss a rewrite of the same length within one tick
    // of the file system's clock: an atomic replace always brings a new file
    // (`file_id`), and any change moves `ctime_ns`, which no tool sets back.
    std::uint64_t file_id = 0;  // the file's number on its volume (0 where the disk knows none)
    std::int64_t ctime_ns = 0;  // when its content or facts last changed
    std::uint64_t mtime_ms() const { return mtime_ns <= 0 ? 0 : static_cast<std::uint64_t>(mtime_ns / 1'000'000); }
};

// A file opened for reading at offsets. `size` and `mtime_ns` are the facts at
// open; a file that grows afterwards can still be read past `size`.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::int64_t mtime_ns() const = 0;
    // Up to `buf.size()` bytes from `offset`; 0 at the end of the file.
    virtual Result<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> buf) = 0;
};

// The last bytes of a file and where they start.
struct Tail {
    std::string bytes;
    std::uint64_t offset = 0;     // of bytes[0] in the file
    std::uint64_t file_size = 0;  // at open
};

// The room left on a file system for a writer without privileges.
struct Room {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> files;  // none: the file system does not count them
};

class DiskInterface {
public:
    virtual ~DiskInterface() = default;

    // The entries of `dir` (not recursive; "." and ".." left out) in no
    // particular order, each with its facts. An entry that vanishes between
    // the listing and its facts is left out.
    virtual Result<std::vector<EntryInfo>, std::error_code> list(const std::filesystem::path& dir) const = 0;
    // The entries of `dir` with their kinds only (size and time left 0), for
    // a caller that needs the facts of few of them: where the system tells
    // the kind while listing, no entry costs a status call of its own. The
    // default lists with the facts.
    virtual Result<std::vector<EntryInfo>, std::error_code> list_kinds(const std::filesystem::path& dir) const {
        return list(dir);
    }
    // The facts of one path (a link is not followed).
    virtual Result<EntryInfo, std::error_code> stat(const std::filesystem::path& path) const = 0;
    // Opens a regular file for reading without blocking (links followed).
    virtual Result<std::unique_ptr<ReadableFile>, std::error_code> open_read(
        const std::filesystem::path& path) const = 0;
    // Opens a file of the data folder or one another process handed over
    // through it (a permission request, an answer, a spool event, the
    // settings, a key), which decides what a person is shown, what an agent
    // is told and what runs: only a regular file of this process's user with
    // no second name, since another user who keeps a hard link to it could
    // change it afterwards. Refusals are those of `untrusted`. The default,
    // for disks that know no owners (the in-memory one of tests), refuses by
    // the entry's own facts.
    virtual Result<std::unique_ptr<ReadableFile>, std::error_code> open_own(const std::filesystem::path& path) const;

    virtual Result<void, std::error_code> remove(const std::filesystem::path& path) = 0;
    // Moves `from` to `to`, replacing a file there.
    virtual Result<void, std::error_code> rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) = 0;
    // Replaces `target` with `bytes` in one move (owner-only file, missing
    // folders created owner-only); on failure the target is untouched.
    virtual Result<void, std::error_code> replace(const std::filesystem::path& target, std::string_view bytes) = 0;
    // Creates `dir` and its missing ancestors owner-only.
    virtual Result<void, std::error_code> make_dirs(const std::filesystem::path& dir) = 0;
    // The room left on the file system that holds `path`. The default, for
    // disks that know no file system, cannot tell (`not_supported`).
    virtual Result<Room, std::error_code> room(const std::filesystem::path& path) const;

    // Folders held by descriptor. `hold_folder` opens what stands at `dir`'s
    // name without following a link (a private folder is made there when
    // nothing is) and, when it is a folder of this user's, holds it for the
    // rest of this disk's life: from then on every entry directly in `dir`,
    // and `dir`'s own listing, folders and room, are reached through the
    // folder held, wherever it is moved and whatever is put at its name
    // later, so a swap of the name changes nothing. (`stat`, `rename` and
    // `remove` of `dir` itself still act on its name: that is how a caller
    // sees and moves what stands there.) A folder its group or others may
    // write is closed to them (0700) through the descriptor first. Holding
    // `dir` again takes what stands at the name now. Refused, holding
    // nothing new: a link (`too_many_symbolic_link_levels`; with
    // `follow_link`, the folder a link leads to is taken, for a folder
    // whose path the caller has checked), anything else but a folder
    // (`not_a_directory`), another user's folder (`operation_not_permitted`).
    // A folder inside one held already is opened through that one. The
    // default, for disks that cannot hold a folder, refuses with
    // `not_supported`.
    virtual Result<void, std::error_code> hold_folder(const std::filesystem::path& dir, bool follow_link = false);
    // The facts of the folder held for `dir`, wherever it is now; none when
    // none is held.
    virtual std::optional<EntryInfo> held_folder(const std::filesystem::path& dir) const;
    // A path that leads to `path` through the folder held for its parent (or
    // for `path` itself), for what must name it to the system (a folder
    // watch, the log's own file); `path` unchanged when none is held.
    virtual std::filesystem::path reach(const std::filesystem::path& path) const;

    // The first `limit` bytes of a file (all of it when shorter). Callers that
    // must tell "too large" pass their cap + 1 and compare.
    Result<std::string, std::error_code> read(const std::filesystem::path& path, std::uint64_t limit) const;
    // The same, of a file opened through `open_own`.
    Result<std::string, std::error_code> read_own(const std::filesystem::path& path, std::uint64_t limit) const;
    // The last `limit` bytes of a file.
    Result<Tail, std::error_code> read_tail(const std::filesystem::path& path, std::uint64_t limit) const;
    // Bytes [offset, offset + limit) of a file (fewer at its end).
    Result<std::string, std::error_code> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                                    std::uint64_t limit) const;
};

// Why a file with these facts may not be trusted: a link
// (`too_many_symbolic_link_levels`), a folder (`is_a_directory`), anything
// else but a regular file (`invalid_argument`), another user's file
// (`operation_not_permitted`) or one with a second name (`too_many_links`).
// Empty for a regular file of this user's with one name.
std::error_code untrusted(const EntryInfo& facts);

// The reason a refusal of `untrusted` gives in a log line ("the file is a
// link", …); other errors read as the system's text.
std::string refusal_text(const std::error_code& ec);

// Where `move_corrupt_aside` put a file, or why it could not.
struct MovedAside {
    std::filesystem::path to;  // "<name>.corrupt-<stamp>", with "-<n>" when that is taken
    std::error_code error;     // set: the file is still where it was
};
// Keeps a file of ours that cannot be used beside itself under a new name,
// so that the next save does not replace what the user may want back. The
// stamp is `file_stamp(now_ms)`; the caller logs the outcome.
MovedAside move_corrupt_aside(DiskInterface& disk, const std::filesystem::path& file, std::uint64_t now_ms);

// This machine's files.
class RealDisk final : public DiskInterface {
public:
    RealDisk();
    ~RealDisk() override;
    RealDisk(const RealDisk&) = delete;
    RealDisk& operator=(const RealDisk&) = delete;

    Result<std::vector<EntryInfo>, std::error_code> list(const std::filesystem::path& dir) const override;
    Result<std::vector<EntryInfo>, std::error_code> list_kinds(const std::filesystem::path& dir) const override;
    Result<EntryInfo, std::error_code> stat(const std::filesystem::path& path) const override;
    Result<std::unique_ptr<ReadableFile>, std::error_code> open_read(const std::filesystem::path& path) const override;
    Result<std::unique_ptr<ReadableFile>, std::error_code> open_own(const std::filesystem::path& path) const override;
    Result<void, std::error_code> remove(const std::filesystem::path& path) override;
    Result<void, std::error_code> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void, std::error_code> replace(const std::filesystem::path& target, std::string_view bytes) override;
    Result<void, std::error_code> make_dirs(const std::filesystem::path& dir) override;
    Result<Room, std::error_code> room(const std::filesystem::path& path) const override;
    Result<void, std::error_code> hold_folder(const std::filesystem::path& dir, bool follow_link = false) override;
    std::optional<EntryInfo> held_folder(const std::filesystem::path& dir) const override;
    std::filesystem::path reach(const std::filesystem::path& path) const override;

private:
    struct Holds;
    std::unique_ptr<Holds> holds_;
};

}  // namespace tallyhand::disk
