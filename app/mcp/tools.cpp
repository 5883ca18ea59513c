/*
 * Turns MCP tool calls into typed requests and their outcomes back into JSON-RPC replies, and
 * holds the catalogue that `tools/list` shows. One constant table ties each tool's name to the
 * function that builds its listing and to the one that runs it. Three tools run here against
 * `AskHost` and reply at once; `ask_user` has no such function, because its call has to wait, so
 * its arguments are only parsed here into an `AskRequest`. A missing required argument becomes a
 * JSON-RPC error, while an ask that is no longer pending becomes an ordinary result marked
 * `isError`. Nothing here keeps state between calls.
 */
#include "app/mcp/tools.hpp"

#include <cmath>
#include <limits>

#include "core/common/text.hpp"
#include "core/naming.hpp"

namespace tallyhand::app::mcp {

namespace {

using json::Value;

// trim + strip
std::string clean(std::string_view s) { return core::strip_control_chars(text::trim(s)); }

// Accepts a value of any JSON type and gives null when it is not an object or lacks the key, so
// callers can pass unchecked client input. The pointer leads into `obj` and is good only while
// `obj` lives unchanged.
const Value* member(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A member of the wrong type counts as absent: {"question": 5} reads the same as no question at
// all.
std::optional<std::string> string_member(const Value& obj, std::string_view key) {
    const Value* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Every string element stripped (neither trimmed nor cut); other elements dropped.
std::optional<std::vector<std::string>> stripped_strings(const Value& obj, std::string_view key) {
    const Value* v = member(obj, key);
    // Absent and empty stay distinct: no array gives nullopt, `[]` gives an empty list.
    // `update_ask` relies on this, since an absent list keeps the options and an empty one clears
    // them. ["a", 1, "b"] becomes "a", "b".
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(core::strip_control_chars(e.get<std::string>()));
    return out;
}

Value text_content(std::string text) { return Value::array({Value{{"text", std::move(text)}, {"type", "text"}}}); }

// Carries the outcome twice: `content` as text to read, `structuredContent` as fields a program
// can use.
Value success_result(std::string text, Value structured) {
    Value r = Value::object();
    r["content"] = text_content(std::move(text));
    r["isError"] = false;
    r["structuredContent"] = std::move(structured);
    return r;
}

// Turns whatever number the client sent into whole seconds from 1 to `kMaxTimeoutSeconds`, or
// nullopt for no time limit. A value that is not a number, such as "60" in quotes, also means no
// limit.
std::optional<std::uint64_t> timeout_of(const Value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    std::uint64_t seconds = 0;
    // Unsigned values are read first and as such: one above 9223372036854775807 would not fit the
    // signed read below.
    if (v->is_number_unsigned()) {
        seconds = v->get<std::uint64_t>();
    } else if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        // A negative count becomes 0 and so ends as no limit; cast directly, -1 would turn into
        // the largest unsigned value and be capped to the longest timeout.
        seconds = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    } else {
        // Fractions are dropped, not rounded: 90.7 gives 90, and 0.9 gives 0, which means no
        // limit.
        const double d = std::trunc(v->get<double>());
        // NaN needs its own test, because it compares false with everything and would otherwise
        // reach the cast below.
        if (std::isnan(d) || d <= 0) {
            seconds = 0;
        } else if (d >= 18446744073709551616.0) {
            // The bound is 2^64, the first double too large for the target type. Casting such a
            // value is undefined behaviour, so it is set to the maximum by hand and then capped
            // like any other.
            seconds = std::numeric_limits<std::uint64_t>::max();
        } else {
            seconds = static_cast<std::uint64_t>(d);
        }
    }
    if (seconds == 0) return std::nullopt;
    return std::min(seconds, kMaxTimeoutSeconds);
}

Value string_schema(std::string description) {
    return Value{{"type", "string"}, {"description", std::move(description)}};
}
Value string_array_schema(std::string description) {
    return Value{{"type", "array"}, {"items", Value{{"type", "string"}}}, {"description", std::move(description)}};
}

// Without `required` the key is left out of the schema altogether, rather than sent as null or an
// empty list.
Value tool(std::string name, std::string description, Value properties, std::optional<Value> required) {
    Value schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (required) schema["required"] = std::move(*required);
    return Value{
        {"name", std::move(name)}, {"description", std::move(description)}, {"inputSchema", std::move(schema)}};
}

// An id of blanks only counts as missing. Spaces around it are removed, so " a1 " finds the ask
// "a1"; the host and the reply texts both get this trimmed form.
std::optional<std::string> ask_id_of(const Value& arguments) {
    auto id = string_member(arguments, "ask_id");
    if (!id) return std::nullopt;
    std::string trimmed(text::trim(*id));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// `id` goes back exactly as the client sent it, string or number, since that is how the client
// matches a reply to its request.
Value jsonrpc_result(const Value& id, Value result) {
    return Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// For calls that cannot be carried out as sent. It has `error` in place of `result`; JSON-RPC
// allows only one of the two in a reply.
Value jsonrpc_error(const Value& id, int code, std::string message) {
    return Value{{"error", Value{{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The protocol version is fixed, whatever the client asked for. `listChanged` is false because the
// tool table is a compile-time constant, so no change notice will ever be due.
Value initialize_result(std::string_view version) {
    return Value{{"capabilities", Value{{"tools", Value{{"listChanged", false}}}}},
                 {"protocolVersion", kProtocolVersion},
                 {"serverInfo", Value{{"name", kServerName}, {"version", std::string(version)}}}};
}

namespace {

Value ask_user_tool() {
    Value block{
        {"type", "object"},
        {"required", Value::array({"question"})},
        {"properties",
         Value{{"header", string_schema("Optional short label/category shown above the question.")},
               {"question", string_schema("The question text for this block (required).")},
               {"multiSelect",
                Value{{"type", "boolean"},
                      {"description",
                       "true \u2192 the user may pick several options (checkboxes); false/omitted \u2192 exactly one "
                       "(radio)."}}},
               {"options",
                string_array_schema("Choices for this question (max 12); the user may still add free text.")}}}};

    // The limits named in these texts are plain literals, while the parsing applies `kMaxBlocks`,
    // `kMaxBlockOptions` and `kMaxTimeoutSeconds`. Change one side and the other must follow, or
    // agents are told the wrong limit.
    Value ask_props{
        {"question",
         string_schema("The question to put to the user. One short, specific decision. Use this (with `options`) for a "
                       "single question; omit it when sending `questions`.")},
        {"options", string_array_schema("Optional multiple-choice answers for the single-question form; the user may "
                                        "still type a free-text reply.")},
        {"questions",
         Value{{"type", "array"},
               {"items", block},
               {"description",
                "Multi-question / multi-select form (max 8 questions). When present, `question`/`options` are ignored. "
                "Each item is one question block."}}},
        {"detail",
         string_schema("Optional long-form rationale/body shown under the question in muted, smaller type. Put the "
                       "context the user needs to decide here, not in `question`.")},
        {"context",
         string_schema("Your current working directory (cwd), used to attribute the question to the right session.")},
        {"timeout_seconds",
         Value{{"type", "number"},
               {"maximum", 3600},
               {"description",
                "Seconds to wait before giving up (max 3600). Omit or pass 0 to wait indefinitely (persistent)."}}},
    };
    // The agent acts on this text: it is where it learns the answer kinds and the shape of a form
    // answer. A change to either needs a change here too.
    const char* ask_description =
        "Ask the human operating this machine a question and BLOCK until they answer. Use during long autonomous runs "
        "when you hit a decision only a human can make. Pass your current working directory as `context` so Tallyhand "
        "attributes the question to your session. Provide EITHER a single `question` (+ optional `options`) OR a "
        "`questions` array for a multi-question / multi-select form; when `questions` is present, `question`/`options` "
        "are ignored. Keep `question` short; put the reasoning/body in `detail`. Prefer `options` for multiple-choice "
        "decisions. Omit `timeout_seconds` (or pass 0) to wait indefinitely (persistent). Returns {answer, kind, "
        "ask_id} where kind is option|text|timeout|dismissed|cancelled|form|terminal; a form answer is a JSON string "
        "{\"answers\":[{header,question,selected:[...],text?}, ...]}. If kind is \"terminal\", the user chose to "
        "answer "
        "in the terminal instead of the keelson: RE-ASK the SAME question using the native AskUserQuestion tool (which "
        "renders the terminal picker), then proceed on their answer there. On timeout/dismissal, proceed on your best "
        "judgment. Keep the returned `ask_id` if a parallel task may need to update_ask/cancel_ask it.";

    // No argument is marked required, because either `question` or `questions` will do.
    // `parse_ask_arguments` checks that one of them is usable.
    return tool("ask_user", ask_description, std::move(ask_props), std::nullopt);
}

Value update_ask_tool() {
    return tool(
        "update_ask",
        "Revise a still-pending ask_user question in place (its situation changed). Pass the `ask_id` returned by "
        "ask_user and any of question/options/detail to replace. Typically called from a PARALLEL tool call or a "
        "different session \u2014 the blocked ask_user call cannot update itself. Errors if the ask is no longer "
        "pending "
        "(already answered/dismissed/cancelled/timed out).",
        Value{{"ask_id", string_schema("The id returned by the ask_user call to revise.")},
              {"question", string_schema("New question text (optional).")},
              {"options", string_array_schema("New option list (optional; pass [] to clear).")},
              {"detail", string_schema("New detail/body (optional; pass \"\" to clear).")}},
        Value::array({"ask_id"}));
}

Value cancel_ask_tool() {
    return tool(
        "cancel_ask",
        "Cancel a still-pending ask_user question (the decision is no longer needed). Pass the `ask_id` returned by "
        "ask_user; the blocked ask_user call returns with kind:\"cancelled\". Call from a PARALLEL tool call or a "
        "different session \u2014 the blocked call cannot cancel itself. Errors if the ask is no longer pending.",
        Value{{"ask_id", string_schema("The id returned by the ask_user call to cancel.")}}, Value::array({"ask_id"}));
}

Value notify_user_tool() {
    return tool(
        "notify_user",
        "Send the human a fire-and-forget notification (toast) and return immediately. Use for progress FYIs that need "
        "no answer. Returns {delivered, id}.",
        Value{{"message", string_schema("The message to show.")},
              {"context", string_schema("Your current working directory (cwd), used to attribute the notification.")}},
        Value::array({"message"}));
}

// In the order `tools/list` shows them.
constexpr ToolRow kToolRows[] = {
    {"ask_user", ask_user_tool, nullptr},
    {"update_ask", update_ask_tool, update_ask_call},
    {"cancel_ask", cancel_ask_tool, cancel_ask_call},
    {"notify_user", notify_user_tool, notify_user_call},
};

}  // namespace

std::span<const ToolRow> tool_rows() { return kToolRows; }

// Names match exactly, case included; an unknown one gives null. A found row can still have a null
// call function, as `ask_user` does, so test that before calling it. The pointer leads into the
// constant table and stays valid for the whole run.
const ToolRow* find_tool(std::string_view name) {
    for (const auto& row : kToolRows)
        if (row.name == name) return &row;
    return nullptr;
}

Value tools_list_result() {
    Value tools = Value::array();
    for (const auto& row : kToolRows) tools.push_back(row.listing());
    return Value{{"tools", std::move(tools)}};
}

// A missing name becomes "", which no row carries, so it ends as an unknown tool without a check
// of its own.
std::string tool_name_of(const Value& params) { return string_member(params, "name").value_or(""); }

// The token keeps its JSON type, since progress notifications must repeat it unchanged. An ask
// call that carries one is answered as an event stream, one without it by a single reply.
std::optional<Value> progress_token(const Value& params) {
    const Value* meta = member(params, "_meta");
    if (!meta || !meta->is_object()) return std::nullopt;
    const Value* token = member(*meta, "progressToken");
    if (!token || token->is_null()) return std::nullopt;
    return *token;
}

// Fills the request from the form with `questions` or, failing that, from the single `question`.
// The error is a complete JSON-RPC reply that the caller sends as it is.
Result<AskRequest, Value> parse_ask_arguments(const Value& id, const Value& arguments) {
    static const Value kNone;
    // Arguments that are not an object are read as null, where every lookup finds nothing, so the
    // call ends in the missing-question error.
    const Value& args = arguments.is_object() ? arguments : kNone;
    AskRequest req;

    if (const Value* blocks = member(args, "questions"); blocks && blocks->is_array()) {
        std::vector<core::AskQuestion> accepted;
        for (const auto& b : *blocks) {
            // The limit counts accepted blocks, so blank ones take no place. Blocks past it are
            // dropped without an error.
            if (accepted.size() == kMaxBlocks) break;
            // Also covers an element that is not an object: it has no question and is skipped.
            std::string q = clean(string_member(b, "question").value_or(""));
            if (q.empty()) continue;
            core::AskQuestion block;
            // Cuts by graphemes, not bytes, so an accented letter or an emoji is never split.
            block.question = text::truncate_graphemes(q, 200);
            if (auto h = string_member(b, "header")) {
                std::string header = clean(*h);
                if (!header.empty()) block.header = text::truncate_graphemes(header, 60);
            }
            const Value* multi = member(b, "multiSelect");
            // Only a JSON true turns this on; 1 or "true" leave the block at a single choice. The
            // type test must come before the read.
            block.multi_select = multi && multi->is_boolean() && multi->get<bool>();
            if (const Value* opts = member(b, "options"); opts && opts->is_array()) {
                for (const auto& o : *opts) {
                    if (block.options.size() == kMaxBlockOptions) break;
                    if (!o.is_string()) continue;
                    // Cleaning comes before cutting, so characters that are removed do not use up
                    // the 100.
                    std::string option = text::truncate_graphemes(clean(o.get<std::string>()), 100);
                    if (!option.empty()) block.options.push_back(std::move(option));
                }
            }
            accepted.push_back(std::move(block));
        }
        if (!accepted.empty()) {
            // The first block also fills the single-question fields, so code that reads only those
            // still has something to show. This must precede the move of `accepted` below.
            req.question = text::truncate_graphemes(accepted.front().question, 200);
            if (!accepted.front().options.empty()) req.options = accepted.front().options;
            req.questions = std::move(accepted);
        }
    }
    // Reached as well when `questions` was sent but held nothing usable: [{"question": " "}]
    // together with `question` "Go on?" asks "Go on?".
    if (!req.questions) {
        req.question = clean(string_member(args, "question").value_or(""));
        if (req.question.empty())
            return err(jsonrpc_error(id, kInvalidParams,
                                     "ask_user requires a non-empty `question` (or a non-empty `questions` array)"));
        // Unlike block options, these are not trimmed, cut or limited in number, and empty strings
        // stay.
        req.options = stripped_strings(args, "options");
    }
    if (auto d = string_member(args, "detail")) {
        std::string detail = clean(*d);
        if (!detail.empty()) req.detail = std::move(detail);
    }
    // Stripped but not trimmed: this is a folder path, and spaces at its ends can belong to it.
    if (auto c = string_member(args, "context")) req.context = core::strip_control_chars(*c);
    req.timeout_seconds = timeout_of(member(args, "timeout_seconds"));
    return req;
}

Value update_ask_call(AskHost& host, const Value& id, const Value& arguments) {
    auto ask_id = ask_id_of(arguments);
    if (!ask_id) return jsonrpc_error(id, kInvalidParams, "update_ask requires a non-empty `ask_id`");
    // A blank question is passed on as no change, so an update cannot leave an ask without its
    // text.
    std::optional<std::string> question;
    if (auto q = string_member(arguments, "question")) {
        std::string cleaned = clean(*q);
        if (!cleaned.empty()) question = std::move(cleaned);
    }
    std::optional<std::string> detail;
    // Here a blank text is kept, unlike in `ask_user`: "" tells the host to clear the detail,
    // nullopt to leave it alone.
    if (auto d = string_member(arguments, "detail")) detail = clean(*d);
    if (!host.update(*ask_id, std::move(question), stripped_strings(arguments, "options"), std::move(detail)))
        return jsonrpc_result(id, tool_text_result("No pending ask with id " + *ask_id +
                                                   " \u2014 it may have been answered, dismissed, cancelled, or "
                                                   "timed out."));
    return jsonrpc_result(id, success_result("Ask updated.", Value{{"ask_id", *ask_id}, {"updated", true}}));
}

Value cancel_ask_call(AskHost& host, const Value& id, const Value& arguments) {
    auto ask_id = ask_id_of(arguments);
    if (!ask_id) return jsonrpc_error(id, kInvalidParams, "cancel_ask requires a non-empty `ask_id`");
    // This reply goes to the caller of `cancel_ask`. The blocked `ask_user` call gets its own
    // reply separately, once its ticket settles.
    if (!host.cancel(*ask_id))
        return jsonrpc_result(id, tool_text_result("No pending ask with id " + *ask_id +
                                                   " \u2014 it may have already been answered, dismissed, cancelled, "
                                                   "or timed out."));
    return jsonrpc_result(id, success_result("Ask cancelled.", Value{{"ask_id", *ask_id}, {"cancelled", true}}));
}

Value notify_user_call(AskHost& host, const Value& id, const Value& arguments) {
    std::string message = clean(string_member(arguments, "message").value_or(""));
    if (message.empty()) return jsonrpc_error(id, kInvalidParams, "notify_user requires a non-empty `message`");
    std::optional<std::string> context;
    if (auto c = string_member(arguments, "context")) context = core::strip_control_chars(*c);
    const Notice notice = host.notify(message, context);
    // `InView` counts as delivered although no toast needed showing. `Unconfirmed` does not: the
    // desktop has the notification but has not said it was shown.
    const bool delivered = notice.fate == NoticeFate::Shown || notice.fate == NoticeFate::InView;
    return jsonrpc_result(
        id, success_result(notice_sentence(notice.fate), Value{{"delivered", delivered}, {"id", notice.id}}));
}

std::string notice_sentence(NoticeFate fate) {
    switch (fate) {
        case NoticeFate::Shown:
        case NoticeFate::InView:
            return "Notification delivered.";
        case NoticeFate::Off:
            return "Notification not shown: the person has turned off \"Notify when a session needs you\" in "
                   "Tallyhand's settings.";
        case NoticeFate::Throttled:
            return "Notification not shown: a notification for this session was shown less than 10 seconds ago.";
        case NoticeFate::Failed:
            return "Notification not shown: the desktop could not show a notification.";
        case NoticeFate::Unconfirmed:
            return "Notification handed to the desktop, which has not yet confirmed that it was shown.";
    }
    // The switch has no default, so a compiler can point out a new fate that lacks a case; until
    // it has one, it gets this general sentence.
    return "Notification not shown.";
}

Value answer_to_tool_result(const std::string& ask_id, const AskAnswer& answer) {
    Value structured{{"answer", answer.answer}, {"ask_id", ask_id}, {"kind", std::string(to_text(answer.kind))}};
    // The text is the same object as compact JSON, for clients that read only `content`. It is
    // made in a statement of its own because `structured` is moved from in the next one.
    std::string text = json::compact(structured);
    return success_result(std::move(text), std::move(structured));
}

// For a well-formed call that could not be done: `isError` is true and there is no
// `structuredContent`. The agent reads the sentence as the tool's outcome, not as a protocol
// failure.
Value tool_text_result(std::string text) {
    Value r = Value::object();
    r["content"] = text_content(std::move(text));
    r["isError"] = true;
    return r;
}

}  // namespace tallyhand::app::mcp
