/*
 * Cuts files into blocks of whole lines, searches text for byte strings and sizes the pool of
 * threads that does such work. A read fills one buffer, hands everything up to the last line feed
 * to a callback and moves the unfinished rest to the front, where the next chunk is added to it.
 * The searches compare two chosen bytes of a needle at many places at once, check the whole needle
 * only where both agree, and leave the end of the text to a plain loop. A position found this way
 * can be widened to the line around it.
 */
#include "app/history/transcript_reader.hpp"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/common/thread.hpp"

namespace tallyhand::app {

namespace {

// The last `c` in the `n` bytes at `p`, or null.
const char* last_byte(const char* p, char c, std::size_t n) {
#if defined(__GLIBC__)
    return static_cast<const char*>(::memrchr(p, c, n));
#else
    while (n > 0) {
        if (p[--n] == c) return p + n;
    }
    return nullptr;
#endif
}

}  // namespace

// At least 64 bytes, since a chunk of 0 would ask the file for nothing and take the empty answer
// for its end.
LineChunkReader::LineChunkReader(std::size_t chunk_bytes) : chunk_(std::max<std::size_t>(chunk_bytes, 64)) {}

// Starts with one chunk and doubles from then on, carrying over the first `keep` bytes. `cap_`
// leaves out the padding, so a block that fills the buffer to its last byte still has readable
// bytes behind it, as a parser working in place needs. Views into the old buffer are dead
// afterwards.
void LineChunkReader::grow(std::size_t keep) {
    const std::size_t cap = cap_ == 0 ? chunk_ : cap_ * 2;
    // Not zero-filled: only bytes that were read are ever looked at.
    std::unique_ptr<char[]> bigger(new char[cap + kReadPadding]);
    if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
    std::memset(bigger.get() + cap, 0, kReadPadding);
    buf_ = std::move(bigger);
    cap_ = cap;
}

// Reads without a bound on line length: the buffer keeps doubling for as long as a line goes on.
// The size of an unfinished last line is not passed on.
Result<std::uint64_t, std::error_code> LineChunkReader::read(disk::ReadableFile& file, std::uint64_t offset,
                                                             std::uint64_t limit,
                                                             const std::function<void(std::string_view)>& on_block) {
    std::uint64_t unfinished = 0;
    return read(file, offset, limit, on_block, UINT64_MAX, unfinished);
}

// Gives the place in the file, not in the buffer, of the first line feed at or after `from` and
// before `end`. An empty optional means there was none, or that the file ended first; a failed
// read is an error instead. With `from` 100, `end` 200 and a chunk of 64 it reads 64 bytes at 100,
// then 36 at 164.
Result<std::optional<std::uint64_t>, std::error_code> find_line_feed(disk::ReadableFile& file, std::uint64_t from,
                                                                     std::uint64_t end, std::size_t chunk) {
    std::vector<char> buf(std::max<std::size_t>(chunk, 64));
    while (from < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - from, buf.size()));
        auto n = file.read_at(from, std::span<char>(buf.data(), want));
        if (!n) return err(n.error());
        if (*n == 0) break;
        if (const void* nl = std::memchr(buf.data(), '\n', *n))
            return std::optional<std::uint64_t>(from +
                                                static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf.data()));
        from += *n;
    }
    return std::optional<std::uint64_t>();
}

