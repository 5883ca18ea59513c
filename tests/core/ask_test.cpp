/*
 * Checks the JSON form of question lists in both directions: serialize_ask_questions writes it,
 * ask_questions_from_json reads a list and ask_question_from_json a single object. An absent list
 * and an empty one stay distinct, as null and []. One bad element makes the reader refuse the
 * whole list instead of skipping that element.
 */
#include "core/ask.hpp"
#include "core/common/json.hpp"

#include <gtest/gtest.h>

using namespace tallyhand;
using namespace tallyhand::core;

// The output is compared as text, so key order counts: a header comes before the question. A
// missing header leaves out its key, while empty options are still written as [].
TEST(AskQuestions, SerializedShape) {
    using List = std::optional<std::vector<AskQuestion>>;
    struct Case {
        const char* name;
        List list;
        const char* expected;
    } cases[] = {
        {"absent list", std::nullopt, "null"},
        {"empty list", List{std::vector<AskQuestion>{}}, "[]"},
        {"no header, no options", List{{AskQuestion{"Proceed?", std::nullopt, {}, false}}},
         R"([{"question":"Proceed?","multiSelect":false,"options":[]}])"},
        {"header first, options in order",
         List{{AskQuestion{"Which?", "Pick", {"b", "a"}, true}, AskQuestion{"Q2", std::nullopt, {"x"}, false}}},
         R"([{"header":"Pick","question":"Which?","multiSelect":true,"options":["b","a"]},)"
         R"({"question":"Q2","multiSelect":false,"options":["x"]}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(serialize_ask_questions(c.list)), c.expected) << c.name;
}

TEST(AskQuestions, ReadBackFromJson) {
    auto v = json::parse(R"([{"question":"Q","header":null,"options":["a","b"],"multiSelect":true,"extra":1},)"
                         R"({"question":""}])");
    ASSERT_TRUE(v.ok());
    auto r = ask_questions_from_json(*v);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    // A null header reads as none, the unknown key is ignored, and missing options and multiSelect
    // become empty and false. An empty question string is accepted, because only an absent or null
    // one is refused.
    EXPECT_EQ(**r, (std::vector<AskQuestion>{{"Q", std::nullopt, {"a", "b"}, true}, {"", std::nullopt, {}, false}}));

    // Round trip through the wire form.
    auto wire = json::parse(json::compact(serialize_ask_questions(*r)));
    ASSERT_TRUE(wire.ok());
    auto again = ask_questions_from_json(*wire);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);

    // JSON null is a successful read that yields no list, unlike the inputs below, which are
    // errors.
    EXPECT_FALSE(ask_questions_from_json(json::Value())->has_value());
    for (const char* bad : {R"([{"options":"a"}])", R"([{"options":[1]}])", R"([{"multiSelect":"yes"}])",
                            R"([{"question":5}])", R"({"question":"Q"})",
                            // A block must carry its question; null counts as absent.
                            R"([{}])", R"([{"header":"H","options":["a"]}])", R"([{"question":null}])",
                            R"([{"question":"Q"},{"options":[]}])"}) {
        auto parsed = json::parse(bad);
        ASSERT_TRUE(parsed.ok());
        EXPECT_FALSE(ask_questions_from_json(*parsed).ok()) << bad;
    }
}

TEST(AskQuestions, MissingQuestionIsNamedInTheError) {
    auto parsed = json::parse(R"({"header":"H"})");
    ASSERT_TRUE(parsed.ok());
    auto r = ask_question_from_json(*parsed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "missing field `question`");
}
