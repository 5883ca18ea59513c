#pragma once
// What the transcript benchmarks share: the generated corpus (made once per
// run in a temporary folder, or reused from TALLYHAND_BENCH_CORPUS when that
// folder was made by an earlier run with the same options), the `cat`
// baseline measured in the same run, and the process's memory figures.
//
// TALLYHAND_BENCH_CORPUS_MIB   corpus size (default 1300)
// TALLYHAND_BENCH_SESSIONS     main transcripts (default 3000)
// TALLYHAND_BENCH_CORPUS       folder to keep the corpus in between runs
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/transcript_corpus.hpp"

namespace bench_support {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kNowMs = 1'800'000'000'000;

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

struct Corpus {
    fs::path claude;
    tallyhand::test::CorpusStats stats;
    bool owned = false;
    double generate_s = 0;
    ~Corpus() {
        if (owned) {
            std::error_code ec;
            fs::remove_all(claude.parent_path(), ec);
        }
    }
    fs::path projects() const { return claude / "projects"; }
};

inline Corpus& corpus() {
    static Corpus c = [] {
        Corpus c;
        tallyhand::test::CorpusOptions o;
        o.total_bytes = env_number("TALLYHAND_BENCH_CORPUS_MIB", 1300) << 20;
        o.sessions = env_number("TALLYHAND_BENCH_SESSIONS", 3000);
        o.now_ms = kNowMs;
        o.threads = 8;
        fs::path root;
        if (const char* keep = std::getenv("TALLYHAND_BENCH_CORPUS"); keep && *keep) {
            root = keep;
        } else {
            root = fs::temp_directory_path() / ("tallyhand-corpus-" + std::to_string(::getpid()));
            c.owned = true;
        }
        c.claude = root / "claude";
        const std::string tag =
            std::to_string(o.seed) + " " + std::to_string(o.sessions) + " " + std::to_string(o.total_bytes);
        std::ifstream marker_in(root / "corpus.tag");
        std::string had;
        std::getline(marker_in, had);
        if (had != tag) {
            std::error_code ec;
            fs::remove_all(c.claude, ec);
            const auto t0 = std::chrono::steady_clock::now();
            c.stats = tallyhand::test::write_corpus(c.claude, o);
            c.generate_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::ofstream(root / "corpus.tag") << tag << "\n";
        } else {
            for (const auto& e : fs::recursive_directory_iterator(c.projects())) {
                if (e.is_regular_file() && e.path().extension() == ".jsonl") {
                    c.stats.paths.push_back(e.path());
                    c.stats.bytes += e.file_size();
                    ++c.stats.files;
                }
            }
            std::sort(c.stats.paths.begin(), c.stats.paths.end());
        }
        std::fprintf(stderr, "corpus: %zu files, %.1f MiB in %s (generated in %.1f s)\n", c.stats.files,
                     static_cast<double>(c.stats.bytes) / (1 << 20), c.claude.c_str(), c.generate_s);
        return c;
    }();
    return c;
}

// Seconds `cat` takes to read every transcript into /dev/null (the second of
// two runs, so both it and the reader under test find the files cached).
inline double cat_seconds() {
    static double s = [] {
        const std::string cmd =
            "find '" + corpus().projects().string() + "' -type f -name '*.jsonl' -print0 | xargs -0 cat > /dev/null";
        double best = 0;
        for (int i = 0; i < 2; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (std::system(cmd.c_str()) != 0) return 0.0;
            best = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        return best;
    }();
    return s;
}

// The process's peak resident memory since the last reset, and a reset.
inline double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}
inline double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}
// CPU seconds of every thread of the process so far.
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_support
