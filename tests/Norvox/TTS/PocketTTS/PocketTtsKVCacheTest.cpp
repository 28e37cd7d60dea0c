/*
 * Follows a KV cache from creation, empty or from a voice snapshot, through prefill and step calls
 * to the point where it would pass 512 positions. A state holds one position counter per layer and
 * its arrays in one of two layouts: joined, with keys and values in one array, or split, with the
 * values in vCaches. The fake models record their inputs in kinds_, so a test can count calls and
 * check what was fed, while the caches read back show where rows landed. Several tests check that
 * bad input is refused before a model is called.
 */
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "tests/Norvox/TTS/PocketTTS/PocketTtsFailureText.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTtsLayerKeys;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using pockettest::failureText;
using testsupport::pocket::CacheModelSpec;

namespace {

const std::string capacityText = "Processing failed: PocketTTS KV cache capacity exceeded: ";

// A row of 1024 values all equal to `value`.
std::vector<float> row(float value) { return std::vector<float>(1024, value); }

// Key of head 0, element 0 at `position` of a layer cache (joined or split).
float keyAt(const MLMultiArray& cache, std::int64_t position) {
    // The position axis is third from the end in both layouts, [2, 1, 512, 16, 64] and [1, 512,
    // 16, 64]. With packed data its stride is 16 x 64 = 1024, so position 299 starts at offset
    // 306176. In the joined layout that is still in the first half, which holds the keys.
    const auto stride = cache.strides()[cache.shape().size() - 3];
    return static_cast<float>(cache.valueAtOffset(position * stride));
}

class PocketTtsKVCache : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> load(const std::string& name, const CacheModelSpec& spec) {
        return MLModel::load(testsupport::pocket::writeCacheModel(home_.path(), name, spec));
    }
    // Names the outputs of the joined fake models: layer 0 uses new_cache_1_out and new_pos_0,
    // layer 1 uses new_cache_3_out and new_pos_1. The transformer and logit names are set for the
    // flowLM kind alone.
    static PocketTtsLayerKeys joinedKeys(int layers, PocketTtsLayerKeys::ModelKind kind) {
        PocketTtsLayerKeys keys;
        for (int layer = 0; layer < layers; ++layer) {
            keys.cacheKeys.push_back("new_cache_" + std::to_string(2 * layer + 1) + "_out");
            keys.positionKeys.push_back("new_pos_" + std::to_string(layer));
        }
        if (kind == PocketTtsLayerKeys::ModelKind::flowLM) {
            keys.transformerOut = "transformer_out";
            keys.eosLogit = "is_eos";
        }
        return keys;
    }

    testsupport::TempHome home_;
    testsupport::pocket::PocketTtsFakeKinds kinds_;
    platform::CancellationToken token_;
};

} // namespace

TEST(PocketTtsKVCacheState, CapacityAllowsFillingToExactly512) {
    // The limit is on the sum: 511 + 1 and 512 + 0 reach 512 and pass, 512 + 1 does not.
    EXPECT_NO_THROW(synth::validateKVCacheCapacity(511, 1));
    EXPECT_NO_THROW(synth::validateKVCacheCapacity(512, 0));
    EXPECT_EQ(failureText([] { synth::validateKVCacheCapacity(512, 1); }),
              capacityText + "position 512, requested 1 additional position(s), capacity 512");
    // Negative numbers are refused in either argument, even though their sums here stay below the
    // capacity.
    for (const auto& [position, more] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 513}, {-1, 0}, {0, -1}}) {
        EXPECT_THROW(synth::validateKVCacheCapacity(position, more), norvox::PocketTTSError) << position << " " << more;
    }
}

