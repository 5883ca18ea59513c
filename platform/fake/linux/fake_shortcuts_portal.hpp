#pragma once
// A stand-in desktop portal for tests: a private session bus with a server
// that owns org.freedesktop.portal.Desktop and answers the GlobalShortcuts
// calls (CreateSession, BindShortcuts) the way the portal does, through
// Response signals on request objects, and can press a bound shortcut.
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform::fake {

class FakeShortcutsPortal {
public:
    struct Bound {
        std::string session, id, description, preferred_trigger;
    };

    // `grant`: whether binding is granted (else answered 1, "the person said no").
    static Result<std::unique_ptr<FakeShortcutsPortal>> start(bool grant = true);
    ~FakeShortcutsPortal();

    const std::string& bus_address() const;
    // Waits up to 5 s for at least `n` bound shortcuts.
    std::vector<Bound> wait_for(std::size_t n);
    // Emits Activated for a bound shortcut, to the client that bound it.
    void press(const std::string& id);

    struct State;

private:
    explicit FakeShortcutsPortal(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace tallyhand::platform::fake
