/*
 * Checks how the roles of a CoreML model's inputs and outputs are worked out from a model
 * description built in memory, with no model loaded. The layer-key tests pass a description from
 * stepModel to discover and compare the names it sorts into caches, counters, transformer output
 * and logit; since those names are arbitrary, it is the shapes that decide the role. The Mimi test
 * does the same for decoder states, which are paired input to output. Failing calls go through
 * describe, so the full error text is compared.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using norvox::PocketTtsLayerKeys;
using norvox::PocketTtsMimiKeys;
using platform::coreml::MLFeatureDescription;
using platform::coreml::MLModelDescription;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

namespace {

// Only the name and the shape are filled in, so whatever discovery decides in these tests rests on
// those two.
MLFeatureDescription feature(const std::string& name, Shape shape) {
    MLFeatureDescription description;
    description.name = name;
    // The constraint has to be created before its shape can be set through it.
    description.multiArrayConstraint.emplace();
    description.multiArrayConstraint->shape = std::move(shape);
    return description;
}

// This is the only five-dimensional shape among the outputs of stepModel, which lets caches be
// told from the {1} counters whatever either is called.
const Shape cacheShape{2, 1, 512, 16, 64};

// A step model's outputs: caches and counters as named, then transformer and logit when asked.
MLModelDescription stepModel(const Strings& caches, const Strings& positions, bool transformer, bool eos) {
    MLModelDescription description;
    for (const auto& name : caches)
        description.outputDescriptions.push_back(feature(name, cacheShape));
    for (const auto& name : positions)
        description.outputDescriptions.push_back(feature(name, {1}));
    if (transformer) description.outputDescriptions.push_back(feature("hidden", {1, 1, 1024}));
    if (eos) description.outputDescriptions.push_back(feature("logit", {1, 1, 1}));
    // This shape fits none of the roles and is in each step model, so the tests also show that
    // discovery passes over it: the counts in the error texts leave it out.
    description.outputDescriptions.push_back(feature("other", {1, 7}));
    return description;
}

// The name at index i is the prefix, then first + step * i, then the suffix, so step 2 from 1
// gives 1, 3, 5 and so on.
Strings numbered(const std::string& prefix, int count, int step = 1, int first = 0, const std::string& suffix = "") {
    Strings names;
    for (int index = 0; index < count; ++index) {
        std::string name = prefix;
        name += std::to_string(first + step * index);
        names.push_back(name += suffix);
    }
    return names;
}

// Returns the message of a thrown std::exception. A call that throws nothing gives "no error",
// which then shows up as a mismatch with the expected text.
std::string describe(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(PocketTtsLayerKeys, CachesSortByLayerNumberAndCountersByTrailingNumber) {
    // The numbers reach 11 on purpose: as a string, new_cache_11_x sorts before new_cache_3_x, so
    // plain string order would fail the comparison below.
    const Strings caches = numbered("new_cache_", 6, 2, 1, "_x"); // new_cache_1_x ... new_cache_11_x
    Strings shuffledCaches = caches;
    // The fixed seed keeps the shuffled order the same from run to run with one standard library.
    std::shuffle(shuffledCaches.begin(), shuffledCaches.end(), std::mt19937(7));
    Strings positions = numbered("pos_", 6);
    std::reverse(positions.begin(), positions.end());
    const auto keys =
        PocketTtsLayerKeys::discover(stepModel(shuffledCaches, positions, true, true), Kind::flowLM, 6, "flowlm_step");
    EXPECT_EQ(keys.cacheKeys, caches);
    EXPECT_EQ(keys.positionKeys, numbered("pos_", 6));
    // Caches found by discover are one tensor per layer, so the separate list of v caches stays
    // unset; aneKeys is what fills it.
    EXPECT_FALSE(keys.vCacheKeys);
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "logit");

    // Names without the prefix have no layer number: string order, after the numbered ones.
    const auto mixed =
        PocketTtsLayerKeys::discover(stepModel({"zeta", "new_cache_3_a", "alpha"}, {"b", "a", "c"}, false, false),
                                     Kind::conditioning, 3, "cond_prefill");
    EXPECT_EQ(mixed.cacheKeys, (Strings{"new_cache_3_a", "alpha", "zeta"}));
    EXPECT_EQ(mixed.positionKeys, (Strings{"a", "b", "c"}));
    EXPECT_FALSE(mixed.transformerOut);
}

TEST(PocketTtsLayerKeys, DiscoveryFailuresCountCachesFirst) {
    const auto sixCaches = numbered("new_cache_", 6, 2, 1, "_x");
    EXPECT_EQ(describe([&] {
                  // This model also lacks the transformer output and the logit, yet the message is
                  // about the caches, because their number is checked first.
                  PocketTtsLayerKeys::discover(stepModel(sixCaches, numbered("p", 6), false, false), Kind::flowLM, 24,
                                               "flowlm_step");
              }),
              "PocketTTS layer-key discovery on flowlm_step: expected 24 cache outputs, found 6");
    EXPECT_EQ(describe([&] {
                  // Six caches meet the expected six, so the check gets as far as comparing them
                  // with the five counters.
                  PocketTtsLayerKeys::discover(stepModel(sixCaches, numbered("p", 5), true, true), Kind::conditioning,
                                               6, "cond_prefill");
              }),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs");
    const auto noEos = stepModel(sixCaches, numbered("p", 6), true, false);
    EXPECT_EQ(describe([&] { PocketTtsLayerKeys::discover(noEos, Kind::flowLM, 6, "flowlm_step"); }),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    // The description that flowLM refused is accepted for conditioning, and its transformer output
    // is left unset although the model has one.
    const auto conditioning = PocketTtsLayerKeys::discover(noEos, Kind::conditioning, 6, "cond_prefill");
    EXPECT_FALSE(conditioning.transformerOut);
    EXPECT_FALSE(conditioning.eosLogit);
}

TEST(PocketTtsLayerKeys, NeuralEngineKeysAndNameNumbers) {
    // No description is passed here: the names are built from the layer count alone, numbered from
    // 0 without the halving used for discovered caches.
    const auto keys = PocketTtsLayerKeys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(keys.cacheKeys, (Strings{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (Strings{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (Strings{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
    // With zero layers the v cache list is present but empty, which is why it can be dereferenced
    // here.
    const auto none = PocketTtsLayerKeys::aneKeys(0, Kind::conditioning);
    EXPECT_TRUE(none.cacheKeys.empty() && none.vCacheKeys->empty() && none.positionKeys.empty());
    EXPECT_FALSE(none.transformerOut);

    struct Case {
        const char* name;
        std::optional<std::int64_t> layer;
        std::optional<std::int64_t> trailing;
    };
    // A layer is the number between new_cache_ and the next underscore, halved without remainder:
    // 47 gives 23, and +3 gives 1. Without that underscore, as in new_cache_5, there is no layer,
    // only a trailing number. Digits outside ASCII do not count, and twenty nines exceed 64 bits,
    // so the result is empty rather than wrapped.
    const std::vector<Case> table{
        {"new_cache_1_x", 0, std::nullopt},
        {"new_cache_2_x", 0, std::nullopt},
        {"new_cache_47_", 23, std::nullopt},
        {"new_cache_5", std::nullopt, 5},
        {"new_cache__x", std::nullopt, std::nullopt},
        {"new_cache_+3_y", 1, std::nullopt},
        {"position_12", std::nullopt, 12},
        {"pos", std::nullopt, std::nullopt},
        {"var_\u0663", std::nullopt, std::nullopt},
        {"x99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const auto& row : table) {
        // Both functions see every name, so a row also checks that the other one finds nothing
        // where it should not.
        EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(row.name), row.layer) << row.name;
        EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(row.name), row.trailing) << row.name;
    }
}

TEST(PocketTtsMimiKeys, StatesPairWithSameNameOrNextOutputOfTheirShape) {
    MLModelDescription description;
    description.inputDescriptions = {feature("latent", {1, 32}), feature("res0_conv0_prev", {1, 512, 6}),
                                     feature("conv0_prev", {1, 512, 6}), feature("attn0_offset", {1}),
                                     feature("extra_state", {3})};
    description.outputDescriptions = {feature("var_120", {1, 512, 6}), feature("audio", {1, 1, 1920}),
                                      feature("attn0_offset", {1}), feature("var_17", {1, 512, 6})};
    // attn0_offset has an output of its own name. The other two states share a shape, and var_17
    // is handed out before var_120 by number, although var_120 is both listed first and first in
    // string order.
    const auto keys = PocketTtsMimiKeys::discover(description);
    EXPECT_EQ(keys.audioOutput, "audio");
    // conv0_prev comes before res0_conv0_prev in the state order, so it gets var_17.
    EXPECT_EQ(keys.stateMapping,
              (std::vector<PocketTtsMimiKeys::StatePair>{
                  {"attn0_offset", "attn0_offset"}, {"conv0_prev", "var_17"}, {"res0_conv0_prev", "var_120"}}));
    // extra_state keeps its shape here although no output has shape {3}; it is simply absent from
    // the mapping and raises no error.
    EXPECT_EQ(keys.stateShapes.size(), 4U);
    EXPECT_EQ(keys.stateShapes.at("extra_state"), (Shape{3}));

    auto unmatched = description;
    // This drops var_17, so conv0_prev takes var_120 and nothing of that shape is left for
    // res0_conv0_prev, the state the error names.
    unmatched.outputDescriptions.pop_back();
    EXPECT_EQ(describe([&] { PocketTtsMimiKeys::discover(unmatched); }),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'res0_conv0_prev'");
    auto silent = description;
    // Index 1 is the audio output; all states can still be paired, so only the audio check can
    // fail.
    silent.outputDescriptions.erase(silent.outputDescriptions.begin() + 1);
    EXPECT_EQ(describe([&] { PocketTtsMimiKeys::discover(silent); }),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}