// Returns how many bytes from `offset` on are done with, line feeds included, so the next read
// starts at `offset` plus that count. For "ab\ncd" at offset 10 the callback gets "ab\n", the
// result is 3 and `unfinished` is 2; reading again from 13 sees "cd" once more, by then perhaps
// with its end. A failed read gives an error in place of the count, even when earlier blocks have
// already gone to `on_block`.
Result<std::uint64_t, std::error_code> LineChunkReader::read(disk::ReadableFile& file, std::uint64_t offset,
                                                             std::uint64_t limit,
                                                             const std::function<void(std::string_view)>& on_block,
                                                             std::uint64_t max_line, std::uint64_t& unfinished,
                                                             bool pass_first_line) {
    unfinished = 0;
    if (cap_ == 0) grow(0);
    std::uint64_t consumed = 0;
    std::uint64_t passed = 0;  // bytes of the passed-over line dropped so far
    std::size_t have = 0;      // bytes of an unfinished line kept at the front
    while (limit > 0) {
        // A full buffer without a line feed is one long line. Without more room `want` would be 0,
        // and the empty read would pass for the end of the file.
        if (have == cap_) grow(have);
        // At most a chunk at a time, so a line over `max_line` stops the
        // reading before the buffer grows past it.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({limit, cap_ - have, std::uint64_t{chunk_}}));
        auto n = file.read_at(offset, std::span<char>(buf_.get() + have, want));
        if (!n) return err(n.error());
        if (*n == 0) break;  // the file is shorter than it was
        offset += *n;
        limit -= *n;
        std::size_t fresh = *n;
        if (pass_first_line) {
            // Nothing is kept while passing over: `have` is 0 here.
            const void* end = std::memchr(buf_.get(), '\n', fresh);
            if (end == nullptr) {
                // Counted apart from `consumed` until the line feed turns up. If the limit or the
                // file ends first, the call returns 0, so the caller's offset stays at the start
                // of the line being passed over.
                passed += fresh;
                continue;
            }
            const std::size_t dropped = static_cast<std::size_t>(static_cast<const char*>(end) - buf_.get()) + 1;
            consumed += passed + dropped;
            pass_first_line = false;
            fresh -= dropped;
            // What follows the dropped line moves to the front, because the code below takes the
            // block to start at the first byte of the buffer.
            if (fresh > 0) std::memmove(buf_.get(), buf_.get() + dropped, fresh);
        }
        const std::size_t filled = have + fresh;
        // Only the new bytes can hold a line feed: the kept ones had none.
        const char* nl = fresh == 0 ? nullptr : last_byte(buf_.get() + have, '\n', fresh);
        if (nl == nullptr) {
            have = filled;
            // Tested only after a chunk without a line feed, so it is a stop and not an exact
            // bound. With `max_line` 100 and chunks of 64 the reading stops at 128 kept bytes,
            // while a line of 120 bytes whose line feed is in the second chunk is still handed on.
            if (have >= max_line) break;
            continue;
        }
        const std::size_t block = static_cast<std::size_t>(nl - buf_.get()) + 1;
        // The view points into the buffer, which is overwritten as soon as the callback returns,
        // so the callback must copy what it wants to keep.
        on_block(std::string_view(buf_.get(), block));
        consumed += block;
        have = filled - block;
        // Source and target can overlap, hence memmove. The bytes kept hold no line feed, which is
        // what lets the next round search only the new ones.
        if (have > 0) std::memmove(buf_.get(), buf_.get() + block, have);
    }
    unfinished = have;
    return consumed;
}

// The line around `pos`, without its line feed; `pos` must not be past the end of `block`. In
// "ab\ncd\n" position 4 gives "cd", and position 2, the line feed itself, gives "ab", the line it
// ends.
std::string_view line_at(std::string_view block, std::size_t pos) {
    std::size_t start = 0;
    if (pos > 0) {
        if (const char* nl = last_byte(block.data(), '\n', pos))
            start = static_cast<std::size_t>(nl - block.data()) + 1;
    }
    std::size_t end = block.size();
    if (const void* nl = std::memchr(block.data() + pos, '\n', block.size() - pos)) {
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
    }
    return block.substr(start, end - start);
}

// Substring search that compares two bytes of the needle at sixteen places
// at once and checks the whole needle only where both agree. Two bytes other
// than quote marks are compared, since quote pairs at any distance abound in
// JSON. Several times faster than memmem on transcript text, and without its
// per-call set-up, which matters for the many short texts of a search.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    // Results count from the start of `hay`, not from `from`. An empty needle is found at `from`
    // itself.
    if (from > hay.size()) return std::string_view::npos;
    const char* h = hay.data() + from;
    const std::size_t n = hay.size() - from, m = needle.size();
    if (m == 0) return from;
    if (m > n) return std::string_view::npos;
    if (m == 1) {
        const void* p = std::memchr(h, needle[0], n);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
    }
    // Picks the outermost bytes that are not quote marks: for the seven bytes of "usage" with its
    // quotes, places 1 and 5. Where fewer than two such bytes exist, the first and last byte
    // serve, so `a` is below `b` in either case.
    std::size_t a = 0, b = m - 1;
    while (a < m && needle[a] == '"') ++a;
    while (b > 0 && needle[b] == '"') --b;
    if (a >= b) a = 0, b = m - 1;
    const std::size_t last = n - m;  // the last place a match can start
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(needle[a]), vb = _mm_set1_epi8(needle[b]);
    // The load at `b` reaches furthest, so it alone sets the bound. With 40 bytes and `b` 5 the
    // loop runs at 0 and 16, and the plain loop goes on from 32.
    for (; i + b + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + b));
        unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            // Places come in rising order, so once one is too late for the whole needle to fit,
            // the rest are too. The test also keeps memcmp from reading past the text.
            if (at > last) return std::string_view::npos;
            if (std::memcmp(h + at, needle.data(), m) == 0) return from + at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i) {
        if (h[i + a] == needle[a] && h[i + b] == needle[b] && std::memcmp(h + i, needle.data(), m) == 0)
            return from + i;
    }
    return std::string_view::npos;
}

