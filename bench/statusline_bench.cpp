// The status-line mode runs once per status-line refresh of every session, so
// its whole process (start, read, echo, parse, two file writes, exit) is what
// counts. This times it as Claude Code runs it, next to `cat > file` started
// the same way in the same run, and prints both medians, their ratio and the
// median page faults of one process of each (a figure that load on the
// machine does not blur: most of a start is mapping and relocating what the
// program loads). `tallyhand` is the small front program, which runs the
// status-line mode itself; the same figures for the desktop program started
// with `--statusline` show what the full program would cost instead.
//
//   build/release/bench/statusline_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path root;
    fs::path input;
    fs::path sink;
    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "tallyhand-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        input = root / "statusline-input.json";
        sink = root / "cat-output.json";
        // About the size of a real status-line document.
        std::string doc =
            R"({"session_id":"3f2a9c1e-0b7d-4e1a-9c55-0123456789ab","transcript_path":"/home/u/.claude/projects/p/3f2a9c1e.jsonl","cwd":"/home/u/src/project","model":{"id":"claude-opus-4-1","display_name":"Opus 4.1"},"workspace":{"current_dir":"/home/u/src/project","project_dir":"/home/u/src/project"},"version":"1.0.80","output_style":{"name":"default"},"cost":{"total_cost_usd":1.2345,"total_duration_ms":345678,"total_api_duration_ms":123456,"total_lines_added":120,"total_lines_removed":30},"context_window":{"context_window_size":200000,"used_percentage":41.5,"total_input_tokens":812345,"total_output_tokens":45678,"current_usage":{"input_tokens":12,"cache_creation_input_tokens":3456,"cache_read_input_tokens":78901}},"rate_limits":{"seven_day":{"used_percentage":23.5,"resets_at":1767225600}},"prompt_cache":{"warm":true,"expires_at":1767225600,"ttl":"5m"}})";
        std::ofstream(input, std::ios::binary) << doc << "\n";
        ::setenv("TALLYHAND_DATA_DIR", (root / "data").c_str(), 1);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Starts `argv` with standard input from `in` and standard output to `out`,
// and waits for it. Returns the exit status; `faults`, when given, receives the
// process's page faults.
int run_once(const std::vector<const char*>& argv, const fs::path& in, const fs::path& out, long* faults = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    if (faults) *faults = usage.ru_minflt + usage.ru_majflt;
    return status;
}

void BM_StatuslineProcess(benchmark::State& state) {
    auto& f = fixture();
    std::vector<const char*> argv{TALLYHAND_EXE, "--statusline", nullptr};
    for (auto _ : state) {
        if (run_once(argv, f.input, "/dev/null") != 0) state.SkipWithError("the status-line mode did not exit with 0");
    }
}

void BM_CatToFile(benchmark::State& state) {
    auto& f = fixture();
    std::vector<const char*> argv{"/bin/cat", nullptr};
    for (auto _ : state) {
        if (run_once(argv, f.input, f.sink) != 0) state.SkipWithError("cat failed");
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_CatToFile)->Apply(configure);
BENCHMARK(BM_StatuslineProcess)->Apply(configure);

// Besides the harness's table, one summary line: both medians of single runs
// and their ratio.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& f = fixture();
    // The three take turns, so a change of load on the machine falls on all
    // of them alike.
    struct Program {
        std::vector<const char*> cmd;
        fs::path out;
        std::vector<double> times;
        std::vector<long> faults;
        double ms() {
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            return times[times.size() / 2];
        }
        long median_faults() {
            std::nth_element(faults.begin(), faults.begin() + faults.size() / 2, faults.end());
            return faults[faults.size() / 2];
        }
    };
    Program programs[] = {{{"/bin/cat", nullptr}, f.sink, {}, {}},
                          {{TALLYHAND_EXE, "--statusline", nullptr}, "/dev/null", {}, {}},
                          {{TALLYHAND_DESKTOP_EXE, "--statusline", nullptr}, "/dev/null", {}, {}}};
    for (int i = 0; i < 301; ++i) {
        for (auto& p : programs) {
            long n = 0;
            auto t0 = std::chrono::steady_clock::now();
            run_once(p.cmd, f.input, p.out, &n);
            p.times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            p.faults.push_back(n);
        }
    }
    struct Medians {
        double ms;
        long faults;
    };
    auto [cat, mode, full] = std::array<Medians, 3>{Medians{programs[0].ms(), programs[0].median_faults()},
                                                    Medians{programs[1].ms(), programs[1].median_faults()},
                                                    Medians{programs[2].ms(), programs[2].median_faults()}};
    std::printf("median per process: cat > file %.3f ms, tallyhand --statusline %.3f ms, ratio %.2f\n", cat.ms, mode.ms,
                mode.ms / cat.ms);
    std::printf("median page faults per process: cat > file %ld, tallyhand --statusline %ld\n", cat.faults,
                mode.faults);
    std::printf("the full program instead: tallyhand-desktop --statusline %.3f ms (ratio %.2f), %ld page faults\n",
                full.ms, full.ms / cat.ms, full.faults);
    return 0;
}
