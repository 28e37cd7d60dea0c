#pragma once

#include "Norvox/Hub/LocalVqeChunk.hpp"
#include "Norvox/Hub/LocalVqeVariant.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Fake model kinds and bundle writers for the voice activity and enhancement engines. Each kind
// reads its inputs through their strides and fills every declared output in its declared shape
// and data type, so a bundle that declares shorter or differently typed outputs breaks the
// engine's contract the way a real bundle could:
//   "vad.fake.silero"        audio_input [1, 4160], hidden_state, cell_state [1, 128] -> the
//                            probability output: the RMS of the 4096 new samples (limited to 1),
//                            so a chunk of constant value p scores p; the hidden output: the
//                            hidden input with element 0 counting calls; the cell output: at
//                            0 ... 63 the context seen, at 64 and 65 the first and the last new
//                            sample, at 66 how many new samples equal the first, the rest the cell
//                            input. Parameters "probability", "hidden", "cell": output names.
//   "vqe.fake.delayLine"     mic, ref, in_delay [1, 256] (+ further in_* states) -> enhanced
//                            (mic − ref delayed by 256 samples through the delay state), out_delay,
//                            out_* (the input with element 0 counting calls). An output declared
//                            as a number gets a number. Parameter "failAtOrAbove": a block whose
//                            mic samples reach it fails.
//   "fsmn.fake.preprocessor" waveform [1, n] -> features [1, n / hop, width], columns 0 and
//                            width − 1 holding each hop's mean. Parameters "hop", "width".
//   "fsmn.fake.scorer"       feats [1, B, 400] (B in 512, 1024, 2048, 3072) -> scores
//                            [1, rows, 2], column 0 = feats column 0 / 32768 (the silence
//                            probability the audio scripts), column 1 its complement; rows = B,
//                            or "rowLimit" when smaller. Fails when a row's two ends differ (a
//                            misread copy).
namespace testsupport::vad {

// Registers the kinds in the shared registry (once per process); the writers below call it.
void registerVadFakeKinds();

// The delay line's prediction, for tests that wrap it in a kind of their own (to block or count).
platform::coreml::MLFunctionKind::Predict delayLinePredict(const platform::coreml::MLKindContext& context);

// What a fake Silero bundle declares.
struct SileroSpec {
    std::string probabilityOutput = "vad_output";
    std::string hiddenOutput = "new_hidden_state";
    std::string cellOutput = "new_cell_state";
    std::string probabilityDataType = "float32";
    std::int64_t hiddenOutputLength = 128; // values of the hidden output
    std::int64_t cellOutputLength = 128;   // values of the cell output
};
FakeModel sileroModel(const SileroSpec& spec = {});
// Writes folder/"silero-vad-unified-256ms-v6.2.1.mlmodelc"; gives its path.
std::filesystem::path writeSileroModel(const std::filesystem::path& folder, const SileroSpec& spec = {});
// 4096 samples of value p per probability: what the fake scores p.
std::vector<float> chunksScoring(const std::vector<float>& probabilities);

// What a fake LocalVQE bundle declares.
struct LocalVqeSpec {
    int samplesPerCall = 4096;
    std::vector<std::int64_t> micShape;   // empty: [1, samplesPerCall]
    std::vector<std::int64_t> refShape;   // empty: the mic shape
    bool micAndRef = true;                // false: inputs named "microphone" and "reference"
    bool delayState = true;               // false: no in_/out_ pair at all
    bool delayOutput = true;              // false: in_delay without out_delay
    bool delayOutputIsArray = true;       // false: out_delay declared as a number
    bool enhancedIsArray = true;          // false: enhanced declared as a number
    std::vector<std::string> extraStates; // further [1, 4] counter states
    std::optional<float> failAtOrAbove;
    std::string kind = "vqe.fake.delayLine";
};
FakeModel localVqeModel(const LocalVqeSpec& spec = {});
// Writes folder/<the model file of the variant and chunk>; gives its path.
std::filesystem::path writeLocalVqeModel(const std::filesystem::path& folder, norvox::LocalVqeVariant variant,
                                         norvox::LocalVqeChunk chunk, LocalVqeSpec spec = {});

// What a fake FSMN pair declares.
struct FsmnSpec {
    std::int64_t hop = 160;               // samples per feature frame
    std::int64_t featureWidth = 400;      // feature values per frame
    std::optional<std::int64_t> rowLimit; // fewer score rows than the padded input
    bool asPackages = false;              // ".mlpackage" folders instead of compiled bundles
};
// Writes the preprocessor and the scorer into `folder`; gives `folder`.
std::filesystem::path writeFsmnModels(const std::filesystem::path& folder, const FsmnSpec& spec = {});
// 160 samples of value p per silence probability: what the fake scores p.
std::vector<float> framesScoring(const std::vector<float>& silenceProbabilities);

} // namespace testsupport::vad
