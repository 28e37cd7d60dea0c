/*
 * Checks the runtime translation engine by translating small token batches and comparing tokens
 * and scores with a reference search over the same tiny model. Kit ties the parts together: it
 * installs the engine factory, writes and loads a model, and opens a Translator on its folder, so
 * most calls take the public path from Translator to engine. Kit::expected turns the same options
 * into a reference search, and the tests vary one thing at a time: options, batch split, threads
 * or profiling. Refused options and failing opens come last.
 */
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"

#include "platform/core/Host.hpp"
#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/Translator.hpp"
#include "tests/platform/ctranslate2/TinyRuntime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace platform::ctranslate2;
using Tokens = std::vector<std::string>;

// Installs the runtime as the engine factory for the life of the object.
class RuntimeInstalled {
public:
    // installEngineFactory hands back the factory it replaces. Keeping that one lets the
    // destructor restore it, so a test leaves the process-wide setting as it found it.
    RuntimeInstalled() : previous_(installEngineFactory(RuntimeTranslatorEngine::factory())) {}
    ~RuntimeInstalled() { installEngineFactory(std::move(previous_)); }

private:
    EngineFactory previous_;
};

// Opens the folder on the CPU with int8 computation and device index 0. The installed factory
// decides which engine answers, so a RuntimeInstalled has to be alive before this is called.
Translator openTranslator(const std::filesystem::path& folder, int threads = 2) {
    ReplicaPoolConfig pool;
    pool.num_threads_per_replica = threads;
    return Translator(folder.string(), Device::cpu, ComputeType::int8, {0}, false, pool);
}

// The bridge's options: beam search of 4, at most 256 steps.
TranslationOptions bridgeOptions() {
    TranslationOptions o;
    o.beam_size = 4;
    o.return_scores = true;
    return o;
}

// Member order matters here. The factory is installed first, then the tiny model is written to its
// folder, and then the translator opens that folder. Destruction runs backwards, so the translator
// is gone before the folder is removed and the former factory returns.
struct Kit {
    explicit Kit(std::uint32_t seed = 6) : tiny(lively(seed)), translator(openTranslator(tiny.folder.path())) {}

    // The reference's best hypothesis for source tokens, as the runtime reports it.
    std::pair<Tokens, float> expected(const Tokens& source, const TranslationOptions& o,
                                      const Tokens& prefix = {"__de__"}) const {
        SearchOptions search;
        search.beamSize = o.beam_size;
        // An empty end_token in the options stands for "</s>". The id found here serves both to
        // end the search and to strip the end token below.
        search.endId = tiny.id(o.end_token.empty() ? "</s>" : o.end_token);
        search.maxLength = o.max_decoding_length;
        search.minLength = o.min_decoding_length;
        // Disabling the unknown token is expressed as a suppressed sequence that is one token
        // long.
        if (o.disable_unk) search.suppressedSequences = {{tiny.id("<unk>")}};
        std::vector<std::size_t> ids, prefixIds;
        // Source tokens go through the runtime's vocabulary, which maps a token it lacks to the
        // unknown id. Prefix tokens are looked up in the model file's own list instead.
        for (const auto& token : source)
            ids.push_back(tiny.model->vocabulary().toId(token));
        for (const auto& token : prefix)
            prefixIds.push_back(tiny.id(token));
        // Decoding starts from "</s>" even when the options name another end token: the start id
        // is fixed here, while search.endId follows the options.
        const auto best = tiny.reference.search(ids, tiny.id("</s>"), prefixIds, search).at(0);
        Tokens tokens;
        for (auto id : best.ids)
            tokens.push_back(tiny.file.tokens()[id]);
        // The last token is dropped if it is the end token and the caller did not ask to keep it.
        // A hypothesis that ends in another token, as one cut by the maximum length can, stays
        // whole.
        if (!o.return_end_token && !tokens.empty() && tokens.back() == tiny.file.tokens()[search.endId])
            tokens.pop_back();
        return {tokens, static_cast<float>(best.score)};
    }

    RuntimeInstalled installed;
    TinyRuntime tiny;
    Translator translator;
};

// Language token, three pieces and the end token, five in all. The character U+2581 is
// SentencePiece's mark for the start of a word.
const Tokens sentence{"__en__", "\u2581a", "\u2581b", "\u2581c", "</s>"};

