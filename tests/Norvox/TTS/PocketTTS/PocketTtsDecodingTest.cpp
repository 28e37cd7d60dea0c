/*
 * Runs the flow decoder and Mimi decoder steps against fake models written to a temporary home,
 * whose recorded inputs can be looked up through kinds_. The fixture's helpers build a Mimi model,
 * discover its state keys and write initial state files; a test then loads the state and passes it
 * through the decoder. The last test stands apart and covers the helpers that turn
 * multi-dimensional arrays into flat ones.
 */
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "platform/core/PosixFileSystem.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace synth = norvox::PocketTtsSynthesizer;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

namespace {

class PocketTtsDecoding : public ::testing::Test {
protected:
    // The audio type is part of the file name, so the float32 and float16 models can sit in the
    // same directory.
    std::shared_ptr<MLModel> mimi(const std::string& audioType) {
        return MLModel::load(testsupport::pocket::writeMimiDecoder(
            home_.path(), "mimi_" + audioType, {{"conv0_prev", {1, 512, 6}}, {"attn0_offset", {1}}}, audioType));
    }
    norvox::PocketTtsMimiKeys mimiKeys(const MLModel& model) const {
        return norvox::PocketTtsMimiKeys::discover(model.modelDescription());
    }
    // Takes a float count instead of a shape, so a test can write a file of the wrong length. The
    // copy relies on 4-byte floats and uses the machine's own byte order.
    void writeInitState(const std::string& name, std::size_t floats, float value) const {
        std::string bytes(floats * 4, '\0');
        for (std::size_t index = 0; index < floats; ++index)
            std::memcpy(bytes.data() + 4 * index, &value, 4);
        testsupport::fakes::writeText(home_.path() / "pack/constants_bin/mimi_init_state" / (name + ".bin"), bytes);
    }

    testsupport::TempHome home_;
    testsupport::pocket::PocketTtsFakeKinds kinds_;
    platform::files::PosixFileSystem files_;
    platform::CancellationToken token_;
};

} // namespace

TEST_F(PocketTtsDecoding, FlowDecoderTakesSeededNoiseAndAnyOutputName) {
    const auto decoder = MLModel::load(testsupport::pocket::writeFlowDecoder(home_.path(), "flow", "var_9"));
    const auto transformer = synth::float32Array({1, 1, 1024}, std::vector<float>(1024, 2.0F));
    norvox::SeededRNG rng(5);
    // A second generator with the same seed replays the noise that flowDecode draws.
    norvox::SeededRNG reference(5);
    const auto latent = synth::flowDecode(*transformer, 0.7F, *decoder, rng, token_);
    const auto noise = synth::flowNoise(0.7F, reference);
    ASSERT_EQ(latent.size(), 32U);
    for (std::size_t index = 0; index < 32; ++index)
        EXPECT_FLOAT_EQ(latent[index], noise[index] + 2.0F);
    // Equal next values show that decoding left the generator where flowNoise alone would leave
    // it, so later noise does not shift.
    EXPECT_EQ(rng.next(), reference.next());
    EXPECT_EQ(kinds_.callsOf("flow_decoder")[0].values.at("transformer_out").size(), 1024U);

    // These 1000 values cannot fill the 1024 the decoder input needs, and the call fails instead
    // of padding them.
    const auto tooShort = synth::float32Array({1, 1000}, std::vector<float>(1000));
    EXPECT_THROW(synth::flowDecode(*tooShort, 0.7F, *decoder, rng, token_), norvox::PocketTTSError);
}

TEST_F(PocketTtsDecoding, MimiAudioIsTheSameInHalfPrecisionAndStatesAdvance) {
    std::vector<std::vector<float>> audio;
    for (const auto* type : {"float32", "float16"}) {
        const auto model = mimi(type);
        const auto keys = mimiKeys(*model);
        auto state = synth::loadMimiInitialState(files_, home_.path() / "pack", keys);
        std::vector<float> latent(32, 0.5F);
        audio.push_back(synth::runMimiDecoder(latent, state, *model, keys, token_));
        // No state files were written, so both tensors started at 0; the call has moved the
        // caller's own state on to 1.
        EXPECT_EQ(state.tensors.at("attn0_offset")->value(0), 1.0);
        EXPECT_EQ(state.tensors.at("conv0_prev")->value(0), 1.0);
    }
    ASSERT_EQ(audio[0].size(), 1920U);
    EXPECT_EQ(audio[0][0], 0.5F);
    EXPECT_EQ(audio[0][1919], 0.5F + 1919.0F / 1920.0F);
    // Half precision steps by 2^-10 between 1 and 2, so rounding is off by at most about 0.0005
    // there, inside the tolerance of 0.001.
    for (std::size_t index = 0; index < 1920; ++index)
        EXPECT_NEAR(audio[1][index], audio[0][index], 1e-3F);
}

