/*
 * Reads a byte range of a file and hands it on in blocks that end at a line feed, with helpers to
 * search such blocks and to start worker threads. An unfinished line stays at the front of the
 * buffer until a later read completes it. The buffer is kept between calls, so one reader must not
 * serve two threads at once.
 */
#include "app/transcript_reader.hpp"

#include <cstring>

#include "core/common/thread.hpp"

namespace tallyhand::app {

LineChunkReader::LineChunkReader(std::size_t chunk_bytes) : chunk_(std::max<std::size_t>(chunk_bytes, 64)) {}

// The capacity starts at the chunk size and then doubles, with the first `keep` bytes carried
// over. The zeroed padding lies past the capacity, where read() never stores file data.
void LineChunkReader::grow(std::size_t keep) {
    const std::size_t cap = cap_ == 0 ? chunk_ : cap_ * 2;
    // Not zero-filled: only bytes that were read are ever looked at.
    std::unique_ptr<char[]> bigger(new char[cap + kReadPadding]);
    if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
    std::memset(bigger.get() + cap, 0, kReadPadding);
    buf_ = std::move(bigger);
    cap_ = cap;
}

// Returns the bytes handed to on_block, so the next call can start at offset plus that count. For
// "ab\ncd" the block is "ab\n", the result 3, and "cd" is left for later. After a read error the
// count is lost, though earlier blocks were already delivered.
Result<std::uint64_t, std::error_code> LineChunkReader::read(disk::ReadableFile& file, std::uint64_t offset,
                                                             std::uint64_t limit,
                                                             const std::function<void(std::string_view)>& on_block) {
    if (cap_ == 0) grow(0);
    std::uint64_t consumed = 0;
    std::size_t have = 0;  // bytes of an unfinished line kept at the front
    while (limit > 0) {
        if (have == cap_) grow(have);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, cap_ - have));
        auto n = file.read_at(offset, std::span<char>(buf_.get() + have, want));
        if (!n) return err(n.error());
        if (*n == 0) break;  // the file is shorter than it was
        offset += *n;
        limit -= *n;
        const std::size_t filled = have + *n;
        // Only the new bytes can hold a line feed: the kept ones had none.
        const void* nl = ::memrchr(buf_.get() + have, '\n', *n);
        if (nl == nullptr) {
            have = filled;
            continue;
        }
        const std::size_t block = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
        // The view points into the buffer, which the memmove below and later reads overwrite; the
        // callback must copy what it wants to keep.
        on_block(std::string_view(buf_.get(), block));
        consumed += block;
        have = filled - block;
        if (have > 0) std::memmove(buf_.get(), buf_.get() + block, have);
    }
    return consumed;
}

// The line around `pos`, without its line feed. `pos` must not exceed the block's size. In
// "ab\ncd", 2 (the line feed itself) gives "ab" and 3 gives "cd".
std::string_view line_at(std::string_view block, std::size_t pos) {
    std::size_t start = 0;
    if (pos > 0) {
        if (const void* nl = ::memrchr(block.data(), '\n', pos)) start = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) + 1;
    }
    std::size_t end = block.size();
    if (const void* nl = std::memchr(block.data() + pos, '\n', block.size() - pos)) {
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
    }
    return block.substr(start, end - start);
}

std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

unsigned default_reader_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::clamp(hw == 0 ? 1u : hw, 1u, 8u);
}

namespace detail {

// On failure the pool is unchanged. The pool's owner must join its threads before destroying it,
// since destroying a joinable std::thread ends the process.
bool start_worker(std::vector<std::thread>& pool, const std::string& name, std::function<void()> body) {
    auto t = spawn_named(name, std::move(body));
    if (!t) return false;
    pool.push_back(std::move(*t));
    return true;
}

}  // namespace detail

}  // namespace tallyhand::app