TEST(PocketTtsKVCacheState, SnapshotFillsTheFirstPositionsOfBothHalves) {
    constexpr std::int64_t length = 200;
    norvox::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = length;
    for (int layer = 0; layer < 6; ++layer) {
        // Each position takes 2 halves x 16 x 64 = 2048 floats. The first half is filled with 1
        // and the second with 2, so a half copied to the wrong place shows.
        std::vector<float> cache(length * 2048);
        for (std::size_t index = 0; index < cache.size(); ++index)
            cache[index] = index < cache.size() / 2 ? 1.0F : 2.0F;
        // The offsets, 190 and 191 by turns, differ from the 200 cached positions, which shows
        // that the counters come from the offset and not from cacheSeqLen.
        snapshot.layers.push_back({std::move(cache), 190 + layer % 2});
    }
    const auto state = synth::kvCacheStateFromSnapshot(snapshot, 6, false);
    ASSERT_EQ(state.caches.size(), 6U);
    EXPECT_FALSE(state.vCaches);
    const auto& cache = *state.caches[5];
    EXPECT_EQ(cache.shape(), (MLMultiArray::Shape{2, 1, 512, 16, 64}));
    // The snapshot has 200 positions and the model 512, so the halves cannot be copied as one
    // block: the second has to start at {1, 0, 0, 0, 0}, and positions from 200 on stay zero in
    // both.
    EXPECT_EQ(cache.value({0, 0, 199, 15, 63}), 1.0);
    EXPECT_EQ(cache.value({0, 0, 200, 0, 0}), 0.0);
    EXPECT_EQ(cache.value({1, 0, 0, 0, 0}), 2.0);
    EXPECT_EQ(cache.value({1, 0, 199, 15, 63}), 2.0);
    EXPECT_EQ(cache.value({1, 0, 200, 0, 0}), 0.0);
    EXPECT_EQ(state.positions[0]->value(0), 190.0);
    EXPECT_EQ(state.positions[1]->value(0), 191.0);

    const auto split = synth::kvCacheStateFromSnapshot(snapshot, 6, true);
    EXPECT_EQ(split.vCaches->at(0)->value({0, 199, 0, 0}), 2.0);
    EXPECT_EQ(split.caches.at(0)->value({0, 199, 0, 0}), 1.0);

    EXPECT_EQ(failureText([&] { synth::kvCacheStateFromSnapshot(snapshot, 24, false); }),
              "Processing failed: voice snapshot layer count 6 != model layer count 24");
    snapshot.layers[3].cache.pop_back();
    EXPECT_EQ(failureText([&] { synth::kvCacheStateFromSnapshot(snapshot, 6, false); }),
              "Processing failed: voice snapshot layer 3 has 409599 floats, expected 409600");
    // Layer 3 is still one float short, yet the length is what gets reported, so the capacity
    // check comes before the layer sizes.
    snapshot.cacheSeqLen = 513;
    EXPECT_EQ(failureText([&] { synth::kvCacheStateFromSnapshot(snapshot, 6, false); }),
              "Processing failed: voice snapshot seqLen 513 exceeds model capacity 512");
}

TEST(PocketTtsKVCacheState, PositionsMustAgreeAndLieInTheCache) {
    EXPECT_EQ(failureText([] { synth::kvCachePosition({}); }),
              "Processing failed: PocketTTS KV cache state has no position counters");
    auto state = synth::emptyKVCacheState(2, true);
    EXPECT_EQ(synth::kvCachePosition(state), 0);
    EXPECT_EQ(state.vCaches->size(), 2U);
    // Counters are floating-point and lose their fraction before they are compared, so 7.9 and 7.2
    // both count as 7.
    state.positions[0]->setValue(0, 7.9);
    state.positions[1]->setValue(0, 7.2);
    EXPECT_EQ(synth::kvCachePosition(state), 7);
    const std::string inconsistent = "Processing failed: PocketTTS KV cache layer positions are inconsistent";
    // The other counter still reads as 7, so 8 disagrees with it, while NaN, 513 and -1 are no
    // cache positions at all. One message covers these and the empty counter array below.
    for (const double bad : {8.0, std::nan(""), 513.0, -1.0}) {
        state.positions[1]->setValue(0, bad);
        EXPECT_EQ(failureText([&] { synth::kvCachePosition(state); }), inconsistent) << bad;
    }
    state.positions[1] =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{0}, platform::coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(failureText([&] { synth::kvCachePosition(state); }), inconsistent);
}

