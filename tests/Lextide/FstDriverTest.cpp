#include "Lextide/src/fst/driver.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace lextide::fst::driver {

namespace {

std::vector<std::string> candidates(const FieldList& fields) {
    std::vector<std::string> all;
    permute(fields, [&](const std::string& candidate) {
        all.push_back(candidate);
        return false;
    });
    return all;
}

std::vector<std::string> tokenCandidates(std::string_view tagged) {
    std::vector<std::string> all;
    for (const auto& token : TagParser(tagged).fields()) {
        auto some = candidates(FieldList{token});
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

std::string names(const FieldList& fields) {
    std::string out;
    for (const auto& field : fields)
        out += field.name;
    return out;
}

} // namespace

TEST(FstTags, SerializesTheClassifyOutputOfEveryKind) {
    struct Row {
        const char* tagged;
        std::vector<std::string> candidates;
    };
    const Row rows[] = {
        {"tokens { name: \"hello\" }", {" tokens { name: \"hello\"  } "}},
        {"tokens { cardinal { integer: \"five\" } }", {" tokens {  cardinal { integer: \"five\"  }  } "}},
        {"tokens { money { currency_maj: \"dollars\" integer_part: \"five\" } }",
         {" tokens {  money { currency_maj: \"dollars\" integer_part: \"five\"  }  } ",
          " tokens {  money { integer_part: \"five\" currency_maj: \"dollars\"  }  } "}},
        {"tokens { date { month: \"january\" day: \"five\" year: \", twenty twenty\" preserve_order: true } }",
         {" tokens {  date { month: \"january\" day: \"five\" year: \", twenty twenty\" preserve_order: true  }  } "}},
        {"", {}},
    };
    for (const auto& [tagged, expected] : rows)
        EXPECT_EQ(tokenCandidates(tagged), expected) << tagged;
}

TEST(FstTags, ParserEdgeCases) {
    // A quotation mark inside a text is kept unless a space follows it.
    auto fields = TagParser("name: \"a\"b\" ").fields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(std::get<std::string>(fields[0].value), "a\"b");
    // A quotation mark before "}" does not close the text.
    fields = TagParser("tokens { name: \"x\"} tokens { name: \"y\" }").fields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(std::get<std::string>(std::get<FieldList>(fields[0].value)[0].value), "x\"} tokens { name: \"y");
    // preserve_order takes any value; a name without ':' or '{' reads a list without braces.
    fields = TagParser("t { preserve_order: false a: \"1\" } u v: \"2\"").fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Flag>(std::get<FieldList>(fields[0].value)[0].value));
    EXPECT_EQ(names(std::get<FieldList>(fields[1].value)), "v");
    // Reading stops where no name can start.
    EXPECT_EQ(names(TagParser("a: \"1\" !b: \"2\"").fields()), "a");
}

TEST(FstTags, OrderingsComeInPositionOrderAndStopAtTheFirstAccepted) {
    const FieldList abc{{"a", std::string("1")}, {"b", std::string("2")}, {"c", std::string("3")}};
    std::vector<std::string> orders;
    for (const auto& ordering : perms(abc))
        orders.push_back(names(ordering));
    EXPECT_EQ(orders, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));

    auto withFlag = abc;
    withFlag.push_back({"preserve_order", Flag{}});
    EXPECT_EQ(candidates(withFlag), (std::vector<std::string>{"a: \"1\" b: \"2\" c: \"3\" preserve_order: true "}));

    // Candidates are made one at a time: stopping at the third builds no more.
    int tried = 0;
    EXPECT_TRUE(permute(abc, [&](const std::string&) { return ++tried == 3; }));
    EXPECT_EQ(tried, 3);
    // Nine fields have 362880 orderings; the first is accepted at once.
    FieldList many;
    for (char name = 'a'; name < 'j'; ++name)
        many.push_back({std::string(1, name), std::string("v")});
    tried = 0;
    EXPECT_TRUE(permute(many, [&](const std::string&) { return ++tried == 1; }));
}

TEST(FstRespacing, FollowsTheInput) {
    struct Case {
        const char* input;
        const char* text;
        const char* respaced;
    };
    for (const auto& [input, text, respaced] : {
             Case{"5 ,6", "five, six", "five ,six"},
             Case{"Hello , world", "Hello, world", "Hello , world"},
             Case{"a,b", "a, b", "a,b"},
             Case{"(5)", "( five )", "(five)"},
             Case{"x - y", "x-y", "x - y"},
             Case{"no marks", "a , b", "a , b"},
             // Two grave accents in the input count as the quotation mark the text holds.
             Case{"``hi''", "\" hi ''", "\"hi''"},
         }) {
        EXPECT_EQ(post_process_punct(input, text), respaced) << input;
    }
}

TEST(FstPipeline, UnclassifiedTextComesBackExactly) {
    // A classify grammar that reads only "a": any other text is returned exactly as given.
    Machine classify;
    classify.start = classify.addState(std::numeric_limits<float>::infinity());
    classify.addState(0);
    classify.arcs[0] = {{'a', 'a', 0, 1}};
    const auto grammar = Grammar::fromMachine(classify);
    EXPECT_EQ(normalize(grammar, grammar, nullptr, "  not a  ", " "), "  not a  ");
}

} // namespace lextide::fst::driver
