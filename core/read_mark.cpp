/*
 * Fingerprints the last bytes a reader consumed and later takes the same range from the file
 * again, to decide whether reading may go on from the old offset. Both the in-memory and the
 * on-disk path end in read_mark_of, so equal bytes give equal marks.
 */
#include "core/read_mark.hpp"

#include <algorithm>
#include <span>

#include "core/common/disk_interface.hpp"

namespace tallyhand::core {

ReadMark read_mark_of(std::string_view consumed) {
    if (consumed.size() > kReadMarkBytes) consumed.remove_prefix(consumed.size() - kReadMarkBytes);
    // FNV-1a: the mark only has to tell two texts apart, quickly.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : consumed) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return ReadMark{h, static_cast<std::uint32_t>(consumed.size())};
}

namespace {

std::optional<ReadMark> mark_of_range(disk::ReadableFile& file, std::uint64_t end, std::uint32_t length) {
    // Keeps the unsigned subtraction below from wrapping: an end of 100 with a length of 256 has
    // no valid start.
    if (length > end) return std::nullopt;
    char bytes[kReadMarkBytes];
    std::size_t got = 0;
    while (got < length) {
        // A read may give fewer bytes than asked, so the next one starts behind those already
        // held; an error or early end yields no mark, not a partial one.
        auto n = file.read_at(end - length + got, std::span<char>(bytes + got, length - got));
        if (!n || *n == 0) return std::nullopt;
        got += *n;
    }
    return read_mark_of(std::string_view(bytes, length));
}

}  // namespace

std::optional<ReadMark> read_mark_at(disk::ReadableFile& file, std::uint64_t end) {
    return mark_of_range(file, end, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kReadMarkBytes)));
}

std::optional<ReadFrom> read_from(disk::ReadableFile& file, std::uint64_t size, std::uint64_t offset,
                                  const ReadMark& mark) {
    if (size < offset) return ReadFrom::start;
    if (mark.length == 0) return ReadFrom::offset;
    // A mark of more bytes than were read is no mark of this reading.
    if (mark.length > offset || mark.length > kReadMarkBytes) return ReadFrom::start;
    auto now = mark_of_range(file, offset, mark.length);
    if (!now) return std::nullopt;
    return *now == mark ? ReadFrom::offset : ReadFrom::start;
}

void ConsumedTail::add(std::string_view block) {
    // Blocks of 200 and then 100 bytes leave the last 256 of the 300.
    if (block.size() >= kReadMarkBytes) {
        last_.assign(block.substr(block.size() - kReadMarkBytes));
        return;
    }
    last_.append(block);
    if (last_.size() > kReadMarkBytes) last_.erase(0, last_.size() - kReadMarkBytes);
}

}  // namespace tallyhand::core
