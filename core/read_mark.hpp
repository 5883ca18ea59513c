#pragma once
// The one rule for a reader that goes on with a file from where it stopped
// (the usage reader, the token tally, the 7-day cost): whether the file still
// holds what was read of it. Transcripts only grow while Claude Code writes
// them, but a sync client, a restore or a repair tool can put another file in
// their place: a larger one moved over it, the same file written over in
// place, or one truncated and written again. Its size says nothing then, so
// the reader remembers the hash of the bytes just before its offset and
// compares them before it reads on. A file written again whole with the same
// bytes and more goes on from the offset, so its figures stay exact; any
// other is read again from its start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand::disk {
class ReadableFile;
}  // namespace tallyhand::disk

namespace tallyhand::core {

// The hash of the bytes just before a reader's offset.
struct ReadMark {
    std::uint64_t hash = 0;
    std::uint32_t length = 0;  // 0: nothing to compare yet
    bool operator==(const ReadMark&) const = default;
};
inline constexpr std::uint32_t kReadMarkBytes = 256;

// The mark of the last `kReadMarkBytes` of `consumed` (all of it when shorter).
ReadMark read_mark_of(std::string_view consumed);
// The mark of the `kReadMarkBytes` of `file` before `end` (fewer when `end` is
// smaller); none when they cannot be read whole.
std::optional<ReadMark> read_mark_at(disk::ReadableFile& file, std::uint64_t end);

// Where a reader goes on with a file.
enum class ReadFrom : std::uint8_t {
    offset,  // the file still holds what was read: only what follows is new
    start,   // shorter than the offset, or other bytes before it: read it again
};
// For a file of `size` bytes (its size when looked at) that was read up to
// `offset` and marked `mark` then. None when the bytes before the offset
// cannot be read (the reader tries again later, its state unchanged).
std::optional<ReadFrom> read_from(disk::ReadableFile& file, std::uint64_t size, std::uint64_t offset,
                                  const ReadMark& mark);

// The last bytes a reader consumed, as it hands them on block by block, for
// the mark of where it stopped.
class ConsumedTail {
public:
    void add(std::string_view block);
    bool empty() const { return last_.empty(); }
    ReadMark mark() const { return read_mark_of(last_); }

private:
    std::string last_;
};

}  // namespace tallyhand::core
