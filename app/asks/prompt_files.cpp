/*
 * Turns permission requests, agent questions and their answers into JSON text and back, and guards
 * the way between that text and the disk. Incoming files go through read_or_quarantine, which
 * reads the bytes, hands them to the parser of the wanted record and moves what fails into a
 * quarantine folder. Outgoing files are built as text first and then put in place with one
 * disk.replace call. The functions share no state: the disk, the folders and the time come in as
 * arguments. The folder-name helpers near the end compare and shorten working folders as plain
 * text, without asking the disk.
 */
#include "app/asks/prompt_files.hpp"

#include <array>

#include "app/data/data_folder_room.hpp"
#include "core/common/echo.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of PermDecision, and searched the other way by
// perm_decision_from_text. The words must stand in the order of the enumerators, or files would
// carry the wrong decision.
constexpr std::array<std::string_view, 3> kDecisionWords = {"allow", "deny", "defer"};
constexpr std::array<std::string_view, 3> kDecisionLogWords = {"Allow", "Deny", "Defer"};
// Same rule for AnswerKind: position is the enumerator's value, in both directions. These words
// are stored in answer files, so changing one makes files already written fail with "unknown
// answer kind".
constexpr std::array<std::string_view, 7> kKindWords = {"option",    "text",     "timeout", "dismissed",
                                                        "cancelled", "terminal", "form"};

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A list of texts: null gives none, an array of strings the list.
Result<std::optional<std::vector<std::string>>> string_list(const json::Value& obj, std::string_view key) {
    using Out = std::optional<std::vector<std::string>>;
    auto it = obj.find(key);
    // A missing key and an explicit null both count as no list, which is how ask_file_text's null
    // comes back as none.
    if (it == obj.end() || it->is_null()) return Out{};
    if (!it->is_array())
        return err("invalid type for `" + std::string(key) + "`: " + std::string(json::type_name(*it)) +
                   ", expected a sequence");
    std::vector<std::string> out;
    // One element of another type refuses the whole list; nothing is skipped or converted, so
    // ["a", 1] is an error and not ["a"].
    for (const auto& v : *it) {
        if (!v.is_string())
            return err("invalid type in `" + std::string(key) + "`: " + std::string(json::type_name(v)) +
                       ", expected a string");
        out.push_back(v.get<std::string>());
    }
    // An empty array gives a present but empty list, which stays distinct from no list at all.
    return Out{std::move(out)};
}

// Shared first step of the three parsers. A text that is valid JSON but has an array, string or
// number at its root is refused here, because the callers go on to look up members by key.
Result<json::Value> parse_object(std::string_view bytes) {
    auto v = json::parse(bytes);
    if (!v) return err(v.error());
    if (!v->is_object()) return err("invalid type: " + std::string(json::type_name(*v)) + ", expected an object");
    return std::move(*v);
}

// A question block as the ask file stores it: keys in ascending order.
json::Ordered stored_question(const core::AskQuestion& q) {
    json::Ordered o = json::Ordered::object();
    // Without a header the key is left out altogether, unlike the optional members of the ask file
    // itself, which are written as null.
    if (q.header) o["header"] = *q.header;
    o["multiSelect"] = q.multi_select;
    json::Ordered options = json::Ordered::array();
    for (const auto& s : q.options) options.push_back(s);
    o["options"] = std::move(options);
    o["question"] = q.question;
    return o;
}

// Nothing becomes JSON null, while an empty string stays "", so the two can be told apart in the
// file.
json::Ordered optional_text(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(); }

}  // namespace

std::string_view to_text(PermDecision d) { return kDecisionWords[static_cast<std::size_t>(d)]; }
std::string_view log_text(PermDecision d) { return kDecisionLogWords[static_cast<std::size_t>(d)]; }

// The match is exact, including letter case: "deny" is found at index 1 and gives the second
// enumerator, while "Deny" from the log words gives none.
std::optional<PermDecision> perm_decision_from_text(std::string_view word) {
    for (std::size_t i = 0; i < kDecisionWords.size(); ++i)
        if (kDecisionWords[i] == word) return static_cast<PermDecision>(i);
    return std::nullopt;
}

std::string_view to_text(AnswerKind k) { return kKindWords[static_cast<std::size_t>(k)]; }

std::optional<AnswerKind> answer_kind_from_text(std::string_view word) {
    for (std::size_t i = 0; i < kKindWords.size(); ++i)
        if (kKindWords[i] == word) return static_cast<AnswerKind>(i);
    return std::nullopt;
}

// Windows opens a device, not a file, for these names, with any extension.
bool device_name(std::string_view id) {
    // Only the part before the first dot counts: "NUL.tar.gz" is reduced to "nul" and "Com1.x" to
    // "com1", so both are refused. "com10" has five characters and passes.
    const std::string base = text::ascii_lower(id.substr(0, id.find('.')));
    static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
    for (auto n : kNames)
        if (base == n) return true;
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
}

