/*
 * Takes the application's place behind the RemoteHost interface and keeps messages and alerts in
 * order of arrival. Presence checks and data protection go to public fakes, so a test steers their
 * outcome by setting the fakes' fields before it runs the client.
 */
#pragma once
// A remote host that records what the remote client tells the application,
// with the fake data protection and presence check behind it.
#include <mutex>
#include <string>
#include <vector>

#include "app/remote/state.hpp"
#include "core/common/json.hpp"
#include "platform/fake/fake_services.hpp"

namespace tallyhand::test {

class RecordingRemoteHost final : public app::remote::RemoteHost {
public:
    void emit_remote_message(const std::string& text) override {
        std::lock_guard lk(mu);
        messages.push_back(text);
    }
    void remote_alert_toast(const std::string& pc, const json::Value& alert) override {
        std::lock_guard lk(mu);
        toasts.push_back(pc + "|" + json::compact(alert));
    }
    Result<void> verify_user_presence(const std::string& prompt) override { return presence.verify(prompt); }
    bool presence_available() override { return presence.available(); }
    std::string computer_name() override { return name; }
    std::optional<app::remote::Bytes> dpapi_protect(std::span<const std::uint8_t> plain) override {
        // Sealing and opening pass the same label, so blobs made here can be opened here. The
        // fake's error text is dropped: callers see just an empty optional.
        auto r = protection.protect(plain, "test remote label");
        if (!r) return std::nullopt;
        return *r;
    }
    std::optional<app::remote::Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob) override {
        auto r = protection.unprotect(blob, "test remote label");
        if (!r) return std::nullopt;
        return *r;
    }

    std::vector<std::string> taken() {
        std::lock_guard lk(mu);
        // Empties the list under the lock, so the next call returns just what arrived since;
        // of_kind leaves the list untouched.
        return std::exchange(messages, {});
    }
    // The messages of kind `t` seen so far.
    std::vector<json::Value> of_kind(const std::string& t) {
        std::lock_guard lk(mu);
        std::vector<json::Value> out;
        for (const auto& m : messages) {
            auto v = json::parse(m);
            // Texts that are not JSON objects are skipped without failing the test.
            if (v && v->is_object() && v->value("t", "") == t) out.push_back(*v);
        }
        return out;
    }

    // Guards messages and toasts.
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<std::string> toasts;
    platform::fake::FakeUserPresence presence;
    platform::fake::FakeDataProtection protection;
    std::string name = "Desk";
};

}  // namespace tallyhand::test
