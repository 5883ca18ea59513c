// Figures for the toast path's hot spots: the throttle decision that every
// engine, prompt and agent toast passes, the toast document, and the phone
// alert that is built only when a phone listens.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/desktop/notify.hpp"

namespace {

using namespace tallyhand;
using namespace tallyhand::app;

// The data folder the shown toasts write their icons into (set by main).
std::filesystem::path bench_data_dir;

// Counts deliveries without showing anything.
struct NullToasts final : platform::ToastService {
    Result<void> show_document(std::string_view, std::string_view) override { return {}; }
    Result<void> show_builder(std::string_view, const platform::BuilderToast&, platform::ToastActivation) override {
        return {};
    }
    Result<void> show_shell(const platform::ShellToast&) override { return {}; }
};

// A throttled request against a map of `range(0)` recent (key, kind) pairs:
// the common case while one session keeps firing the same event.
void BM_ThrottledRequest(benchmark::State& state) {
    NullToasts toasts;
    ManualClock mono(1'000'000), wall(1'700'000'000'000);
    PhoneFeeds feeds;
    Notifier n(toasts, nullptr, NotifierOutput{bench_data_dir, false}, mono, wall, feeds);
    const auto pairs = static_cast<int>(state.range(0));
    for (int i = 1; i < pairs; ++i) {
        n.notify_toast(ToastRequest{"session-" + std::to_string(i), "api", "m", std::nullopt, ToastKind::Reminder},
                       false);
    }
    ToastRequest hot{"hot-session", "api", "m", std::nullopt, ToastKind::Attention};
    n.notify_toast(hot, false);
    for (auto _ : state) benchmark::DoNotOptimize(n.notify_toast(hot, false));
}
BENCHMARK(BM_ThrottledRequest)->Arg(1)->Arg(64)->Arg(1024);

void BM_ToastDocument(benchmark::State& state) {
    ToastRequest r{"5f0c2a7e-1b2d-4c3e-9f10-000000000001", "api <server> & co", "Refactor the \"loader\"", std::nullopt,
                   ToastKind::Cachecold};
    auto texts = toast_texts(r);
    std::optional<std::string> icon = R"(C:\Users\dev\AppData\Roaming\tallyhand\toast-icons\app-icon-0123abcd.png)";
    for (auto _ : state) {
        auto doc = toast_document(r, texts.title, texts.body, texts.sound, icon);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_ToastDocument);

void BM_PhoneAlertText(benchmark::State& state) {
    for (auto _ : state) {
        auto text = phone_alert_text(ToastKind::Attention, "5f0c2a7e-1b2d-4c3e-9f10-000000000001", "api needs you",
                                     "requests permission to run Bash: npm test", 1'700'000'000'000);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PhoneAlertText);

void BM_PhoneFeedSendToFourPhones(benchmark::State& state) {
    BroadcastChannel feed(kPhoneFeedCapacity);
    auto a = feed.subscribe(), b = feed.subscribe(), c = feed.subscribe(), d = feed.subscribe();
    const std::string text(200, 'x');
    for (auto _ : state) {
        feed.send(text);
        for (auto* rx : {&a, &b, &c, &d}) benchmark::DoNotOptimize(rx->try_recv());
    }
}
BENCHMARK(BM_PhoneFeedSendToFourPhones);

}  // namespace

int main(int argc, char** argv) {
    // Shown toasts write their icons into the data folder: keep them out of
    // the user's own.
    char tmpl[] = "/tmp/tallyhand-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    bench_data_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(tmpl);
    return 0;
}