// Empty needles and those beyond `kMaxNeedles` take no slot, so the index in a hit counts the
// needles kept: after an empty first needle, the second one is number 0.
NeedleSet::NeedleSet(std::initializer_list<Needle> needles) {
    for (const Needle& nd : needles) {
        if (count_ == kMaxNeedles || nd.bytes.empty()) continue;
        Needle& n = needles_[count_++];
        n.bytes = nd.bytes;
        // Both compared places are held inside the needle. `reach_` becomes the largest of them
        // all, which tells the vector loops how far past a start their loads go.
        n.a = std::min(nd.a, nd.bytes.size() - 1);
        n.b = std::min(nd.b, nd.bytes.size() - 1);
        reach_ = std::max({reach_, n.a, n.b});
    }
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();  // a set may be built before the runtime's own set-up
    // Asked at run time, since the wider loops are compiled for instructions that the processor
    // running them may lack.
    avx2_ = __builtin_cpu_supports("avx2");
    avx512_ = __builtin_cpu_supports("avx512bw");
#endif
}

// The needles marked in `which_mask` that truly start at `at`.
NeedleSet::Hit NeedleSet::check(const char* h, std::size_t at, std::size_t n, unsigned which_mask,
                                std::size_t from) const {
    // Needles are tried in the order given, so of two that start at the same place the earlier one
    // is reported. The length test has to come before memcmp: the two chosen bytes can match where
    // the needle itself would run past the end.
    for (std::size_t k = 0; k < count_; ++k) {
        if (!(which_mask & (1u << k))) continue;
        const auto& nd = needles_[k];
        if (at + nd.bytes.size() <= n && std::memcmp(h + at, nd.bytes.data(), nd.bytes.size()) == 0)
            return {from + at, k};
    }
    return {};
}

// Takes every place from `i` to the end, including the last few where only a short needle still
// fits. The length test comes first so that neither chosen byte is read beyond the text.
NeedleSet::Hit NeedleSet::find_scalar(const char* h, std::size_t i, std::size_t n, std::size_t from) const {
    for (; i < n; ++i) {
        unsigned mask = 0;
        for (std::size_t k = 0; k < count_; ++k) {
            const auto& nd = needles_[k];
            if (i + nd.bytes.size() <= n && h[i + nd.a] == nd.bytes[nd.a] && h[i + nd.b] == nd.bytes[nd.b])
                mask |= 1u << k;
        }
        if (mask != 0) {
            if (Hit hit = check(h, i, n, mask, from); hit.at != std::string_view::npos) return hit;
        }
    }
    return {};
}

#if defined(__GNUC__) && defined(__x86_64__)
// Only the two chosen bytes are compared: adding the first byte (a quote
// mark, common in JSON) cost a third more work per place and kept out
// almost nothing.
__attribute__((target("avx2"))) NeedleSet::Hit NeedleSet::find_avx2(const char* h, std::size_t& i, std::size_t n,
                                                                    std::size_t from) const {
    __m256i va[kMaxNeedles], vb[kMaxNeedles];
    for (std::size_t k = 0; k < count_; ++k) {
        va[k] = _mm256_set1_epi8(needles_[k].bytes[needles_[k].a]);
        vb[k] = _mm256_set1_epi8(needles_[k].bytes[needles_[k].b]);
    }
    // `i` belongs to the caller and is left at the first place not yet looked at, where the next
    // narrower loop takes over. With 100 bytes and `reach_` 5 this loop covers 0 to 63, the
    // sixteen-wide one 64 to 79, and the scalar one the rest.
    for (; i + reach_ + 32 <= n; i += 32) {
        unsigned m[kMaxNeedles];
        unsigned any = 0;
        for (std::size_t k = 0; k < count_; ++k) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + needles_[k].a));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + needles_[k].b));
            m[k] = static_cast<unsigned>(
                _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va[k]), _mm256_cmpeq_epi8(y, vb[k]))));
            any |= m[k];
        }
        // Goes by place before needle, so the earliest match wins whichever needle it belongs to.
        for (unsigned bits = any; bits != 0; bits &= bits - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(bits));
            unsigned which = 0;
            // Turns the masks round, from places per needle to needles per place. If needle 0 is
            // marked at place 2 and needle 1 at places 1 and 2, place 1 gives binary 10 and place
            // 2 gives binary 11.
            for (std::size_t k = 0; k < count_; ++k) which |= ((m[k] >> at) & 1u) << k;
            if (Hit hit = check(h, i + at, n, which, from); hit.at != std::string_view::npos) return hit;
        }
    }
    return {};
}

