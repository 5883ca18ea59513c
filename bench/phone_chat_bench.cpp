// The phone chat on a 1 GiB transcript generated at run time: opening it
// (the tail read grows its window from 512 KiB to 16 MiB until 200 entries
// are found; here entries are sparse, so all six windows are read), with the
// bytes read and the peak memory it adds, and the 0.7 s follow of a growing
// transcript, which must read only the bytes appended since the last tick.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/phone/chat.hpp"
#include "app/phone/identity.hpp"
#include "app/phone/link.hpp"
#include "app/phone/session.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// This machine's files, counting the bytes read.
class CountingDisk final : public disk::DiskInterface {
public:
    // Mutable because open_read() is const yet hands the counter to each file it opens. Files keep
    // a reference to it, so the disk must outlive them.
    mutable std::atomic<std::uint64_t> bytes{0};
    class File final : public disk::ReadableFile {
    public:
        File(std::unique_ptr<disk::ReadableFile> f, std::atomic<std::uint64_t>& n) : f_(std::move(f)), n_(n) {}
        std::uint64_t size() const override { return f_->size(); }
        std::int64_t mtime_ns() const override { return f_->mtime_ns(); }
        Result<std::size_t, std::error_code> read_at(std::uint64_t off, std::span<char> buf) override {
            auto r = f_->read_at(off, buf);
            // Adds the bytes actually returned, not the size of the buffer; a failed read adds
            // nothing.
            if (r) n_ += *r;
            return r;
        }

    private:
        std::unique_ptr<disk::ReadableFile> f_;
        std::atomic<std::uint64_t>& n_;
    };
    Result<std::vector<disk::EntryInfo>, std::error_code> list(const fs::path& d) const override {
        return real_.list(d);
    }
    Result<disk::EntryInfo, std::error_code> stat(const fs::path& p) const override { return real_.stat(p); }
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(const fs::path& p) const override {
        auto f = real_.open_read(p);
        if (!f) return err(f.error());
        // Wrapping the real file here is what makes later reads count. The other operations go
        // straight to the real disk.
        return std::unique_ptr<disk::ReadableFile>(std::make_unique<File>(std::move(*f), bytes));
    }
    Result<void, std::error_code> remove(const fs::path& p) override { return real_.remove(p); }
    Result<void, std::error_code> rename(const fs::path& f, const fs::path& t) override { return real_.rename(f, t); }
    Result<void, std::error_code> replace(const fs::path& t, std::string_view b) override {
        return real_.replace(t, b);
    }
    Result<void, std::error_code> make_dirs(const fs::path& d) override { return real_.make_dirs(d); }

private:
    disk::RealDisk real_;
};

// One line is a little over 8000 bytes and ends in a newline, so lines can be joined into blocks
// without breaking a record.
std::string filler_line() {
    // A tool result: the bulk of a long session, and no chat entry.
    return R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":")" +
           std::string(8000, 'r') + "\"}]}}\n";
}

// Builds an assistant reply that counts as a chat entry, unlike the filler. The number makes each
// line of a run distinct.
std::string text_line(int i) {
    // Appended piece by piece: g++ 12 warns falsely on a literal + a number.
    std::string text = "Reply number ";
    text.append(std::to_string(i)).append(": ").append(300, 'w');
    json::Value v = json::Value::object(
        {{"type", "assistant"},
         {"timestamp", "2026-01-02T00:00:00Z"},
         {"message",
          json::Value::object(
              {{"role", "assistant"},
               {"content", json::Value::array({json::Value::object({{"type", "text"}, {"text", text}})})}})}});
    // The newline ends the record; the follow benchmark relies on it being in the second half of
    // the line.
    return json::compact(v) + "\n";
}

// On Linux ru_maxrss is in KiB and is the highest value so far, so it never falls. Only a
// difference between two readings tells what a step added to the peak.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// 1 GiB of tool results, then the last 16 MiB with one text line per 80 KiB.
const fs::path& big_transcript() {
    // The static initialiser runs once per process. The file is left in the temporary folder, so a
    // later run finds it and skips the writing; a shorter one, such as from an interrupted run, is
    // written again.
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / "tallyhand-phone-chat-bench.jsonl";
        std::error_code ec;
        // A missing file's size reads as the largest number: ask for the error.
        if (const auto size = fs::file_size(p, ec); !ec && size >= kGiB) return p;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        const std::string filler = filler_line();
        std::string block;
        while (block.size() < 8u * 1024 * 1024) block += filler;
        std::uint64_t written = 0;
        // Stops before a block would reach into the last 16 MiB, so the mixed part below is at
        // least that long and at most about one block longer.
        while (written + block.size() < kGiB - 16u * 1024 * 1024) {
            out << block;
            written += block.size();
        }
        int i = 0;
        // A text line and ten fillers take about 80 KiB, so the last 8 MiB hold about 102 entries
        // and the last 16 MiB about 204. That is why 200 entries are reached only in the largest
        // window. The loop ends at or past 1 GiB, which satisfies the size check on the next run.
        while (written < kGiB) {
            const std::string t = text_line(i++);
            out << t;
            written += t.size();
            for (int k = 0; k < 10; ++k) {
                out << filler;
                written += filler.size();
            }
        }
        return p;
    }();
    return path;
}