TEST(RuntimeTranslatorEngine, TranslatesAsTheReferenceThroughTheInstalledFactory) {
    for (std::uint32_t seed : {2u, 6u}) {
        SCOPED_TRACE(seed);
        Kit kit(seed);
        // A beam of 1 is greedy search, while 4 is the width bridgeOptions sets. Both have to
        // agree with the reference under the same weights.
        for (std::size_t beam : {1u, 4u}) {
            SCOPED_TRACE(beam);
            auto options = bridgeOptions();
            options.beam_size = beam;
            const auto results = kit.translator.translate_batch({sentence}, {{"__de__"}}, options);
            ASSERT_EQ(results.size(), 1u);
            ASSERT_EQ(results[0].hypotheses.size(), 1u);
            const auto [tokens, score] = kit.expected(sentence, options);
            EXPECT_EQ(results[0].hypotheses[0], tokens);
            ASSERT_EQ(results[0].scores.size(), 1u);
            // Tokens must match exactly, but the score gets a tolerance, because the runtime's
            // floats round differently from the reference's doubles.
            EXPECT_NEAR(results[0].scores[0], score, 1e-4);
        }
    }
}

TEST(RuntimeTranslatorEngine, InputsAndOptionsAreHonoured) {
    Kit kit;
    struct Case {
        const char* name;
        Tokens source;
        Tokens reference; // the source the reference is asked for; empty: the same
        std::function<void(TranslationOptions&)> set;
    };
    // The reference does not apply max_input_length itself, so the second case hands it the source
    // already cut. With a limit of 4, the six-token source becomes its first two pieces between
    // "__en__" and "</s>": the end token takes the fourth place, and the third and fourth pieces
    // go.
    const Case cases[] = {
        {"unknown tokens become <unk>",
         {"__en__", "\u2581z", "\u2581a", "</s>"},
         {"__en__", "<unk>", "\u2581a", "</s>"},
         nullptr},
        {"a long source keeps its end token",
         {"__en__", "\u2581a", "\u2581b", "\u2581c", "\u2581d", "</s>"},
         {"__en__", "\u2581a", "\u2581b", "</s>"},
         [](TranslationOptions& o) { o.max_input_length = 4; }},
        {"the end token is kept when asked", sentence, {}, [](TranslationOptions& o) { o.return_end_token = true; }},
        {"another end token", sentence, {}, [](TranslationOptions& o) { o.end_token = "\u2581d"; }},
        {"<unk> disabled", sentence, {}, [](TranslationOptions& o) { o.disable_unk = true; }},
        {"a maximum length", sentence, {}, [](TranslationOptions& o) { o.max_decoding_length = 3; }},
        {"a minimum length", sentence, {}, [](TranslationOptions& o) { o.min_decoding_length = 5; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = bridgeOptions();
        // The first case has a null setter, and calling an empty std::function would throw
        // std::bad_function_call.
        if (c.set) c.set(options);
        const auto results = kit.translator.translate_batch({c.source}, {{"__de__"}}, options);
        const auto [tokens, score] = kit.expected(c.reference.empty() ? c.source : c.reference, options);
        EXPECT_EQ(results.at(0).hypotheses.at(0), tokens);
        EXPECT_NEAR(results.at(0).scores.at(0), score, 1e-4);
    }
}

// Nothing to translate once a start and an end token are discounted: the prefix comes back with
// score 0, cut to the decoding length, once per hypothesis asked for.
TEST(RuntimeTranslatorEngine, ASourceWithoutContentGivesThePrefix) {
    Kit kit;
    struct Case {
        Tokens source;
        Tokens prefix;
        std::size_t maxLength;
        std::size_t hypotheses;
        Tokens expected;
    };
    // In the third case a prefix of three tokens meets a limit of 2, so its first two come back,
    // once for each of the two hypotheses. The last case cuts two tokens to one and repeats it
    // four times, as many as the beam of 4 allows.
    const Case cases[] = {
        {{}, {"__de__"}, 256, 1, {"__de__"}},
        {{"</s>"}, {"__de__"}, 256, 3, {"__de__"}},
        {{"<s>", "</s>", "__en__"}, {"__de__", "\u2581a", "\u2581b"}, 2, 2, {"__de__", "\u2581a"}},
        {{"</s>"}, {"__de__", "\u2581a"}, 1, 4, {"__de__"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.size() << " source tokens, " << c.maxLength << " steps");
        auto options = bridgeOptions();
        options.max_decoding_length = c.maxLength;
        options.num_hypotheses = c.hypotheses;
        const auto results = kit.translator.translate_batch({c.source}, {c.prefix}, options);
        ASSERT_EQ(results.size(), 1u);
        // The vector constructor repeats the expected tokens once per hypothesis, so this compares
        // the number of hypotheses as well as their content.
        EXPECT_EQ(results[0].hypotheses, std::vector<Tokens>(c.hypotheses, c.expected));
        EXPECT_EQ(results[0].scores, std::vector<float>(c.hypotheses, 0.0f));
    }
}

// Profiling a translation changes nothing in it, and counts each decoding step once.
TEST(RuntimeTranslatorEngine, AProfiledTranslationGivesTheSameResults) {
    Kit kit;
    auto options = bridgeOptions();
    // Equal lower and upper bounds fix the decoding length at six: the end token cannot stop it
    // sooner and the limit stops it there. That makes the step count checked below predictable.
    options.min_decoding_length = 6;
    options.max_decoding_length = 6;
    // This engine is built straight on the kit's loaded model rather than through the factory, so
    // that the profile can be passed to its translate_batch as the last argument.
    RuntimeTranslatorEngine engine(kit.tiny.model, 2);
    const auto plain = engine.translate_batch({sentence}, {{"__de__"}}, options, 0, BatchType::examples);
    DecodingProfile profile;
    const auto profiled = engine.translate_batch({sentence}, {{"__de__"}}, options, 0, BatchType::examples, &profile);
    EXPECT_EQ(profiled.at(0).hypotheses, plain.at(0).hypotheses);
    // Scores are compared without a tolerance, since timing the stages must not alter the
    // arithmetic.
    EXPECT_EQ(profiled.at(0).scores, plain.at(0).scores);
    EXPECT_EQ(profile.steps, 6u);
    for (double part : {profile.encoder, profile.selfAttention, profile.crossAttention, profile.feedForward,
                        profile.outputProjection, profile.search})
        EXPECT_GT(part, 0.0);
}

TEST(RuntimeTranslatorEngine, ABatchGivesWhatEachExampleGivesAlone) {
    Kit kit;
    // The sources hold 5, 3, 1 and 5 tokens, so lengths differ within a batch. The third has
    // nothing to translate and gives its prefix, yet it must keep its place among the results.
    const std::vector<Tokens> sources{
        sentence, {"__en__", "\u2581d", "</s>"}, {"</s>"}, {"__de__", "\u2581c", "\u2581c", "\u2581a", "</s>"}};
    const std::vector<Tokens> prefixes{{"__de__"}, {"__en__"}, {"__de__"}, {"__en__"}};
    std::vector<TranslationResult> alone;
    for (std::size_t i = 0; i < sources.size(); ++i)
        alone.push_back(kit.translator.translate_batch({sources[i]}, {prefixes[i]}, bridgeOptions()).at(0));
    // Results may not depend on how the sources are grouped. A batch size of 3 does not divide the
    // four sources, and the last entry counts tokens instead of examples.
    const std::pair<std::size_t, BatchType> batchings[] = {
        {0, BatchType::examples}, {1, BatchType::examples}, {3, BatchType::examples}, {6, BatchType::tokens}};
    for (const auto& [size, type] : batchings) {
        SCOPED_TRACE(testing::Message() << size << (type == BatchType::tokens ? " tokens" : " examples"));
        const auto together = kit.translator.translate_batch(sources, prefixes, bridgeOptions(), size, type);
        ASSERT_EQ(together.size(), sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            EXPECT_EQ(together[i].hypotheses, alone[i].hypotheses) << i;
            // Equality is exact: sharing a batch with longer or shorter sources may not move a
            // score by even a rounding error.
            EXPECT_EQ(together[i].scores, alone[i].scores) << i;
        }
    }
}

TEST(RuntimeTranslatorEngine, EightThreadsTranslatingAtOnceGiveTheResultsOfOne) {
    Kit kit;
    const std::vector<Tokens> sources{sentence,
                                      {"__en__", "\u2581d", "</s>"},
                                      {"__en__", "\u2581b", "\u2581b", "</s>"},
                                      {"__de__", "\u2581c", "\u2581a", "</s>"},
                                      {"__en__", "\u2581a", "\u2581d", "\u2581c", "\u2581b", "</s>"},
                                      {"__de__", "\u2581d", "\u2581d", "</s>"},
                                      {"__en__", "\u2581c", "</s>"},
                                      {"__de__", "\u2581a", "\u2581a", "\u2581a", "</s>"}};
    // The baseline is computed before any thread starts, one source per call.
    std::vector<TranslationResult> serial;
    for (const auto& source : sources)
        serial.push_back(kit.translator.translate_batch({source}, {{"__de__"}}, bridgeOptions()).at(0));
    // The outer vector gets its full size up front, so the threads never resize it. Each thread
    // appends to its own element, which is why no lock is needed.
    std::vector<std::vector<TranslationResult>> parallel(sources.size());
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Everything else is captured by reference and outlives the threads, which are joined below.
    for (std::size_t t = 0; t < sources.size(); ++t)
        threads.emplace_back([&, t] {
            // Eight threads with four rounds each make 32 translations through one shared
            // translator.
            for (int round = 0; round < 4; ++round)
                parallel[t].push_back(
                    kit.translator.translate_batch({sources[t]}, {{"__de__"}}, bridgeOptions()).at(0));
        });
    // Joining comes before any comparison, so the results are read only after their writers have
    // finished.
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < sources.size(); ++t)
        for (const auto& result : parallel[t]) {
            EXPECT_EQ(result.hypotheses, serial[t].hypotheses) << t;
            EXPECT_EQ(result.scores, serial[t].scores) << t;
        }
}

TEST(RuntimeTranslatorEngine, WhatItCannotDoIsRefusedWithAReason) {
    Kit kit;
    const std::function<void(TranslationOptions&)> unsupported[] = {
        [](TranslationOptions& o) { o.sampling_topk = 3; },
        [](TranslationOptions& o) { o.coverage_penalty = 0.2f; },
        [](TranslationOptions& o) { o.prefix_bias_beta = 0.5f; },
        [](TranslationOptions& o) { o.use_vmap = true; },
        [](TranslationOptions& o) { o.return_attention = true; },
        [](TranslationOptions& o) { o.return_alternatives = true; },
        [](TranslationOptions& o) { o.replace_unknowns = true; },
        [](TranslationOptions& o) { o.callback = [](GenerationStepResult) { return false; }; },
        [](TranslationOptions& o) { o.end_token = "<nothing>"; },
        [](TranslationOptions& o) { o.max_decoding_length = 0; },
        [](TranslationOptions& o) { o.num_hypotheses = 5; },
    };
    for (const auto& set : unsupported) {
        // Starting from fresh options each time ties a refusal to the one field the setter
        // changed. Asking for 5 hypotheses, for example, is refused against the beam of 4.
        auto options = bridgeOptions();
        set(options);
        EXPECT_THROW(kit.translator.translate_batch({sentence}, {{"__de__"}}, options), std::invalid_argument);
    }

    // The request is reused, and each bad field is put right before the next is spoiled, so that
    // every throw has a single cause.
    EngineRequest request;
    request.model_path = kit.tiny.folder.path().string();
    request.tensor_parallel = true;
    EXPECT_THROW(RuntimeTranslatorEngine::open(request), std::invalid_argument);
    request.tensor_parallel = false;
    request.device_indices = {1};
    EXPECT_THROW(RuntimeTranslatorEngine::open(request), std::invalid_argument);
    request.device_indices = {0};
    request.config.num_threads_per_replica = 100000;
    EXPECT_THROW(RuntimeTranslatorEngine::open(request), std::invalid_argument);
    // A thread count of 0 is not an error: the engine then takes as many threads as there are
    // usable processors.
    request.config.num_threads_per_replica = 0;
    const auto automatic = RuntimeTranslatorEngine::open(request);
    // The cast to a reference throws std::bad_cast if open returned another kind of engine, which
    // would fail the test too.
    EXPECT_EQ(dynamic_cast<RuntimeTranslatorEngine&>(*automatic).threadCount(), platform::host::usableProcessorCount());
    // A missing folder is reported as a ModelError, unlike the request errors above, which are
    // std::invalid_argument.
    EXPECT_THROW(openTranslator(kit.tiny.folder / "missing"), ModelError);
}

} // namespace
