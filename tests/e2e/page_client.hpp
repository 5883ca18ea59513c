#pragma once
// A window's page connection to the running program, opened the way the
// window's page opens it, so a test calls the application's commands exactly
// as the popup does. The WebSocket client lives in page_client.cpp: the test
// files that use it do not compile Beast again each.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/common/json.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::test {

// The address the program prints when it is ready, from its output.
std::optional<std::string> printed_address(const std::string& output);

class PageClient {
public:
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    // Connects as the window `label` of the program that printed `address`,
    // the way a person reaches that window: the printed address's secret opens
    // the start page, whose link to the window carries the window's token, and
    // the token opens the window's connection. Null when the program refuses.
    static std::unique_ptr<PageClient> open(const std::string& address, const std::string& label);
    // The start page's connection of the program that printed `address`
    // (null when refused): `start|view` lists the windows and whether a page
    // of each is connected.
    static std::unique_ptr<PageClient> start_page(const std::string& address);

    // Tells the program what this page's tab shows, as a browser page does.
    void report(bool visible, bool focused);
    // How many times the program has asked this page to come forward, among
    // the messages read so far (calls read until their answer).
    std::size_t surfaced() const;

    // The answer to one command: {"ok":true,"value":…} or {"ok":false,"error":"…"};
    // a connection that ends meanwhile is such an error, saying so.
    json::Value invoke(const std::string& cmd, json::Value args = nullptr);

    // The next event the program sent this page ({"t":"event","event":…,
    // "payload":…}), kept from while a call waited or read now; null when none
    // comes within `limit`.
    json::Value next_event(std::chrono::seconds limit = std::chrono::seconds(10));
    // Events received and not yet taken.
    std::size_t waiting_events() const;

    // The application's state as `get_state` answers it (null on an error).
    json::Value state() {
        auto r = invoke("get_state");
        return r.value("ok", false) ? r["value"] : json::Value();
    }

private:
    struct Connection;
    explicit PageClient(std::unique_ptr<Connection> c);
    // One page connection presenting `token` beside the shell's protocol.
    static std::unique_ptr<PageClient> connect(unsigned short port, const std::string& token);

    std::unique_ptr<Connection> c_;
};

}  // namespace tallyhand::test