Result<void> validate_prompt_id(std::string_view id) {
    // The emptiness test has to come first, since front() on an empty view is undefined. Refusing
    // a leading dot also rules out "." and "..", and with no separator among the allowed
    // characters an id cannot leave its folder.
    bool ok = !id.empty() && id.size() <= kMaxPromptIdLength && id.front() != '.';
    for (char c : id) ok = ok && id_char(c);
    if (!ok || device_name(id)) return err("invalid id: " + text::echo_value(id));
    return {};
}

std::optional<std::string> prompt_file_id(const fs::path& path) {
    // The comparison is case-sensitive, so "a.JSON" is not a prompt file. Neither is a quarantined
    // "a.json.1", whose extension is ".1".
    if (path.extension() != ".json") return std::nullopt;
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name)) return std::nullopt;
    std::string stem = path.stem().string();
    // ".json" alone is a hidden name without an extension.
    if (stem.empty() || name == ".json") return std::nullopt;
    return stem;
}

// Reads the members into the record through one chain of gets and checks for an error once, after
// the last of them. Members with other names do not matter.
Result<PermFileRecord> parse_perm_file(std::string_view bytes) {
    auto v = parse_object(bytes);
    if (!v) return err(v.error());
    PermFileRecord r;
    json::Fields f(*v);
    f.get("session_id", r.session_id)
        .get("tool_name", r.tool_name)
        .get("tool_input", r.tool_input)
        .get("cwd", r.cwd)
        .get("agent_id", r.agent_id);
    if (!f.ok()) return err(f.error());
    return r;
}

// Plain text members go through json::Fields; the two lists are handled by hand afterwards because
// their elements need checks of their own. The first failing step ends the parse, so a half-filled
// record is never returned.
Result<AskFileRecord> parse_ask_file(std::string_view bytes) {
    auto v = parse_object(bytes);
    if (!v) return err(v.error());
    AskFileRecord r;
    json::Fields f(*v);
    f.get("id", r.id)
        .get("sessionId", r.session_id)
        .get("question", r.question)
        .get("detail", r.detail)
        .get("context", r.context)
        .get("project", r.project);
    if (!f.ok()) return err(f.error());
    auto options = string_list(*v, "options");
    if (!options) return err(options.error());
    r.options = std::move(*options);
    // Without the key r.questions stays empty. When the key is there, whatever its type, the value
    // goes on to core::ask_questions_from_json, and its refusal refuses the whole file.
    if (auto it = v->find("questions"); it != v->end()) {
        // A stored block always has its question; one without is not ours.
        if (it->is_array())
            for (const auto& block : *it)
                if (block.is_object() && (!block.contains("question") || block["question"].is_null()))
                    return err("a question block has no `question`");
        auto q = core::ask_questions_from_json(*it);
        if (!q) return err(q.error());
        r.questions = std::move(*q);
    }
    // The file name is not known here, so the id inside the text is the one thing that ties the
    // record to its ask.
    if (r.id.empty()) return err("the ask file has no id");
    return r;
}

Result<AnswerFile> parse_answer_file(std::string_view bytes) {
    auto v = parse_object(bytes);
    if (!v) return err(v.error());
    AnswerFile r;
    // Kept optional so that a missing kind is an error: AnswerFile starts out as AnswerKind::text,
    // and without this check a file lacking the key would pass for a typed answer.
    std::optional<std::string> kind;
    json::Fields f(*v);
    f.get("answer", r.answer).get("kind", kind);
    if (!f.ok()) return err(f.error());
    if (!kind) return err("missing field `kind`");
    auto k = answer_kind_from_text(*kind);
    if (!k) return err("unknown answer kind `" + *kind + "`");
    r.kind = *k;
    return r;
}

// Builds the decision file. The keys stand in the order of the assignments below, and the decision
// is stored as its lowercase word.
std::string perm_answer_file_text(PermDecision decision, const std::optional<std::string>& reason,
                                  std::uint64_t answered_at_ms) {
    json::Ordered o = json::Ordered::object();
    o["decision"] = std::string(to_text(decision));
    // Trimming serves the test only: a reason of three spaces leaves the key out, while " no " is
    // written with its spaces.
    if (reason && !text::trim(*reason).empty()) o["reason"] = *reason;
    o["answeredAtMs"] = answered_at_ms;
    return json::pretty(o);
}

