#include "platform/ctranslate2/BeamSearch.hpp"

#include "tests/platform/ctranslate2/TinyRuntime.hpp"

#include "tests/support/KernelForms.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

using namespace platform::ctranslate2;

struct Search {
    explicit Search(testsupport::TinyTranslationConfig config = {}) : tiny(std::move(config)) {
        source = {tiny.id("__en__"), tiny.id("\u2581a"), tiny.id("\u2581b"), tiny.id("\u2581c"), tiny.id("</s>")};
        options.endId = tiny.id("</s>");
    }

    std::vector<SearchHypothesis> run() {
        const auto decoder = tiny.decoder();
        const BeamSearch search(decoder, options, form);
        return search.run(decoder.prepare(tiny.encoder().encode({source})), {tiny.id("</s>")}, {prefix}).at(0);
    }
    std::vector<testsupport::TranslationReference::Hypothesis> expected() const {
        return tiny.reference.search(source, tiny.id("</s>"), prefix, options);
    }
    // Checks the runtime's hypotheses against the reference's: the same tokens, close scores.
    void compare() {
        const auto actual = run();
        const auto wanted = expected();
        ASSERT_EQ(actual.size(), wanted.size());
        for (std::size_t h = 0; h < actual.size(); ++h) {
            EXPECT_EQ(actual[h].ids, wanted[h].ids) << "hypothesis " << h;
            EXPECT_NEAR(actual[h].score, wanted[h].score, 1e-4) << "hypothesis " << h;
        }
    }

    TinyRuntime tiny;
    std::vector<std::size_t> source;
    std::vector<std::size_t> prefix{9}; // __de__
    SearchOptions options;
    LogitForm form = bestLogitForm();
};

TEST(BeamSearch, GreedyAndBeamSearchGiveTheReferencesTokensInEveryWeightType) {
    for (const auto& type : weightTypes)
        for (std::uint32_t seed : {2u, 6u})
            for (std::size_t beam : {1u, 4u}) {
                SCOPED_TRACE(testing::Message() << type.name << ", seed " << seed << ", beam " << beam);
                Search search(lively(seed, type.code));
                search.options.beamSize = beam;
                search.options.hypotheses = beam;
                search.compare();
                const auto found = search.run();
                ASSERT_FALSE(found.empty());
                EXPECT_EQ(found[0].ids.front(), 9u) << "the prefix comes first";
            }
}

