#pragma once
// One question block of an agent's ask. Every place that stores, shows or
// forwards a question (pending list, ask files, ask window, phone view) shares
// this shape, so the wire form lives here once.
#include <optional>
#include <string>
#include <vector>

#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"

namespace tallyhand::core {

struct AskQuestion {
    std::string question;
    std::optional<std::string> header;
    std::vector<std::string> options;
    bool multi_select = false;

    bool operator==(const AskQuestion&) const = default;
};

// Absent list -> null; otherwise one object per block, "header" only when
// present, then "question", "multiSelect" and "options".
json::Ordered serialize_ask_questions(const std::optional<std::vector<AskQuestion>>& questions);

// Reads one block from a JSON object with the keys "question", "header",
// "options" and "multiSelect" by the shared record rules (missing keys take
// their defaults, null reads as absent, a wrong type is an error). "question"
// is required: a block without it is refused.
Result<AskQuestion> ask_question_from_json(const json::Value& value);

// Reads a list of blocks: null gives none, an array gives its blocks in order.
Result<std::optional<std::vector<AskQuestion>>> ask_questions_from_json(const json::Value& value);

}  // namespace tallyhand::core
