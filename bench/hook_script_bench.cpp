// How long Claude Code waits for our hook per event. Claude Code runs the
// installed command through sh and waits for it, so the figure that matters is
// the wall time of one run of the script on a typical input, compared in the
// same run with the cheapest possible hook, `sh -c 'cat > file'`.
//
// Target: median under 5 ms per event on the build machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hooks_config.hpp"

namespace fs = std::filesystem;
using tallyhand::core::sh_quote;

namespace {

struct Folder {
    fs::path root = fs::temp_directory_path() / ("hook_script_bench-" + std::to_string(::getpid()));
    fs::path input = root / "in.json";
    Folder() {
        fs::create_directories(root / "hooks");
        fs::copy_file(fs::path(__FILE__).parent_path().parent_path() / "hooks" / "tallyhand-hook.sh",
                      root / "hooks" / "tallyhand-hook.sh", fs::copy_options::overwrite_existing);
        std::ofstream(input) << R"({"session_id":"41cbc5b8-79e0-4111-b95a-e16e12c9a38b","transcript_path":)"
                                R"("/home/me/.claude/projects/-home-me-work/41cbc5b8-79e0-4111-b95a-e16e12c9a38b.jsonl",)"
                                R"("cwd":"/home/me/work","permission_mode":"default","hook_event_name":"UserPromptSubmit",)"
                                R"("prompt":"Please look at the failing test in tests/core and tell me why it fails."})";
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void clear_spool(benchmark::State& state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(root / "spool", ec);
        state.ResumeTiming();
    }
};

void run(benchmark::State& state, const std::string& cmd, Folder& f) {
    std::int64_t n = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("command failed");
        if (++n % 500 == 0) f.clear_spool(state);
    }
}

void BM_HookScript(benchmark::State& state) {
    Folder f;
    run(state, "sh " + sh_quote((f.root / "hooks" / "tallyhand-hook.sh").string()) + " < " + sh_quote(f.input.string()), f);
}

void BM_CatBaseline(benchmark::State& state) {
    Folder f;
    run(state, "sh -c " + sh_quote("cat > " + sh_quote((f.root / "out.json").string())) + " < " + sh_quote(f.input.string()), f);
}

}  // namespace

BENCHMARK(BM_CatBaseline)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_HookScript)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

BENCHMARK_MAIN();
