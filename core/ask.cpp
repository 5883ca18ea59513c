/*
 * Turns question blocks into JSON and back. The list reader hands each array element to the
 * single-block reader and stops at the first error, so a caller gets the whole list or an error,
 * not part of it. A missing list and an empty one stay apart in both directions: null stands for
 * no list, [] for a list without blocks.
 */
#include "core/ask.hpp"

#include "core/common/json.hpp"
namespace tallyhand::core {

json::Ordered serialize_ask_questions(const std::optional<std::vector<AskQuestion>>& questions) {
    if (!questions) return nullptr;
    json::Ordered out = json::Ordered::array();
    for (const auto& q : *questions) {
        json::Ordered block = json::Ordered::object();
        if (q.header) block["header"] = *q.header;
        block["question"] = q.question;
        block["multiSelect"] = q.multi_select;
        // Set before the loop, so a question without options still carries the key with an empty
        // array.
        block["options"] = json::Ordered::array();
        for (const auto& o : q.options) block["options"].push_back(o);
        out.push_back(std::move(block));
    }
    return out;
}

Result<AskQuestion> ask_question_from_json(const json::Value& value) {
    AskQuestion q;
    // Held as an optional until the end, so a missing or null "question" can be told from an empty
    // text: "" is accepted, a missing key is refused below.
    std::optional<std::string> question;
    std::optional<std::vector<std::string>> options;
    std::optional<bool> multi;
    json::Fields f(value);
    f.get("question", question).get("header", q.header).get("multiSelect", multi);
    if (!f.ok()) return err(f.error());
    // Options are a list of texts; the shared reader has no list getter, so the
    // array is checked here with the same wording.
    if (auto it = value.find("options"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return err("invalid type: " + std::string(json::type_name(*it)) + ", expected a sequence");
        std::vector<std::string> opts;
        for (const auto& o : *it) {
            if (!o.is_string()) return err("invalid type: " + std::string(json::type_name(o)) + ", expected a string");
            opts.push_back(o.get<std::string>());
        }
        options = std::move(opts);
    }
    // A block is a question first of all: one without it has nothing to show.
    if (!question) return err(std::string("missing field `question`"));
    q.question = std::move(*question);
    // Missing or null options end up the same as [], so whether the key was there is not kept.
    q.options = options.value_or(std::vector<std::string>{});
    q.multi_select = multi.value_or(false);
    return q;
}

Result<std::optional<std::vector<AskQuestion>>> ask_questions_from_json(const json::Value& value) {
    using Out = std::optional<std::vector<AskQuestion>>;
    if (value.is_null()) return Out{};
    if (!value.is_array()) return err("invalid type: " + std::string(json::type_name(value)) + ", expected a sequence");
    std::vector<AskQuestion> list;
    for (const auto& v : value) {
        auto q = ask_question_from_json(v);
        if (!q) return err(q.error());
        list.push_back(std::move(*q));
    }
    return Out{std::move(list)};
}

}  // namespace tallyhand::core
