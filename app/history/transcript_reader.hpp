#pragma once
// Bounded reading of Claude Code transcripts, shared by the cost tally and the
// history index. Transcripts reach gigabytes, so nothing here reads a whole
// file: a range is read in fixed chunks and handed on as blocks of complete
// lines, and a reader's memory is one chunk plus the longest line it met.
//
// Both readers are parallel over files. `ordered_parallel` reads on worker
// threads and gives the results back on the calling thread in file order, so
// the outcome never depends on which worker finished first.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/disk_interface.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

// Bytes that stay readable after every block handed out, so a block can be
// given to a parser that reads ahead in wide registers.
inline constexpr std::size_t kReadPadding = 64;
inline constexpr std::size_t kDefaultChunkBytes = std::size_t{1} << 20;
// The longest line a reader keeps whole: a longer one is passed over, so a
// transcript ending in hundreds of megabytes without a line feed costs one
// chunk of memory, not the line.
inline constexpr std::uint64_t kMaxLineBytes = std::uint64_t{16} << 20;

class LineChunkReader {
public:
    explicit LineChunkReader(std::size_t chunk_bytes = kDefaultChunkBytes);

    // Reads at most `limit` bytes of `file` from `offset` and calls `on_block`
    // with runs of complete lines, each run ending with its line feed. A last
    // line without a line feed is not handed out. Returns the bytes consumed:
    // up to and including the last line feed read (0 when there was none).
    // A read error returns the error; blocks already handed out stay handed out.
    Result<std::uint64_t, std::error_code> read(disk::ReadableFile& file, std::uint64_t offset, std::uint64_t limit,
                                                const std::function<void(std::string_view)>& on_block);
    // The same, but an unfinished line stops the reading once it passes
    // `max_line` bytes; `unfinished` gets the bytes read after the last line
    // feed (those of the line it stopped in, or the last line's without a
    // line feed).
    // With `pass_first_line`, `offset` lies inside a line that is passed
    // over: its bytes up to and including its line feed are dropped as they
    // are read (never kept, never read twice) and count as consumed only once
    // that line feed is found, so 0 consumed and 0 unfinished mean the line
    // has not ended yet.
    Result<std::uint64_t, std::error_code> read(disk::ReadableFile& file, std::uint64_t offset, std::uint64_t limit,
                                                const std::function<void(std::string_view)>& on_block,
                                                std::uint64_t max_line, std::uint64_t& unfinished,
                                                bool pass_first_line = false);

    // The buffer's current size (grows while one line is longer than a chunk).
    std::size_t capacity() const { return cap_; }

private:
    void grow(std::size_t keep);

    std::size_t chunk_;
    std::size_t cap_ = 0;
    std::unique_ptr<char[]> buf_;
};

// The position of the first line feed of `file` in [from, end), read in
// chunks of `chunk` bytes; none when there is none.
Result<std::optional<std::uint64_t>, std::error_code> find_line_feed(disk::ReadableFile& file, std::uint64_t from,
                                                                     std::uint64_t end,
                                                                     std::size_t chunk = kDefaultChunkBytes);

// Calls `fn` with each line of a block (without its line feed).
template <class Fn>
void for_each_line(std::string_view block, Fn&& fn) {
    while (!block.empty()) {
        const auto nl = block.find('\n');
        if (nl == std::string_view::npos) {
            fn(block);
            return;
        }
        fn(block.substr(0, nl));
        block.remove_prefix(nl + 1);
    }
}

// The line (without its line feed) that holds byte `pos` of a block of
// complete lines; `pos` must not be a line feed.
std::string_view line_at(std::string_view block, std::size_t pos);

// The first occurrence of `needle` in `hay` at or after `from`, or npos.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0);

// A search for the first place where any of a few needles starts, in one
// pass over the text: the screening of transcript lines looks for three
// needles, and three passes over a gigabyte cost three times the memory
// traffic of one. Two bytes of each needle, which the caller picks as rare
// in the text searched, are compared at 16 places at once (32 with AVX2, 64
// with AVX-512), and the whole needle only where both agree: a needle's
// common bytes agree by chance every few dozen places, and each such place
// costs a whole comparison.
class NeedleSet {
public:
    static constexpr std::size_t kMaxNeedles = 4;
    struct Needle {
        std::string_view bytes;    // at least one byte; must outlive the set
        std::size_t a = 0, b = 0;  // the rare bytes' places in it
    };
    // At most `kMaxNeedles` needles.
    explicit NeedleSet(std::initializer_list<Needle> needles);