// The counterpart of parse_answer_file, which reads back answer and kind and leaves id and
// answeredAtMs alone.
std::string ask_answer_file_text(std::string_view ask_id, std::string_view answer, AnswerKind kind,
                                 std::uint64_t answered_at_ms) {
    json::Ordered o = json::Ordered::object();
    o["id"] = std::string(ask_id);
    o["answer"] = std::string(answer);
    o["kind"] = std::string(to_text(kind));
    o["answeredAtMs"] = answered_at_ms;
    return json::pretty(o);
}

std::string ask_file_text(const PendingAsk& ask, std::uint64_t created_at_ms) {
    // Members in ascending byte order of their keys.
    json::Ordered o = json::Ordered::object();
    // A new member has to be inserted at its place in the key order, not appended. The optional
    // ones are written as null instead of being left out, so every ask file has the same set of
    // keys.
    o["context"] = optional_text(ask.context);
    o["createdAtMs"] = created_at_ms;
    o["detail"] = optional_text(ask.detail);
    o["id"] = ask.id;
    if (ask.options) {
        json::Ordered list = json::Ordered::array();
        for (const auto& s : *ask.options) list.push_back(s);
        o["options"] = std::move(list);
    } else {
        o["options"] = nullptr;
    }
    o["persistent"] = ask.persistent;
    o["project"] = optional_text(ask.project);
    o["question"] = ask.question;
    if (ask.questions) {
        json::Ordered list = json::Ordered::array();
        for (const auto& q : *ask.questions) list.push_back(stored_question(q));
        o["questions"] = std::move(list);
    } else {
        o["questions"] = nullptr;
    }
    o["sessionId"] = optional_text(ask.session_id);
    // A persistent ask has no deadline and stores 0, whatever deadline_ms holds; otherwise a
    // deadline_ms of 5000 is stored as 5000.
    o["timeoutAtMs"] = ask.persistent ? 0 : ask.deadline_ms;
    return json::pretty(o);
}

std::string disk_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Words the failure for the person who answered. A full disk gets advice on what to do; other
// errors carry the system's text and number. With UnsavedKind::decision the sentence speaks of
// "Your decision" and of "Claude Code" as the one waiting.
std::string not_saved_sentence(UnsavedKind kind, const std::error_code& ec) {
    const bool answer = kind == UnsavedKind::answer;
    const std::string what = answer ? "Your answer" : "Your decision";
    const std::string who = answer ? "the agent" : "Claude Code";
    if (out_of_room(ec))
        return what + " was not saved because the disk that holds Tallyhand's data folder is full, so " + who +
               " is still waiting for it. Free some space and " + (answer ? "answer" : "decide") + " again.";
    return what + " was not saved (" + disk_error_text(ec) + "), so " + who + " is still waiting for it. Try again.";
}

// Used both for reading a record and for the copy made in quarantine_file, so the same ownership
// and link rules hold on both ways.
Result<std::string, std::error_code> read_handed_file(const disk::DiskInterface& disk, const fs::path& path) {
    return disk.read_own(path, UINT64_MAX);
}

// These four codes are explained by disk::refusal_text, which suits a file that was turned down;
// the rest are shown as ordinary disk errors.
std::string handed_file_error(const std::error_code& ec) {
    if (ec == std::errc::operation_not_permitted || ec == std::errc::too_many_symbolic_link_levels ||
        ec == std::errc::too_many_links || ec == std::errc::invalid_argument)
        return disk::refusal_text(ec);
    return disk_error_text(ec);
}

namespace {

// Declared without a body, so read_or_quarantine for a record with no specialisation below fails
// to compile. Each specialisation supplies the parser and the two log texts.
template <class Record>
struct HandedKind;
template <>
struct HandedKind<PermFileRecord> {
    static constexpr std::string_view unreadable = "quarantining unreadable perm file (R-3.5)";
    static constexpr std::string_view malformed = "quarantining malformed perm file (R-3.5)";
    static Result<PermFileRecord> parse(std::string_view bytes) { return parse_perm_file(bytes); }
};
template <>
struct HandedKind<AskFileRecord> {
    static constexpr std::string_view unreadable = "quarantining unreadable ask file (R-3.5)";
    static constexpr std::string_view malformed = "quarantining malformed ask file (R-3.5)";
    static Result<AskFileRecord> parse(std::string_view bytes) { return parse_ask_file(bytes); }
};
template <>
struct HandedKind<AnswerFile> {
    static constexpr std::string_view unreadable = "quarantining unreadable answer file (R-3.5)";
    static constexpr std::string_view malformed = "quarantining malformed answer file (R-3.5)";
    static Result<AnswerFile> parse(std::string_view bytes) { return parse_answer_file(bytes); }
};

}  // namespace

