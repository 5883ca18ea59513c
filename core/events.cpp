/*
 * Turns spool files, each holding one hook event as a JSON envelope, into typed events ready to be
 * applied. A file is read within a size limit, parsed, checked for a session id and an event name,
 * and classed as an event, stale, malformed or unread for now. The replay runs this over the whole
 * folder: stale files are deleted, malformed ones quarantined, unread ones left, and events handed
 * back in order of receipt with the path of their file. JSON errors carry a line and column, which
 * a second walk over the raw text finds. Nothing is shared between calls except the folders on
 * disk.
 */
#include "core/events.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "core/common/datetime.hpp"
#include "core/log_target.hpp"
#include "core/session_id.hpp"
#include "core/spool_name.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"

namespace tallyhand::core {

namespace fs = std::filesystem;

namespace {

// Held in 64 bits so that a number is compared before it is narrowed; 4294967296 cast first would
// become 0 and pass.
constexpr std::uint64_t kU32MaxWide = 4'294'967'295ULL;

// ---------------------------------------------------------------------------
// Positions in an already valid JSON text, so that a value of the wrong type
// can be reported where it stands, like a syntax error.

std::size_t skip_ws(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// `i` at the opening quote; returns the index after the closing quote.
std::size_t skip_string(std::string_view t, std::size_t i) {
    ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    // Text that breaks off inside the string, or right after a backslash, can carry the index past
    // the end; the clamp keeps it usable for the callers' substr.
    return std::min(i + 1, t.size());
}

// Returns the index just after the value that starts at `i`. Both kinds of bracket share one depth
// counter, which is enough only because the text is known to be valid JSON.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            // Strings are stepped over whole, so a bracket inside one does not count: for
            // {"a":"}"} the depth reaches 0 at index 8 and the result is 9.
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    // Numbers, true, false and null have no closing mark; they run until a separator, a closing
    // bracket or whitespace.
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
           t[i] != '\r')
        ++i;
    return i;
}

std::string decode_key(std::string_view raw_quoted) {
    if (raw_quoted.find('\\') == std::string_view::npos)
        return std::string(raw_quoted.substr(1, raw_quoted.size() - 2));
    auto v = json::parse(raw_quoted);
    if (v.ok() && v->is_string()) return v->get<std::string>();
    return {};
}

// Offset of the value reached by following object keys from the top level.
std::optional<std::size_t> locate(std::string_view t, std::initializer_list<std::string_view> path) {
    std::size_t i = skip_ws(t, 0);
    for (std::string_view want : path) {
        if (i >= t.size() || t[i] != '{') return std::nullopt;
        ++i;
        bool found = false;
        while (true) {
            i = skip_ws(t, i);
            if (i >= t.size() || t[i] != '"') return std::nullopt;
            std::size_t ks = i;
            i = skip_string(t, i);
            std::string key = decode_key(t.substr(ks, i - ks));
            i = skip_ws(t, i);
            if (i >= t.size() || t[i] != ':') return std::nullopt;
            i = skip_ws(t, i + 1);
            if (key == want) {
                found = true;
                break;
            }
            // The value of another key is skipped with everything nested in it, so a key of the
            // same name deeper down is not mistaken for the wanted one.
            i = skip_ws(t, skip_value(t, i));
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            // No comma follows, so the object ended without the key.
            return std::nullopt;
        }
        if (!found) return std::nullopt;
    }
    // An empty path ends here at once, at the start of the top-level value; the report that the
    // document is not an object relies on that.
    return i;
}

std::string at_position(std::string_view t, std::optional<std::size_t> off) {
    if (!off) return {};
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < *off && i < t.size(); ++i) {
        if (t[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

std::string describe(const json::Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Unsigned is asked first because the JSON library also calls unsigned numbers integers; read
    // as signed, one above the signed range would print wrongly.
    if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    if (v.is_number_float()) return "floating point `" + json::compact(v) + "`";
    if (v.is_string()) return "string " + json::compact(v);
    if (v.is_array()) return "sequence";
    return "map";
}

// The first problem of a document, by its place in the text.
struct Problems {
    // A view only: the text must outlive this object.
    std::string_view text;
    // Empty while `any` is set means the kept problem could not be located.
    std::optional<std::size_t> best_off;
    std::string best;
    bool any = false;

    // Keeps the problem that stands earliest in the text, whatever the order of the checks: a bad
    // "extra" written before a bad "event" wins although "event" is checked first. One without a
    // position ranks last, and between equals the first added stays.
    void add(std::initializer_list<std::string_view> path, std::string message) {
        auto off = locate(text, path);
        std::size_t key = off.value_or(std::numeric_limits<std::size_t>::max());
        if (!any || key < best_off.value_or(std::numeric_limits<std::size_t>::max())) {
            best_off = off;
            best = std::move(message) + at_position(text, off);
            any = true;
        }
    }
};

// Null counts as absent, not as an error. `bad` is only ever set here, so the caller must start it
// as false; -1, 4294967296 and 1.5 all set it.
std::optional<std::uint32_t> read_u32(const json::Value& v, bool& bad) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= kU32MaxWide)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // A number that is not negative may still be stored as signed, so that form is accepted in the
    // same range.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= kU32MaxWide)
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    bad = true;
    return std::nullopt;
}

std::string u32_problem(const json::Value& v) {
    if (v.is_number_integer()) return "invalid value: " + describe(v) + ", expected u32";
    return "invalid type: " + describe(v) + ", expected u32";
}

// `parent` is the enclosing key, or empty at the top level.
void read_text_field(const json::Value& obj, std::string_view parent, std::string_view key,
                     std::optional<std::string>& out, Problems& p) {
    auto it = obj.find(std::string(key));
    // A missing key and a null both leave `out` as it was; only a value of another type is a
    // problem, and the reading goes on after it so that the earliest one can be found.
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string()) {
        out = it->get<std::string>();
        return;
    }
    std::string message = "invalid type: " + describe(*it) + ", expected a string";
    if (parent.empty())
        p.add({key}, std::move(message));
    else
        p.add({parent, key}, std::move(message));
}

// Blank text counts as absent, so callers need only one test: " Stop " becomes "Stop" and "  "
// becomes nothing.
std::optional<std::string> trimmed_present(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The grammar of a decimal integer: optional sign, then digits only.
bool is_decimal_integer(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rules shared by the integer and number forms.
std::optional<std::uint64_t> ms_from_number(double v) {
    // Written as a negated comparison, this turns away zero as well as negative numbers; neither
    // is taken as a time.
    if (!std::isfinite(v) || !(v > 0.0)) return std::nullopt;
    // Numbers below the threshold are taken as seconds and scaled; from the threshold on they
    // already are milliseconds.
    double ms = v < kSecondsThreshold ? v * 1000.0 : v;
    // The bound is 2^64. Converting a double that does not fit the integer type is undefined, so
    // this must come before the cast.
    if (ms >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

// Also true for no text at all, which is how a file of zero bytes comes to be reported as empty.
bool ascii_ws_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

struct Listed {
    fs::path path;
    // Taken from the listing at first; before files are ordered by age it is refreshed from each
    // file itself.
    std::int64_t mtime_ns = 0;
};

// The kept regular files of a folder, capped at `cap` by deleting the oldest
// surplus.
Result<std::vector<Listed>, std::error_code> list_capped(disk::DiskInterface& disk, const fs::path& dir,
                                                         std::size_t cap, bool json_only, std::uint64_t& deleted) {
    deleted = 0;
    std::vector<Listed> files;
    // Times matter only to a folder over its cap, so only then is each file
    // looked at; the common start reads the folder's own kinds.
    auto entries = disk.list_kinds(dir);
    if (!entries) {
        // A folder that does not exist yet is simply empty; any other listing error goes to the
        // caller.
        if (entries.error() == std::errc::no_such_file_or_directory) return files;
        return err(entries.error());
    }
    files.reserve(entries->size());
    for (const auto& e : *entries) {
        if (e.kind != disk::EntryKind::regular) continue;
        fs::path p = dir / e.name;
        // With `json_only`, files that are not spool events neither count toward the cap nor can
        // be deleted by it.
        if (json_only && !is_spool_event_file(p)) continue;
        files.push_back({std::move(p), e.mtime_ns});
    }
    if (files.size() > cap) {
        std::vector<Listed> known;
        known.reserve(files.size());
        for (auto& f : files) {
            auto st = disk.stat(f.path);
            if (!st || st->kind != disk::EntryKind::regular) continue;  // gone or replaced meanwhile
            f.mtime_ns = st->mtime_ns;
            known.push_back(std::move(f));
        }
        files = std::move(known);
    }
    // Counted again, because files that vanished during the look may have brought the folder back
    // within its cap.
    if (files.size() > cap) {
        std::stable_sort(files.begin(), files.end(),
                         [](const Listed& a, const Listed& b) { return a.mtime_ns < b.mtime_ns; });
        // With a cap of 3 and files of times 1 to 5 the surplus is 2: the files of times 1 and 2
        // go, and 3, 4 and 5 are returned.
        std::size_t surplus = files.size() - cap;
        for (std::size_t i = 0; i < surplus; ++i)
            if (disk.remove(files[i].path)) ++deleted;
        // The surplus leaves the result even where a removal failed; such a file is not in
        // `deleted` and stays on disk.
        files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(surplus));
    }
    return files;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<RawEnvelope> parse_envelope(std::string_view text) {
    // A hook event is the person's prompt and their session: one character
    // that is not Unicode costs that character, not the event.
    auto parsed = json::parse_mending_text(text);
    if (!parsed.ok()) return err(parsed.error());
    const json::Value& top = *parsed;
    Problems p{text};
    RawEnvelope env;
    // Returns right away, since the field lookups below need an object. Later problems are
    // gathered instead, so that the earliest in the text is the one reported.
    if (!top.is_object()) {
        p.add({}, "invalid type: " + describe(top) + ", expected struct RawEnvelope");
        return err(p.best);
    }
    if (auto it = top.find("v"); it != top.end()) {
        bool bad = false;
        env.v = read_u32(*it, bad);
        if (bad) p.add({"v"}, u32_problem(*it));
    }
    read_text_field(top, {}, "event", env.event, p);
    if (auto it = top.find("receivedAt"); it != top.end() && !it->is_null()) {
        const json::Value& v = *it;
        if (v.is_number_unsigned()) {
            std::uint64_t u = v.get<std::uint64_t>();
            // A time value holds a signed integer, a double or text. An unsigned number above the
            // signed maximum therefore goes in as a double, where a cast to signed would make it
            // negative.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                env.received_at = TimeValue(static_cast<std::int64_t>(u));
            else
                env.received_at = TimeValue(static_cast<double>(u));
        } else if (v.is_number_integer()) {
            env.received_at = TimeValue(v.get<std::int64_t>());
        } else if (v.is_number_float()) {
            env.received_at = TimeValue(v.get<double>());
        } else if (v.is_string()) {
            // The text is not interpreted yet: an unreadable date is no parse error and only
            // leaves the event without a receive time.
            env.received_at = TimeValue(v.get<std::string>());
        } else {
            p.add({"receivedAt"}, "data did not match any variant of untagged enum TimeValue");
        }
    }
    if (auto it = top.find("payload"); it != top.end()) {
        // Unlike a null field, a null payload is an error. A missing payload passes here and fails
        // later for want of a session id.
        if (!it->is_object()) {
            p.add({"payload"}, "invalid type: " + describe(*it) + ", expected struct RawPayload");
        } else {
            const json::Value& o = *it;
            RawPayload& r = env.payload;
            read_text_field(o, "payload", "session_id", r.session_id, p);
            read_text_field(o, "payload", "transcript_path", r.transcript_path, p);
            read_text_field(o, "payload", "cwd", r.cwd, p);
            read_text_field(o, "payload", "hook_event_name", r.hook_event_name, p);
            read_text_field(o, "payload", "source", r.source, p);
            read_text_field(o, "payload", "session_title", r.session_title, p);
            read_text_field(o, "payload", "prompt", r.prompt, p);
            read_text_field(o, "payload", "message", r.message, p);
            read_text_field(o, "payload", "notification_type", r.notification_type, p);
            read_text_field(o, "payload", "reason", r.reason, p);
        }
    }
    if (auto it = top.find("extra"); it != top.end()) {
        if (!it->is_object()) {
            p.add({"extra"}, "invalid type: " + describe(*it) + ", expected struct RawExtra");
        } else if (auto pid = it->find("claudePid"); pid != it->end()) {
            bool bad = false;
            env.extra.claude_pid = read_u32(*pid, bad);
            if (bad) p.add({"extra", "claudePid"}, u32_problem(*pid));
        }
    }
    // One value of the wrong type rejects the whole envelope, even if the other fields were read.
    if (p.any) return err(p.best);
    return env;
}

// Numbers, and text that reads as a number, share the seconds-or-milliseconds rule of
// `ms_from_number`; other text is tried as an RFC 3339 date. Nothing is returned when no form
// fits.
std::optional<std::uint64_t> time_value_ms(const TimeValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return ms_from_number(static_cast<double>(*i));
    if (const auto* d = std::get_if<double>(&value)) return ms_from_number(*d);
    std::string_view s = text::trim(std::get<std::string>(value));
    if (is_decimal_integer(s)) {
        std::string_view digits = s;
        // from_chars accepts a leading minus but not a plus.
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) return ms_from_number(static_cast<double>(n));
        // Beyond the 64-bit range it is still a decimal number.
    }
    if (auto d = text::read_decimal(s)) return ms_from_number(*d);
    return parse_rfc3339_ms(s);
}

// The case numbers are positions in the payload variant, so its alternatives must keep this order.
// For an unlisted event the result points into the payload and lasts no longer than it does.
std::string_view HookKind::name() const {
    switch (payload.index()) {
        case 0:
            return "SessionStart";
        case 1:
            return "UserPromptSubmit";
        case 2:
            return "Notification";
        case 3:
            return "Stop";
        case 4:
            return "SubagentStart";
        case 5:
            return "SubagentStop";
        case 6:
            return "SessionEnd";
        default:
            return std::get<hook::Other>(payload).name;
    }
}

// Names match exactly, case included, once surrounding blanks are gone. The prompt is passed on
// untrimmed, unlike the other text fields, and an unknown name becomes `Other` rather than an
// error.
HookKind hook_kind_from(std::string_view event_name, const RawPayload& p) {
    std::string_view n = text::trim(event_name);
    if (n == "SessionStart") return {hook::SessionStart{trimmed_present(p.source), trimmed_present(p.session_title)}};
    if (n == "UserPromptSubmit") return {hook::UserPromptSubmit{p.prompt}};
    if (n == "Notification")
        return {hook::Notification{trimmed_present(p.message), trimmed_present(p.notification_type)}};
    if (n == "Stop") return {hook::Stop{}};
    if (n == "SubagentStart") return {hook::SubagentStart{}};
    if (n == "SubagentStop") return {hook::SubagentStop{}};
    if (n == "SessionEnd") return {hook::SessionEnd{trimmed_present(p.reason)}};
    return {hook::Other{std::string(n)}};
}

std::string SpoolError::text() const {
    switch (kind) {
        case Kind::Empty:
            return "empty or whitespace-only spool file";
        case Kind::TooLarge:
            return "spool file exceeds " + std::to_string(size) + " bytes";
        case Kind::InvalidJson:
            return "invalid JSON: " + detail;
        case Kind::MissingSessionId:
            return "payload missing session_id";
        case Kind::ImpossibleSessionId:
            return "payload session_id is not a session id";
        case Kind::MissingEventName:
            return "envelope missing event name";
        case Kind::Io:
            return "io error: " + detail;
    }
    return {};
}

SpoolRead read_spool_bytes(std::string_view bytes, std::uint64_t now_ms) {
    if (bytes.size() > kMaxSpoolFileBytes) return SpoolRead::malformed(SpoolError::too_large(bytes.size()));
    // The UTF-8 byte order mark goes before the blank test, so a file holding nothing else counts
    // as empty.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (ascii_ws_only(bytes)) return SpoolRead::malformed(SpoolError::empty());

    auto env = parse_envelope(bytes);
    if (!env.ok()) return SpoolRead::malformed(SpoolError::invalid_json(env.error()));

    auto session_id = trimmed_present(env->payload.session_id);
    if (!session_id) return SpoolRead::malformed(SpoolError::missing_session_id());
    if (!is_valid_session_id(*session_id)) return SpoolRead::malformed(SpoolError::impossible_session_id());

    std::optional<std::string> name = trimmed_present(env->event);
    // The envelope's own event name wins; the payload's is used when that one is missing or blank.
    if (!name) name = trimmed_present(env->payload.hook_event_name);
    if (!name) return SpoolRead::malformed(SpoolError::missing_event_name());

    HookEvent ev;
    ev.kind = hook_kind_from(*name, env->payload);
    ev.session_id = std::move(*session_id);
    ev.cwd = trimmed_present(env->payload.cwd);
    ev.transcript_path = trimmed_present(env->payload.transcript_path);
    ev.claude_pid = env->extra.claude_pid;
    ev.version = env->v.value_or(1);
    if (env->received_at) ev.received_at = time_value_ms(*env->received_at);

    // The first comparison guards the unsigned subtraction: with now at 1000 and a receive time of
    // 1500 the difference would wrap to a huge age. An event without a time is never stale, and
    // one exactly at the limit still counts.
    if (ev.received_at && now_ms > *ev.received_at && now_ms - *ev.received_at > kSpoolStaleMs)
        return SpoolRead::stale();
    return SpoolRead::of_event(std::move(ev));
}

// These errors speak of a momentary shortage, not of the file, so the file deserves another try
// instead of quarantine.
bool transient_read_error(const std::error_code& ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::not_enough_memory || ec == std::errc::no_buffer_space ||
           ec == std::errc::resource_unavailable_try_again || ec == std::errc::interrupted;
}

namespace {
SpoolRead failed_read(const std::error_code& ec) {
    SpoolError e = SpoolError::io(ec.message());
    return transient_read_error(ec) ? SpoolRead::unread(std::move(e)) : SpoolRead::malformed(std::move(e));
}
}  // namespace

SpoolRead read_spool_file(const disk::DiskInterface& disk, const fs::path& path, std::uint64_t now_ms) {
    auto f = disk.open_own(path);
    if (!f) return failed_read(f.error());
    const std::uint64_t size = (*f)->size();
    if (size > kMaxSpoolFileBytes) return SpoolRead::malformed(SpoolError::too_large(size));
    // Read straight into the text, with room for one byte more than the size
    // at open, so the end shows at once; a file that grew meanwhile is read
    // on in steps, but never past one byte over the limit.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // A full buffer means the file is longer than it was at open. At one byte over the limit
        // the outcome is settled and reading stops.
        if (got == bytes.size()) {
            if (got > kMaxSpoolFileBytes) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(got + 65536, kMaxSpoolFileBytes + 1)));
        }
        const std::size_t want = bytes.size() - got;
        auto n = (*f)->read_at(got, std::span<char>(bytes.data() + got, want));
        if (!n) return failed_read(n.error());
        got += *n;
        // A regular file reads short only at its end, so the usual file
        // takes one read.
        if (*n < want) break;
    }
    // Cuts off the unfilled tail, whose zero bytes would otherwise reach the parser. A file of 100
    // bytes gets a buffer of 101, reads 100 and is cut to 100.
    bytes.resize(got);
    // The size was checked at open; this catches a file that grew beyond the limit since.
    if (got > kMaxSpoolFileBytes) return SpoolRead::malformed(SpoolError::too_large(got));
    return read_spool_bytes(bytes, now_ms);
}

// ---------------------------------------------------------------------------

Result<std::uint64_t, std::error_code> enforce_file_cap(disk::DiskInterface& disk, const fs::path& dir,
                                                        std::size_t max_files, bool json_only) {
    std::uint64_t deleted = 0;
    auto listed = list_capped(disk, dir, max_files, json_only, deleted);
    if (!listed.ok()) return err(listed.error());
    return deleted;
}

Result<SpoolReplay, std::error_code> replay_spool(disk::DiskInterface& disk, const fs::path& spool_dir,
                                                  const fs::path& quarantine_dir, std::uint64_t now_ms) {
    SpoolReplay out;
    // The cap works before any file is opened, so the oldest surplus events are deleted unread and
    // counted in `capped`.
    auto listed = list_capped(disk, spool_dir, kSpoolReplayCap, true, out.capped);
    if (!listed.ok()) return err(listed.error());
    for (Listed& f : *listed) {
        SpoolRead r = read_spool_file(disk, f.path, now_ms);
        switch (r.kind) {
            case SpoolRead::Kind::Stale:
                // Counted only once the file is really gone; one that could not be removed will be
                // met again by the next replay.
                if (disk.remove(f.path)) ++out.discarded_old;
                break;
            case SpoolRead::Kind::Malformed:
                log::warn(kEventsLog, "quarantining malformed spool file",
                          {{"path", f.path.string()}, {"err", r.error.text()}});
                if (quarantine_spool_file(disk, f.path, quarantine_dir).ok()) ++out.quarantined;
                break;
            case SpoolRead::Kind::Event:
                // The file stays in the spool folder; its path travels with the event, and
                // removing it is left to the caller.
                out.events.emplace_back(std::move(r.event), std::move(f.path));
                break;
            case SpoolRead::Kind::Unread:
                log::warn(kEventsLog, "spool file could not be read now; left for the next sweep",
                          {{"path", f.path.string()}, {"err", r.error.text()}});
                break;
        }
    }
    std::stable_sort(out.events.begin(), out.events.end(), [](const auto& a, const auto& b) {
        const auto& x = a.first.received_at;
        const auto& y = b.first.received_at;
        // Events without a time come first: times 5, none, 3 end up as none, 3, 5. Two without a
        // time compare equal and keep their listing order, as do equal times.
        if (!x) return y.has_value();
        return y && *x < *y;
    });
    return out;
}

Result<void, std::error_code> quarantine_spool_file(disk::DiskInterface& disk, const fs::path& path,
                                                    const fs::path& quarantine_dir) {
    // If the folder cannot be made, the file is left where it is.
    if (auto made = disk.make_dirs(quarantine_dir); !made) return err(made.error());

    std::string name = utf8::lossy(path.filename().string());
    if (name.empty()) name = "unnamed.json";
    // Never replace anything already there, dangling links included.
    auto taken = [&](const fs::path& p) { return disk.stat(p).ok(); };
    fs::path target = quarantine_dir / name;
    // A taken name gets a number appended: a.json, then a.json.1, then a.json.2.
    for (std::uint64_t n = 1; taken(target); ++n) target = quarantine_dir / (name + "." + std::to_string(n));

    if (disk.rename(path, target)) return {};

    // Renames fail across volumes; fall back to copy and delete. A file that
    // cannot be moved still leaves the spool folder so it is not retried
    // forever. A link or another user's file is never read for the copy, only
    // taken away.
    auto bytes = disk.read_own(path, std::numeric_limits<std::uint64_t>::max());
    std::error_code copy_error;
    if (!bytes) {
        copy_error = bytes.error();
    } else if (auto copied = disk.replace(target, *bytes); !copied) {
        copy_error = copied.error();
    }
    // The content is given up here: the file is removed although no copy was made, and the caller
    // gets the error.
    if (copy_error) {
        (void)disk.remove(path);
        return err(copy_error);
    }
    // The copy already stands in quarantine at this point; a failed removal is tried once more,
    // and the first error is returned either way.
    if (auto removed = disk.remove(path); !removed) {
        (void)disk.remove(path);
        return err(removed.error());
    }
    return {};
}

}  // namespace tallyhand::core