void BM_OpenTailOf1GiB(benchmark::State& state) {
    CountingDisk disk;
    const fs::path& p = big_transcript();
    // Read after the transcript exists, so the memory spent on writing it isn't charged to opening
    // it.
    const long rss_before = peak_rss_kib();
    std::size_t entries = 0;
    std::uint64_t start = 0;
    disk.bytes = 0;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        auto view = load_chat_view(disk, p);
        if (!view) {
            state.SkipWithError(view.error().c_str());
            return;
        }
        // The file doesn't change between runs, so the values of the last run stand for them all.
        entries = view->tail.entries.size();
        start = view->tail.start;
        ++runs;
    }
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(p)) / (1024 * 1024);
    state.counters["entries"] = static_cast<double>(entries);
    // The counter covers all the runs together, hence the division.
    state.counters["read_MiB_per_open"] = static_cast<double>(disk.bytes.load()) / runs / (1024 * 1024);
    state.counters["peak_rss_added_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
    // How far before the end of the file the loaded part begins.
    state.counters["start_from_end_MiB"] = static_cast<double>(fs::file_size(p) - start) / (1024 * 1024);
}
BENCHMARK(BM_OpenTailOf1GiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Answers any session id with the same path, so the id in the open message below doesn't matter.
class OneTranscriptHost final : public PhoneHost {
public:
    fs::path path;
    std::optional<fs::path> transcript_for_session(const std::string&) override { return path; }
    void refresh_phone_views() override {}
    Result<void> perform_phone_command(const PhoneCommand&) override { return {}; }
    json::Value phone_search_history(const std::string&) override { return json::Value::array(); }
};

void BM_FollowAGrowingTranscript(benchmark::State& state) {
    const fs::path p = fs::temp_directory_path() / "tallyhand-phone-follow-bench.jsonl";
    // Works on a copy, because the loop appends to it and the shared transcript must stay as
    // generated.
    fs::copy_file(big_transcript(), p, fs::copy_options::overwrite_existing);
    auto disk = std::make_shared<CountingDisk>();
    auto host = std::make_shared<OneTranscriptHost>();
    host->path = p;
    PhoneLinkOptions o;
    o.disk = disk;
    auto shared =
        std::make_shared<PhoneShared>("/nonexistent/phone", *create_identity(), std::vector<Device>{}, o, host);
    PhoneSession session(shared, "0123456789abcdef", "nonce", *IpAddress::parse("127.0.0.1"));
    session.start();
    // Opening the chat reads the tail and sets the point from which the ticks follow the file, so
    // it has to come before the loop.
    session.on_text(R"({"t":"open","id":"s"})");
    std::ofstream out(p, std::ios::binary | std::ios::app);
    std::uint64_t appended = 0;
    // Taken after the open, so the bytes of the tail read stay out of read_bytes.
    std::uint64_t read_before = disk->bytes.load();
    std::size_t delivered = 0;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A line written in two parts: the tick between them delivers nothing.
        const std::string t = text_line(i++);
        // The flush puts the half line in the file before the tick looks at it. Writing happens
        // with the timer paused, so only the ticks are measured.
        out << t.substr(0, t.size() / 2) << std::flush;
        state.ResumeTiming();
        // Frames from this tick are added too, so a line delivered too early would show up in the
        // total.
        delivered += session.on_follow_tick().frames.size();
        state.PauseTiming();
        out << t.substr(t.size() / 2) << std::flush;
        appended += t.size();
        state.ResumeTiming();
        delivered += session.on_follow_tick().frames.size();
    }
    // Each iteration ticks twice, so 2000 iterations make 4000 ticks.
    state.counters["ticks"] = static_cast<double>(2 * state.iterations());
    state.counters["appended_bytes"] = static_cast<double>(appended);
    // To be compared with appended_bytes: a much larger value would mean that ticks read old parts
    // of the file again.
    state.counters["read_bytes"] = static_cast<double>(disk->bytes.load() - read_before);
    state.counters["chatAppend_sent"] = static_cast<double>(delivered);
    fs::remove(p);
}
BENCHMARK(BM_FollowAGrowingTranscript)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