template <class Record>
std::optional<Record> read_or_quarantine(disk::DiskInterface& disk, const fs::path& path, const fs::path& quarantine) {
    using Kind = HandedKind<Record>;
    auto bytes = read_handed_file(disk, path);
    // Must come before the general error branch, or a file that merely vanished between listing
    // and reading would be logged and sent to quarantine.
    if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (!bytes) {
        log::warn(kTarget, Kind::unreadable, {{"path", path.string()}, {"error", handed_file_error(bytes.error())}});
        quarantine_file(disk, path, quarantine);
        return std::nullopt;
    }
    auto rec = Kind::parse(*bytes);
    if (!rec) {
        log::warn(kTarget, Kind::malformed, {{"path", path.string()}});
        quarantine_file(disk, path, quarantine);
        return std::nullopt;
    }
    return std::move(*rec);
}

// The template's body is in this source file, so other sources can link only to the instantiations
// listed here. A further record type needs a HandedKind specialisation and a line of its own.
template std::optional<PermFileRecord> read_or_quarantine(disk::DiskInterface&, const fs::path&, const fs::path&);
template std::optional<AskFileRecord> read_or_quarantine(disk::DiskInterface&, const fs::path&, const fs::path&);
template std::optional<AnswerFile> read_or_quarantine(disk::DiskInterface&, const fs::path&, const fs::path&);

Result<void> write_perm_answer(disk::DiskInterface& disk, const fs::path& folder, std::string_view perm_id,
                               PermDecision decision, const std::optional<std::string>& reason, std::uint64_t now_ms) {
    // The id is checked before it becomes part of a path; a refused id leaves the disk untouched.
    if (auto ok = validate_prompt_id(perm_id); !ok) return ok;
    auto w = disk.replace(folder / (std::string(perm_id) + ".json"), perm_answer_file_text(decision, reason, now_ms));
    if (!w) return err(not_saved_sentence(UnsavedKind::decision, w.error()));
    return {};
}

// Writing and removing an ask's file both build the path here, so cancel_pending_ask deletes
// exactly what persist_ask_file wrote.
fs::path ask_file_path(const fs::path& data_dir, std::string_view ask_id) {
    return data_dir / kAsksFolder / (std::string(ask_id) + ".json");
}

// The caller is not told of a failure. The ask in memory is unaffected; what is lost is the copy
// meant for after a restart.
void persist_ask_file(disk::DiskInterface& disk, const fs::path& data_dir, const PendingAsk& ask,
                      std::uint64_t now_ms) {
    auto w = disk.replace(ask_file_path(data_dir, ask.id), ask_file_text(ask, now_ms));
    if (!w)
        log::warn(kTarget, "failed to persist ask file", {{"error", disk_error_text(w.error())}, {"ask_id", ask.id}});
}

void quarantine_file(disk::DiskInterface& disk, const fs::path& path, const fs::path& folder) {
    // With no folder to move it to, the bad file is deleted, since left in place it would be met
    // again at the next rescan.
    if (!disk.make_dirs(folder)) {
        (void)disk.remove(path);
        return;
    }
    std::string name = path.has_filename() ? path.filename().string() : std::string();
    if (name.empty()) {
        name = "unnamed.json";
    } else {
        name = utf8::lossy(name);
    }
    fs::path target = folder / name;
    // Takes the first free name: with "a.json" and "a.json.1" present the file becomes "a.json.2".
    // Earlier quarantined files are thus kept.
    for (std::uint64_t n = 1; disk.stat(target).ok(); ++n) target = folder / (name + "." + std::to_string(n));
    // A rename can fail where a copy would work, for instance between two volumes, so the bytes
    // are copied next and the source removed whatever the outcome.
    if (disk.rename(path, target)) return;
    // A link or another user's file is not copied, only taken away.
    if (auto bytes = read_handed_file(disk, path)) (void)disk.replace(target, *bytes);
    (void)disk.remove(path);
}

namespace {
// "C:\Work\App\" becomes "c:/work/app". A text made only of separators becomes empty.
std::string normalise_cwd(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    while (!out.empty() && out.back() == '/') out.pop_back();
    return text::to_lower(out);
}
}  // namespace

// A comparison of texts only: links and ".." are not resolved, so two spellings of one folder can
// still differ.
bool same_cwd(std::string_view a, std::string_view b) { return normalise_cwd(a) == normalise_cwd(b); }

// "C:\work\app\" gives "app", a text without separators gives itself, and one of separators only
// gives "", which asker_name passes over.
std::string last_path_component(std::string_view folder) {
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    const auto at = folder.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? folder : folder.substr(at + 1));
}

// Empty texts count as missing at each step: an empty project with the folder "/home/x/shop/"
// gives "shop", and with the folder "/" it gives "Agent".
std::string asker_name(const std::optional<std::string>& project, const std::optional<std::string>& folder) {
    if (project && !project->empty()) return *project;
    if (folder) {
        if (auto last = last_path_component(*folder); !last.empty()) return last;
    }
    return "Agent";
}

}  // namespace tallyhand::app