TEST(PocketTtsKVCacheState, CloneIsIndependentOfTheOriginal) {
    auto original = synth::emptyKVCacheState(1, true);
    const auto clone = synth::cloneKVCacheState(original);
    // Writes to the original after cloning must not reach the clone, so the arrays have to be
    // copied, not shared by pointer.
    original.caches[0]->setValue(5, 1.0);
    original.vCaches->at(0)->setValue(5, 1.0);
    original.positions[0]->setValue(0, 9.0);
    EXPECT_EQ(clone.caches[0]->value(5), 0.0);
    EXPECT_EQ(clone.vCaches->at(0)->value(5), 0.0);
    EXPECT_EQ(clone.positions[0]->value(0), 0.0);
}

TEST_F(PocketTtsKVCache, WindowedPrefillCutsRowsIntoWindowsOf256) {
    const auto model = load("cond_prefill", {.label = "cond_prefill", .layers = 1, .windowed = true});
    const auto keys = joinedKeys(1, PocketTtsLayerKeys::ModelKind::conditioning);
    std::vector<float> flat;
    // Row n holds the value n + 1, so a value read back tells which row it came from, and 0 is
    // left to mean padding.
    for (int index = 0; index < 300; ++index)
        flat.insert(flat.end(), 1024, static_cast<float>(index + 1));
    auto state = synth::emptyKVCacheState(1, false);
    synth::runCondPrefill(flat, 300, state, *model, keys, token_);

    const auto calls = kinds_.callsOf("cond_prefill");
    ASSERT_EQ(calls.size(), 2U);
    // The 300 rows split into 256 + 44, and valid_len tells the model how many rows of the window
    // count. The rest of the second window is zeros.
    EXPECT_EQ(calls[0].values.at("valid_len"), std::vector<float>{256});
    EXPECT_EQ(calls[1].values.at("valid_len"), std::vector<float>{44});
    const auto& window = calls[1].values.at("conditioning");
    EXPECT_EQ(window[std::size_t{43} * 1024], 300.0F);
    EXPECT_TRUE(std::all_of(window.begin() + std::ptrdiff_t{44} * 1024, window.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(synth::kvCachePosition(state), 300);
    EXPECT_EQ(keyAt(*state.caches[0], 299), 300.0F);

    // A state without counters makes kvCachePosition fail, so success here shows that zero rows
    // return before the position is read.
    synth::KVCacheState noCounters;
    EXPECT_NO_THROW(synth::runCondPrefill({}, 0, noCounters, *model, keys, token_));
    EXPECT_EQ(kinds_.callsOf("cond_prefill").size(), 2U);
    // Beyond the capacity nothing is fed at all.
    EXPECT_THROW(synth::runCondPrefill(flat, 213, state, *model, keys, token_), norvox::PocketTTSError);
    // 300 positions are in use, so 213 more would make 513.
    EXPECT_EQ(kinds_.callsOf("cond_prefill").size(), 2U);
}

TEST_F(PocketTtsKVCache, PromptVoiceFeedsBosBeforeVoiceThenFramesThenText) {
    const auto model = load("cond_step", {.layers = 1});
    const auto keys = joinedKeys(1, PocketTtsLayerKeys::ModelKind::conditioning);
    norvox::PocketTtsVoiceData voice;
    voice.promptLength = 125;
    for (int frame = 0; frame < 125; ++frame)
        voice.audioPrompt.insert(voice.audioPrompt.end(), 1024, static_cast<float>(frame + 1));
    // The BOS row holds -7, the frames 1 to 125 and the text rows 1000 and 1001, so the first
    // value of a call tells which row it fed. Together they make 1 + 125 + 2 = 128 calls.
    const auto bos = row(-7);
    const std::vector<std::vector<float>> text{row(1000), row(1001)};
    synth::PrefillRequest request{voice, text, &bos, *model, keys};
    request.useFastPrefill = true; // without a prefill model the per-token path is taken
    const auto state = synth::prefillKVCache(request, token_);

    const auto calls = kinds_.callsOf("cond_step");
    ASSERT_EQ(calls.size(), 128U);
    EXPECT_EQ(calls[0].values.at("conditioning")[0], -7.0F);
    EXPECT_EQ(calls[1].values.at("conditioning")[0], 1.0F);
    EXPECT_EQ(calls[125].values.at("conditioning")[0], 125.0F);
    EXPECT_EQ(calls[126].values.at("conditioning")[0], 1000.0F);
    EXPECT_EQ(synth::kvCachePosition(state), 128);
    EXPECT_EQ(keyAt(*state.caches[0], 127), 1001.0F);

    // A windowed model given with its keys takes the voice rows in one call, then the text rows.
    const auto prefill = load("cond_prefill", {.label = "cond_prefill", .layers = 1, .windowed = true});
    // The fast path needs the model and its keys as well as the flag, which alone changed nothing
    // above. The model goes in as a raw pointer, so prefill has to outlive the request.
    request.prefillModel = prefill.get();
    request.prefillLayerKeys = &keys;
    EXPECT_EQ(synth::kvCachePosition(synth::prefillKVCache(request, token_)), 128);
    const auto windows = kinds_.callsOf("cond_prefill");
    // The BOS and voice rows share the first window, 1 + 125 = 126, and the text starts a new one,
    // though all 128 rows would fit in 256.
    ASSERT_EQ(windows.size(), 2U);
    EXPECT_EQ(windows[0].values.at("valid_len"), std::vector<float>{126});
    EXPECT_EQ(windows[1].values.at("valid_len"), std::vector<float>{2});
    EXPECT_EQ(windows[1].values.at("conditioning")[1024], 1001.0F);
}

TEST_F(PocketTtsKVCache, PrefillChecksEverySizeBeforeTheFirstCall) {
    const auto model = load("cond_step", {.layers = 1});
    const auto keys = joinedKeys(1, PocketTtsLayerKeys::ModelKind::conditioning);
    norvox::PocketTtsVoiceData voice{std::vector<float>(std::size_t{1024} * 3), 4, std::nullopt};
    const auto bos = row(0);
    const std::vector<std::vector<float>> text{row(1)};
    EXPECT_EQ(failureText([&] {
                  synth::prefillKVCache({voice, text, &bos, *model, keys}, token_);
              }),
              "Processing failed: PocketTTS voice prompt has 3072 floats, expected 4096");
    voice.promptLength = 3;
    // A voice prompt makes the BOS-before-voice row mandatory; null is accepted further down,
    // where there is no prompt.
    EXPECT_EQ(failureText([&] {
                  synth::prefillKVCache({voice, text, nullptr, *model, keys}, token_);
              }),
              "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
              "the language pack to get constants_bin/bos_before_voice.bin (added in the Norvox #592 fix).");
    const std::vector<float> shortBos(1023);
    EXPECT_EQ(failureText([&] {
                  synth::prefillKVCache({voice, text, &shortBos, *model, keys}, token_);
              }),
              "Processing failed: bos_before_voice has 1023 floats, expected 1024");
    // Row 0 is right and row 1 is short, so the index in the error counts from 0.
    const std::vector<std::vector<float>> shortRow{row(1), std::vector<float>(1023)};
    EXPECT_EQ(failureText([&] {
                  synth::prefillKVCache({voice, shortRow, &bos, *model, keys}, token_);
              }),
              "Processing failed: PocketTTS text embedding row 1 has 1023 floats, expected 1024");
    // Four refusals and no recorded call: the sizes are checked up front, so a bad text row is
    // found before the voice rows are fed.
    EXPECT_TRUE(kinds_.callsOf("cond_step").empty());

    // No snapshot and no prompt: only the text is fed, and no BOS-before-voice row is needed.
    const norvox::PocketTtsVoiceData none;
    EXPECT_EQ(synth::kvCachePosition(synth::prefillKVCache({none, text, nullptr, *model, keys}, token_)), 1);
}

TEST_F(PocketTtsKVCache, StepsAdvanceOnePositionAndGiveTheScriptedLogit) {
    // The script lists the logits the fake gives call by call, so the first step must return -9
    // and the second 3.
    const auto joined = load("flowlm_step", {.label = "flowlm_step", .layers = 2, .step = true, .eosScript = {-9, 3}});
    const auto keys = joinedKeys(2, PocketTtsLayerKeys::ModelKind::flowLM);
    auto state = synth::emptyKVCacheState(2, false);
    const auto sequence = synth::createNaNSequence();
    const auto bos = synth::createBosEmbedding(std::vector<float>(32, 0.5F));
    auto first = synth::runFlowLMStep(sequence, bos, state, *joined, keys, token_);
    EXPECT_EQ(first.eosLogit, -9.0F);
    EXPECT_EQ(first.transformerOut->shape(), (MLMultiArray::Shape{1, 1, 1024}));
    EXPECT_EQ(synth::runFlowLMStep(sequence, bos, state, *joined, keys, token_).eosLogit, 3.0F);
    EXPECT_EQ(synth::kvCachePosition(state), 2);
    EXPECT_TRUE(kinds_.callsOf("flowlm_step")[0].inputNames.contains("bos_emb"));

    const auto split = load("flowlm_ane", {.label = "flowlm_ane", .layers = 2, .split = true, .step = true});
    const auto aneKeys = PocketTtsLayerKeys::aneKeys(2, PocketTtsLayerKeys::ModelKind::flowLM);
    auto splitState = synth::emptyKVCacheState(2, true);
    // The split model has no bos_emb input, so the BOS values go in as the sequence itself, where
    // the joined model got a NaN sequence and the embedding beside it.
    const auto bosSequence = synth::createSequenceFromLatent(std::vector<float>(32, 0.5F));
    synth::runFlowLMStep(bosSequence, bos, splitState, *split, aneKeys, token_);
    EXPECT_FALSE(kinds_.callsOf("flowlm_ane")[0].inputNames.contains("bos_emb"));
    EXPECT_TRUE(kinds_.callsOf("flowlm_ane")[0].inputNames.contains("v_cache1"));

    for (auto& position : state.positions)
        position->setValue(0, 512);
    EXPECT_EQ(failureText([&] { synth::runFlowLMStep(sequence, bos, state, *joined, keys, token_); }),
              capacityText + "position 512, requested 1 additional position(s), capacity 512");
    // Still the two calls from the start of the test: the capacity check runs ahead of the
    // prediction.
    EXPECT_EQ(kinds_.callsOf("flowlm_step").size(), 2U);

    // A model without the logit output leaves the state where it was.
    const auto noEos = load("flowlm_noeos", {.label = "flowlm_noeos", .layers = 2, .step = true, .withEos = false});
    auto kept = synth::emptyKVCacheState(2, false);
    // Holds the cache pointer for comparison: a failed step must leave the same array in place, so
    // new outputs may be stored only once the logit has been found.
    const auto before = kept.caches[0];
    EXPECT_EQ(failureText([&] { synth::runFlowLMStep(sequence, bos, kept, *noEos, keys, token_); }),
              "Processing failed: Missing flowlm_step EOS logit");
    EXPECT_EQ(kept.caches[0], before);
    EXPECT_EQ(synth::kvCachePosition(kept), 0);
}