// The needle count is a constant here, so the masks stay in registers.
template <std::size_t N>
__attribute__((target("avx512f,avx512bw"))) NeedleSet::Hit NeedleSet::find_avx512_n(const char* h, std::size_t& i,
                                                                                    std::size_t n,
                                                                                    std::size_t from) const {
    __m512i va[N], vb[N];
    for (std::size_t k = 0; k < N; ++k) {
        va[k] = _mm512_set1_epi8(needles_[k].bytes[needles_[k].a]);
        vb[k] = _mm512_set1_epi8(needles_[k].bytes[needles_[k].b]);
    }
    for (; i + reach_ + 64 <= n; i += 64) {
        std::uint64_t m[N];
        std::uint64_t any = 0;
        for (std::size_t k = 0; k < N; ++k) {
            m[k] = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(h + i + needles_[k].a), va[k]) &
                   _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(h + i + needles_[k].b), vb[k]);
            any |= m[k];
        }
        if (any == 0) [[likely]]
            continue;
        for (std::uint64_t bits = any; bits != 0; bits &= bits - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(bits));
            unsigned which = 0;
            for (std::size_t k = 0; k < N; ++k) which |= static_cast<unsigned>((m[k] >> at) & 1u) << k;
            if (Hit hit = check(h, i + at, n, which, from); hit.at != std::string_view::npos) return hit;
        }
    }
    return {};
}

NeedleSet::Hit NeedleSet::find_avx512(const char* h, std::size_t& i, std::size_t n, std::size_t from) const {
    // `find` has already returned for a count of 0, so the default stands for 4. Raising
    // `kMaxNeedles` needs further cases here, or the needles after the fourth would go unsearched.
    switch (count_) {
        case 1:
            return find_avx512_n<1>(h, i, n, from);
        case 2:
            return find_avx512_n<2>(h, i, n, from);
        case 3:
            return find_avx512_n<3>(h, i, n, from);
        default:
            return find_avx512_n<4>(h, i, n, from);
    }
}
#endif

// Runs the widest loop the processor has, then the narrower ones, all over the same `i`. Each goes
// on only when no needle starts before `i`, so the hit returned is the earliest one, whichever
// loops ran.
NeedleSet::Hit NeedleSet::find(std::string_view hay, std::size_t from) const {
    if (from > hay.size() || count_ == 0) return {};
    const char* h = hay.data() + from;
    const std::size_t n = hay.size() - from;
    std::size_t i = 0;
#if defined(__GNUC__) && defined(__x86_64__)
    if (avx512_) {
        if (Hit hit = find_avx512(h, i, n, from); hit.at != std::string_view::npos) return hit;
    }
    if (avx2_) {
        if (Hit hit = find_avx2(h, i, n, from); hit.at != std::string_view::npos) return hit;
    }
#endif
#if defined(__SSE2__)
    __m128i va[kMaxNeedles], vb[kMaxNeedles];
    for (std::size_t k = 0; k < count_; ++k) {
        va[k] = _mm_set1_epi8(needles_[k].bytes[needles_[k].a]);
        vb[k] = _mm_set1_epi8(needles_[k].bytes[needles_[k].b]);
    }
    for (; i + reach_ + 16 <= n; i += 16) {
        unsigned m[kMaxNeedles];
        unsigned any = 0;
        for (std::size_t k = 0; k < count_; ++k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + needles_[k].a));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + needles_[k].b));
            m[k] = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va[k]), _mm_cmpeq_epi8(y, vb[k]))));
            any |= m[k];
        }
        for (unsigned bits = any; bits != 0; bits &= bits - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(bits));
            unsigned which = 0;
            for (std::size_t k = 0; k < count_; ++k) which |= ((m[k] >> at) & 1u) << k;
            if (Hit hit = check(h, i + at, n, which, from); hit.at != std::string_view::npos) return hit;
        }
    }
#endif
    return find_scalar(h, i, n, from);
}

unsigned default_reader_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    // The library reports 0 when it cannot tell the number of processors; that counts as one.
    return std::clamp(hw == 0 ? 1u : hw, 1u, 8u);
}

unsigned reader_threads_for(std::uint64_t bytes, unsigned limit, std::uint64_t per_thread) {
    const unsigned most = limit == 0 ? default_reader_threads() : limit;
    // One thread for each full share plus one, so even 0 bytes get a thread. With the default
    // share of 8 MiB, 20 MiB asks for 3 threads, and a `limit` of 2 cuts that to 2.
    const std::uint64_t wanted = bytes / (per_thread == 0 ? std::uint64_t{8} << 20 : per_thread) + 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, most));
}

namespace detail {

// When the thread cannot be started the pool stays as it was, but `body` has been moved away, so a
// caller that wants to run the work itself needs its own copy. Threads added to the pool must be
// joined before the vector goes, since destroying a joinable std::thread ends the program.
bool start_worker(std::vector<std::thread>& pool, const std::string& name, std::function<void()> body) {
    auto t = spawn_named(name, std::move(body));
    if (!t) return false;
    pool.push_back(std::move(*t));
    return true;
}

}  // namespace detail

}  // namespace tallyhand::app