TEST(BeamSearch, TheOptionsThatShapeTheSearchMatchTheReference) {
    struct Case {
        const char* name;
        std::function<void(SearchOptions&)> set;
    };
    const Case cases[] = {
        {"repetition penalty", [](SearchOptions& o) { o.repetitionPenalty = 1.7f; }},
        {"no repeated bigram", [](SearchOptions& o) { o.noRepeatNgramSize = 2; }},
        {"no repeated token", [](SearchOptions& o) { o.noRepeatNgramSize = 1; }},
        {"length penalty and patience",
         [](SearchOptions& o) {
             o.lengthPenalty = 0.5f;
             o.patience = 2;
         }},
        {"no length normalisation", [](SearchOptions& o) { o.lengthPenalty = 0; }},
        {"a suppressed token and a suppressed pair",
         [](SearchOptions& o) {
             o.suppressedSequences = {{5}, {4, 6}};
         }},
        {"a minimum length", [](SearchOptions& o) { o.minLength = 6; }},
        {"a maximum length", [](SearchOptions& o) { o.maxLength = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Search search(lively(6));
        search.options.beamSize = 3;
        search.options.hypotheses = 3;
        c.set(search.options);
        search.compare();
    }
}

// A model whose final norm favours one token by far: the search's own rules decide the rest.
testsupport::TinyTranslationConfig favouring(const std::string& token) {
    testsupport::TinyTranslationConfig config;
    config.favour = 40;
    config.favouredToken = testsupport::TinyTranslationModel(config).tokenId(token);
    return config;
}

TEST(BeamSearch, EndOfSentenceAndMaximumLengthEndHypotheses) {
    for (std::size_t beam : {1u, 4u}) {
        SCOPED_TRACE(beam);
        // The end token wins the first free step: the hypothesis is the prefix and the end.
        Search ending(favouring("</s>"));
        ending.options.beamSize = beam;
        auto found = ending.run();
        EXPECT_EQ(found.at(0).ids, (std::vector<std::size_t>{9, 2}));
        ending.compare();

        // A token that always wins runs to the maximum length, which ends it without an end token.
        Search running(favouring("\u2581a"));
        running.options.beamSize = beam;
        running.options.maxLength = 5;
        found = running.run();
        EXPECT_EQ(found.at(0).ids, (std::vector<std::size_t>{9, 4, 4, 4, 4}));
        running.compare();
        // Past the model's 16 positions nothing can be decoded: the last position ends it.
        running.options.maxLength = 100;
        EXPECT_EQ(running.run().at(0).ids.size(), 16u);

        // Without repeats the favoured token comes once, then the next best ones.
        running.options.noRepeatNgramSize = 1;
        found = running.run();
        EXPECT_EQ(std::count(found.at(0).ids.begin(), found.at(0).ids.end(), 4u), 1);
    }
}

TEST(BeamSearch, TheTargetPrefixIsForcedAndAddsNothingToTheScore) {
    // The favoured token would win step 0; the prefix "__de__" is forced there regardless.
    Search search(favouring("\u2581b"));
    search.options.beamSize = 4;
    search.options.maxLength = 4;
    search.options.lengthPenalty = 0;
    const auto found = search.run();
    ASSERT_FALSE(found.empty());
    const auto& ids = found[0].ids;
    EXPECT_EQ(ids, (std::vector<std::size_t>{9, 5, 5, 5}));

    // The score is the log-probability of the tokens after the prefix only.
    const auto memory = search.tiny.reference.encode(search.source);
    std::vector<std::size_t> inputs{2};
    double expected = 0;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        const auto logits = search.tiny.reference.logits(memory, inputs);
        double total = 0;
        for (double l : logits)
            total += std::exp(l - logits[ids[t]]);
        if (t > 0)
            expected -= std::log(total);
        else
            EXPECT_GT(total, 100) << "the prefix token is unlikely at step 0";
        inputs.push_back(ids[t]);
    }
    EXPECT_NEAR(found[0].score, expected, 1e-4);
}

// Every form of the logit passes this process runs finds the portable loops' hypotheses with
// their scores to the bit, greedy and in a beam, the shifts and the search's skipping of logits
// by blocks at work over a vocabulary longer than a block of exponentials, with a tail.
TEST(BeamSearch, EveryLogitFormFindsThePortableHypothesesToTheBit) {
    auto config = lively(6);
    config.tokens = testsupport::TinyTranslationModel::defaultTokens();
    for (std::size_t i = config.tokens.size(); i < 300; ++i)
        config.tokens.push_back("t" + std::to_string(i));
    Search search(config);
    std::vector<std::pair<LogitForm, const char*>> forms;
    for (const auto& [form, name] : {std::pair{LogitForm::avx2, "avx2"}, {LogitForm::avx512, "avx512"}}) {
        if (logitFormAvailable(form))
            forms.emplace_back(form, name);
        else
            testsupport::tellFormNotRun("logit", name);
    }
    for (std::size_t beam : {1u, 4u}) {
        search.options.beamSize = beam;
        search.options.hypotheses = beam;
        search.form = LogitForm::portable;
        const auto portable = search.run();
        ASSERT_EQ(portable.size(), beam);
        for (const auto& [form, name] : forms) {
            SCOPED_TRACE(testing::Message() << "beam " << beam << ", " << name);
            search.form = form;
            const auto found = search.run();
            ASSERT_EQ(found.size(), portable.size());
            for (std::size_t h = 0; h < found.size(); ++h) {
                EXPECT_EQ(found[h].ids, portable[h].ids) << "hypothesis " << h;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(found[h].score), std::bit_cast<std::uint32_t>(portable[h].score))
                    << "hypothesis " << h;
            }
        }
    }
}

TEST(BeamSearch, BadOptionsAreRefused) {
    TinyRuntime tiny;
    const auto decoder = tiny.decoder();
    const std::function<void(SearchOptions&)> faults[] = {
        [](SearchOptions& o) { o.beamSize = 0; },           [](SearchOptions& o) { o.hypotheses = 3; },
        [](SearchOptions& o) { o.patience = 0; },           [](SearchOptions& o) { o.lengthPenalty = std::nanf(""); },
        [](SearchOptions& o) { o.repetitionPenalty = -1; }, [](SearchOptions& o) { o.maxLength = 0; },
    };
    for (const auto& fault : faults) {
        SearchOptions options;
        fault(options);
        EXPECT_THROW(BeamSearch(decoder, options), std::invalid_argument);
    }
}

} // namespace
