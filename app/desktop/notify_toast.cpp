// The toast document and the toast icon files.
#include <cstdio>
#include <system_error>

#include "app/desktop/notify.hpp"
#include "app/data/data_dir.hpp"
#include "app/data/settings.hpp"
#include "core/common/fs.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// Accepts 1 to 64 hex digits and dashes in any arrangement; it checks characters, not the layout
// of a UUID. What passes can be put into a link as it stands, with no percent-encoding.
bool is_session_id(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// Writes its own leading space, so calls can follow a tag name or one another directly. The value
// is escaped but the name is not, so names must be plain literals.
void attr(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += xml_escape(value);
    out += '"';
}

}  // namespace

// Lowers A to F after the check, so AB-1F and ab-1f lead to the same link; a refused key gives
// none, and the callers fall back.
std::optional<std::string> link_session_id(std::string_view key) {
    if (!is_session_id(key)) return std::nullopt;
    std::string id(key);
    for (char& c : id) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
}

// The Ask kind is tested first, so its key plays no part in the link. Other kinds open their
// session when the key passes as an id, and the plain open link otherwise.
std::string toast_launch_link(const ToastRequest& r) {
    if (r.kind == ToastKind::Ask) return "tallyhand://ask";
    if (auto id = link_session_id(r.key)) return "tallyhand://session/" + *id;
    return "tallyhand://open";
}

// An empty result does more than leave out the buttons: toast_document then also drops the
// scenario attribute.
std::vector<ToastAction> toast_actions(const ToastRequest& r) {
    if (r.kind != ToastKind::Cachecold) return {};
    auto id = link_session_id(r.key);
    if (!id) return {};
    return {{"Wake cache", "tallyhand://wake/" + *id}, {"Compact", "tallyhand://compact/" + *id}};
}

// None means that the toast gets no audio element, which leaves Windows to play its default sound.
// A name with anything but ASCII letters and digits, a dot included, ends the same way; Reminder
// becomes ms-winsoundevent:Notification.Reminder.
std::optional<std::string> toast_audio_source(std::string_view sound) {
    if (sound == "Default") return std::nullopt;
    for (char c : sound) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return std::nullopt;
    }
    return "ms-winsoundevent:Notification." + std::string(sound);
}

std::string xml_escape(std::string_view s) { return text::escape_markup(s, text::MarkupQuotes::Xml); }

std::string toast_document(const ToastRequest& r, std::string_view title, std::string_view body, std::string_view sound,
                           const std::optional<std::string>& icon) {
    const auto actions = toast_actions(r);
    const auto audio = toast_audio_source(sound);

    std::string x = "<toast";
    attr(x, "launch", toast_launch_link(r));
    // With protocol activation Windows opens the launch link through the handler registered for
    // its scheme.
    attr(x, "activationType", "protocol");
    if (!actions.empty()) attr(x, "scenario", "reminder");
    x += "><visual><binding";
    attr(x, "template", "ToastGeneric");
    x += '>';
    if (icon) {
        x += "<image";
        attr(x, "placement", "appLogoOverride");
        attr(x, "src", "file:///" + *icon);
        attr(x, "alt", "Tallyhand");
        x += "/>";
    }
    x += "<text id=\"1\">" + xml_escape(title) + "</text>";
    x += "<text id=\"2\">" + xml_escape(body) + "</text>";
    x += "</binding></visual>";
    if (!actions.empty()) {
        x += "<actions>";
        for (const auto& a : actions) {
            x += "<action";
            attr(x, "content", a.label);
            attr(x, "activationType", "protocol");
            attr(x, "arguments", a.link);
            x += "/>";
        }
        x += "<action";
        // The empty label of a system dismiss button lets Windows fill in its own localized text.
        attr(x, "content", "");
        attr(x, "activationType", "system");
        attr(x, "arguments", "dismiss");
        x += "/></actions>";
    }
    if (audio) {
        x += "<audio";
        attr(x, "src", *audio);
        x += "/>";
    }
    x += "</toast>";
    return x;
}

// ---- toast icons ---------------------------------------------------------

std::uint64_t fnv1a64(std::span<const unsigned char> bytes) {
    // Unsigned overflow wraps modulo 2^64, which the hash relies on. Empty input returns this
    // starting value unchanged.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Keeps the upper 32 bits of the hash as eight zero-padded hex digits, which with the terminator
// fill the nine bytes. No bytes at all under the stem alert-32 would give alert-32-cbf29ce4.png.
std::string toast_icon_file_name(std::string_view stem, std::span<const unsigned char> bytes) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(fnv1a64(bytes) >> 32));
    return std::string(stem) + "-" + hex + ".png";
}

std::optional<fs::path> ensure_toast_icon(const fs::path& folder, std::string_view stem,
                                          std::span<const unsigned char> bytes) {
    const std::string name = toast_icon_file_name(stem, bytes);
    const fs::path path = folder / name;

    std::error_code ec;
    // The name carries the content hash, so an existing entry is taken as current and not
    // rewritten. symlink_status does not follow links, so a dangling link counts as existing too.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        // Through a temporary file and a rename: a crash mid-write must never
        // leave a truncated image under the content-hash name, which would be
        // trusted as complete from then on.
        auto written =
            disk::write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!written.ok()) return std::nullopt;
    }

    // Older contents of the same icon (and the unhashed name of early builds)
    // go; never the current file, which a concurrent call may be returning.
    const std::string plain = std::string(stem) + ".png";
    // No stem may equal another stem plus a dash and more text, or the cleanup for the shorter one
    // would delete the other's files.
    const std::string prefix = std::string(stem) + "-";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (entry == name) continue;
        bool ours = entry == plain || (entry.starts_with(prefix) && entry.ends_with(".png"));
        if (ours) {
            // A separate error code keeps a failed removal from ending the loop, which stops once
            // ec is set.
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    return path;
}

fs::path toast_icons_dir(const fs::path& data_dir) { return data_dir / kToastIconsFolder; }

std::optional<fs::path> alert_toast_icon(const fs::path& data_dir) {
    return ensure_toast_icon(toast_icons_dir(data_dir), "alert-32", alert_icon_png());
}

std::optional<fs::path> app_toast_icon(const fs::path& data_dir) {
    return ensure_toast_icon(toast_icons_dir(data_dir), "app-icon", app_icon_png());
}

}  // namespace tallyhand::app