    struct Hit {
        std::size_t at = std::string_view::npos;  // npos: none
        std::size_t which = 0;                    // index of the needle found there
    };
    // The first place at or after `from` where one of the needles starts
    // (the lowest index when several start there).
    Hit find(std::string_view hay, std::size_t from = 0) const;

private:
    Hit find_scalar(const char* h, std::size_t i, std::size_t n, std::size_t from) const;
    Hit check(const char* h, std::size_t at, std::size_t n, unsigned which_mask, std::size_t from) const;
    // From place `i` on while 32 places fit; `i` is left where it stopped.
    Hit find_avx2(const char* h, std::size_t& i, std::size_t n, std::size_t from) const;
    Hit find_avx512(const char* h, std::size_t& i, std::size_t n, std::size_t from) const;
    template <std::size_t N>
    Hit find_avx512_n(const char* h, std::size_t& i, std::size_t n, std::size_t from) const;

    Needle needles_[kMaxNeedles];
    std::size_t count_ = 0;
    std::size_t reach_ = 0;  // how far past a place the loads read
    bool avx2_ = false;
    bool avx512_ = false;
};

// Worker threads for reading many transcripts at once: the machine's cores,
// at most 8.
unsigned default_reader_threads();
// Threads for reading `bytes` in all: one per `per_thread` bytes (0: 8 MiB),
// at most `limit` (0: the default), so that a pass with little to read starts
// no thread at all.
unsigned reader_threads_for(std::uint64_t bytes, unsigned limit, std::uint64_t per_thread = 0);

// Runs `work(i)` for every i in [0, n) on up to `threads` threads named
// `thread_name` and calls `consume(i, result)` on the calling thread in index
// order. At most `window` results wait to be consumed, which bounds memory
// when one slow item holds the others back. With one thread, or when no
// thread can be started, everything runs on the calling thread. An exception
// thrown by `work` is rethrown here once the workers have stopped.
template <class R>
void ordered_parallel(std::size_t n, unsigned threads, std::size_t window, const std::string& thread_name,
                      const std::function<R(std::size_t)>& work, const std::function<void(std::size_t, R&&)>& consume);

// ---------------------------------------------------------------------------

namespace detail {
// Starts a named thread; false when it cannot be started.
bool start_worker(std::vector<std::thread>& pool, const std::string& name, std::function<void()> body);
}  // namespace detail

template <class R>
void ordered_parallel(std::size_t n, unsigned threads, std::size_t window, const std::string& thread_name,
                      const std::function<R(std::size_t)>& work, const std::function<void(std::size_t, R&&)>& consume) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) consume(i, work(i));
        return;
    }
    window = std::max<std::size_t>(window, threads);

    // Items and results change hands through atomics, not one shared lock:
    // on a busy machine a thread descheduled while it held that lock stalled
    // every other one, and eight threads read slower than two.
    struct Slot {
        std::optional<R> result;  // empty when `work` threw
        std::atomic<bool> full{false};
    };
    struct Shared {
        std::unique_ptr<Slot[]> slots;
        std::atomic<std::size_t> next{0};      // next index to hand to a worker
        std::atomic<std::size_t> consumed{0};  // results consumed; the end of a run sets it far ahead
        std::atomic<bool> stop{false};
        std::mutex error_mu;
        std::exception_ptr error;
    } s;
    s.slots.reset(new Slot[window]);

    auto worker = [&] {
        for (;;) {
            if (s.stop) return;
            const std::size_t i = s.next.fetch_add(1);
            if (i >= n) return;
            for (std::size_t c = s.consumed; i >= c + window; c = s.consumed) s.consumed.wait(c);
            if (s.consumed > n) return;  // the consumer is gone: nobody waits for this index
            Slot& slot = s.slots[i % window];
            try {
                slot.result.emplace(work(i));
            } catch (...) {
                std::lock_guard lk(s.error_mu);
                if (!s.error) s.error = std::current_exception();
                s.stop = true;
            }
            slot.full = true;
            slot.full.notify_one();
        }
    };

    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        if (!detail::start_worker(pool, thread_name, worker)) break;
    }
    if (pool.empty()) {
        for (std::size_t i = 0; i < n; ++i) consume(i, work(i));
        return;
    }

    std::exception_ptr consumer_error;
    for (std::size_t i = 0; i < n; ++i) {
        Slot& slot = s.slots[i % window];
        slot.full.wait(false);
        std::optional<R> r = std::move(slot.result);
        slot.result.reset();
        slot.full = false;
        s.consumed = i + 1;
        s.consumed.notify_all();
        if (!r) break;  // its worker failed; the error is rethrown below
        try {
            consume(i, std::move(*r));
        } catch (...) {
            consumer_error = std::current_exception();
            break;
        }
    }
    s.stop = true;
    // Far ahead, so that workers waiting for room wake, see `stop` and end.
    s.consumed = n + window;
    s.consumed.notify_all();
    for (auto& t : pool) t.join();
    if (consumer_error) std::rethrow_exception(consumer_error);
    if (s.error) std::rethrow_exception(s.error);
}

}  // namespace tallyhand::app
