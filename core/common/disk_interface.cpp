/*
 * Builds whole-file, range and tail reads, the check of a file's kind, owner and links, and the
 * moving aside of corrupt files on top of a few basic calls: open, stat and rename. The reads open
 * the file, reserve room from its current size and then share one loop that fills a string. The
 * base versions of the room and folder-holding calls report that they are not supported or that
 * nothing is held.
 */
#include "core/common/disk_interface.hpp"

#include <algorithm>
#include <array>

#include "core/common/datetime.hpp"

namespace tallyhand::disk {

namespace {

// Reads into `out` from `offset` until `limit` bytes or the end of the file:
// into the room `out` has reserved (what the file held when it was opened),
// and past it only once a small read on the stack shows the file goes on. A
// string grown ahead of the bytes would be zero-filled and kept at that size:
// a read of a small file would cost a megabyte of the thread's heap.
Result<void, std::error_code> read_into(ReadableFile& f, std::uint64_t offset, std::uint64_t limit, std::string& out) {
    // A read may return fewer bytes than asked, so offset and limit move on by the count that
    // arrived. The loop ends at the limit or at a read of 0 bytes, which marks the end of the
    // file.
    while (limit > 0) {
        const std::size_t room = out.capacity() - out.size();
        // With 100 bytes reserved and a file of 100, the first read fills the string; the next
        // goes to the stack, gets 0 bytes and ends the loop without the string growing.
        if (room == 0) {
            std::array<char, 4096> probe;
            // The minimum is taken in 64 bits before the cast, so a huge limit is not cut short
            // where size_t is narrower.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, probe.size()));
            auto n = f.read_at(offset, std::span<char>(probe.data(), want));
            if (!n) return err(n.error());
            if (*n == 0) break;
            out.append(probe.data(), *n);
            offset += *n;
            limit -= *n;
            continue;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, room));
        const std::size_t had = out.size();
        // Stays within the capacity, so nothing is reallocated; the bytes must belong to the
        // string before the read may write to them.
        out.resize(had + want);
        auto n = f.read_at(offset, std::span<char>(out.data() + had, want));
        if (!n) {
            out.resize(had);
            return err(n.error());
        }
        // Cuts off the zeros a short read leaves behind: 100 asked and 40 read keeps 40 new bytes.
        out.resize(had + *n);
        if (*n == 0) break;
        offset += *n;
        limit -= *n;
    }
    return {};
}

// Bytes [offset, offset + limit) of an opened file.
Result<std::string, std::error_code> read_opened(ReadableFile& f, std::uint64_t offset, std::uint64_t limit) {
    std::string out;
    // Reserve what the file holds now, so a whole-file read allocates once.
    const std::uint64_t size = f.size();
    // The test keeps size - offset from wrapping when the offset lies at or past the end. For a
    // size of 100 and an offset of 30, a limit of 50 reserves 50 and a limit of 200 reserves 70.
    if (offset < size) out.reserve(static_cast<std::size_t>(std::min(limit, size - offset)));
    if (auto r = read_into(f, offset, limit, out); !r) return err(r.error());
    return out;
}

}  // namespace

Result<std::string, std::error_code> DiskInterface::read(const std::filesystem::path& path, std::uint64_t limit) const {
    return read_range(path, 0, limit);
}

Result<std::string, std::error_code> DiskInterface::read_own(const std::filesystem::path& path,
                                                             std::uint64_t limit) const {
    auto f = open_own(path);
    if (!f) return err(f.error());
    return read_opened(**f, 0, limit);
}

Result<std::string, std::error_code> DiskInterface::read_range(const std::filesystem::path& path, std::uint64_t offset,
                                                               std::uint64_t limit) const {
    auto f = open_read(path);
    if (!f) return err(f.error());
    return read_opened(**f, offset, limit);
}

// An empty code means the entry is accepted. The kind is judged before owner and link count, so
// another user's symlink is reported as a link.
std::error_code untrusted(const EntryInfo& facts) {
    switch (facts.kind) {
        case EntryKind::symlink:
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        case EntryKind::directory:
            return std::make_error_code(std::errc::is_a_directory);
        case EntryKind::socket:
        case EntryKind::other:
            return std::make_error_code(std::errc::invalid_argument);
        case EntryKind::regular:
            break;
    }
    if (!facts.own) return std::make_error_code(std::errc::operation_not_permitted);
    if (facts.links != 1) return std::make_error_code(std::errc::too_many_links);
    return {};
}

// Comparing with std::errc conditions also matches system error codes of the same meaning, not
// just those made above. Other codes keep their own message.
std::string refusal_text(const std::error_code& ec) {
    if (ec == std::errc::operation_not_permitted) return "another user owns the file";
    if (ec == std::errc::too_many_symbolic_link_levels) return "the file is a link";
    if (ec == std::errc::too_many_links) return "the file has another name (a hard link)";
    if (ec == std::errc::invalid_argument) return "the file is not a regular file";
    if (ec == std::errc::is_a_directory) return "the file is a folder";
    if (ec == std::errc::not_a_socket) return "the file is not a socket";
    return ec.message();
}

MovedAside move_corrupt_aside(DiskInterface& disk, const std::filesystem::path& file, std::uint64_t now_ms) {
    const std::filesystem::path dir = file.parent_path();
    std::string base = file.filename().string();  // appended in place: g++ 12 -O2 warns falsely on a + chain
    base += ".corrupt-";
    base += file_stamp(now_ms);
    MovedAside out{dir / base, {}};
    // The plain stamped name comes first; a second file moved aside in the same millisecond gets
    // "-1" at its end, a third "-2".
    for (int n = 1; disk.stat(out.to) && n < 100; ++n) out.to = dir / (base + "-" + std::to_string(n));
    // The target name is returned even when the rename fails, so callers must look at the error,
    // which is empty on success.
    if (auto moved = disk.rename(file, out.to); !moved) out.error = moved.error();
    return out;
}

Result<std::unique_ptr<ReadableFile>, std::error_code> DiskInterface::open_own(
    const std::filesystem::path& path) const {
    auto facts = stat(path);
    if (!facts) return err(facts.error());
    if (auto refused = untrusted(*facts)) return err(refused);
    return open_read(path);
}

Result<Room, std::error_code> DiskInterface::room(const std::filesystem::path&) const {
    return err(std::make_error_code(std::errc::not_supported));
}

Result<void, std::error_code> DiskInterface::hold_folder(const std::filesystem::path&, bool) {
    return err(std::make_error_code(std::errc::not_supported));
}

std::optional<EntryInfo> DiskInterface::held_folder(const std::filesystem::path&) const { return std::nullopt; }

std::filesystem::path DiskInterface::reach(const std::filesystem::path& path) const { return path; }

Result<Tail, std::error_code> DiskInterface::read_tail(const std::filesystem::path& path, std::uint64_t limit) const {
    auto f = open_read(path);
    if (!f) return err(f.error());
    Tail t;
    t.file_size = (*f)->size();
    // A file of 1000 bytes with a limit of 300 starts at 700; one of 200 bytes is read from 0.
    t.offset = t.file_size > limit ? t.file_size - limit : 0;
    t.bytes.reserve(static_cast<std::size_t>(t.file_size - t.offset));
    // Bounded by the size taken above, so bytes appended meanwhile are left out and offset plus
    // the bytes read never exceeds file_size.
    if (auto r = read_into(**f, t.offset, t.file_size - t.offset, t.bytes); !r) return err(r.error());
    return t;
}

}  // namespace tallyhand::disk