TEST_F(PocketTtsDecoding, MissingStateFailsBeforeThePrediction) {
    const auto model = mimi("float32");
    const auto keys = mimiKeys(*model);
    auto state = synth::loadMimiInitialState(files_, home_.path() / "pack", keys);
    state.tensors.erase("conv0_prev");
    const auto offset = state.tensors.at("attn0_offset");
    try {
        synth::runMimiDecoder(std::vector<float>(32), state, *model, keys, token_);
        ADD_FAILURE() << "decoded without a state";
    } catch (const norvox::PocketTTSError& error) {
        EXPECT_EQ(error.localizedDescription(), "Processing failed: Mimi state missing tensor 'conv0_prev'");
    }
    EXPECT_TRUE(kinds_.callsOf("mimi").empty());
    // Still the same tensor pointer as before the call, so the failure did not leave the state
    // half advanced.
    EXPECT_EQ(state.tensors.at("attn0_offset"), offset);
    EXPECT_THROW(synth::runMimiDecoder(std::vector<float>(31), state, *model, keys, token_), norvox::PocketTTSError);
}

TEST_F(PocketTtsDecoding, InitialStateFilesOfTheExactSizeOnly) {
    const auto model = mimi("float32");
    const auto keys = mimiKeys(*model);
    auto zero = synth::loadMimiInitialState(files_, home_.path() / "pack", keys);
    EXPECT_EQ(zero.tensors.size(), 2U);
    EXPECT_EQ(zero.tensors.at("conv0_prev")->value(100), 0.0);

    // One float too few: the file is passed over without an error and the tensor stays zero, while
    // the attn0_offset file of the right size beside it is still used.
    writeInitState("conv0_prev", std::size_t{512} * 6 - 1, 3.0F);
    writeInitState("attn0_offset", 1, 4.0F);
    auto state = synth::loadMimiInitialState(files_, home_.path() / "pack", keys);
    EXPECT_EQ(state.tensors.at("conv0_prev")->value(100), 0.0);
    EXPECT_EQ(state.tensors.at("attn0_offset")->value(0), 4.0);
    writeInitState("conv0_prev", std::size_t{512} * 6, 3.0F);
    state = synth::loadMimiInitialState(files_, home_.path() / "pack", keys);
    // Index 3071 is the last of the 512 x 6 values, so the file was read through to its end.
    EXPECT_EQ(state.tensors.at("conv0_prev")->value(3071), 3.0);
}

TEST(PocketTtsArrays, ReadFloatsFollowsStridesAndRefusesShortArrays) {
    // A [2, 3] float32 view with rows 4 apart; the padding must not be read.
    std::vector<float> storage{1, 2, 3, -1, 4, 5, 6, -1};
    // Row 1 starts at storage index 4, so reading six values straight from memory would pick up
    // the -1 at index 3.
    const MLMultiArray padded(storage.data(), {2, 3}, DataType::float32, {4, 1});
    EXPECT_EQ(synth::readFloatArray(padded, 6, "padded"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    MLMultiArray half({4}, DataType::float16);
    half.setValue(3, 0.25);
    EXPECT_EQ(synth::readFloatArray(half, 4, "half"), (std::vector<float>{0, 0, 0, 0.25F}));
    EXPECT_TRUE(synth::readFloatArray(half, 0, "half").empty());
    try {
        synth::readFloatArray(half, 5, "Mimi audio output audio");
        ADD_FAILURE() << "read past the end";
    } catch (const norvox::PocketTTSError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "Processing failed: PocketTTS Mimi audio output audio has 4 elements, expected 5");
    }
    // Takes the first four elements in logical order, 1, 2, 3, 4, across the row boundary; a raw
    // copy would end in -1.
    const auto flat = synth::reshapeToFlat(padded, 4, "padded");
    EXPECT_EQ(flat->shape(), (Shape{1, 4}));
    EXPECT_EQ(flat->value(3), 4.0);
}
