#pragma once

#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/FakeModels.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Fake model kinds and bundle writers for the chunked diarizer and the CAM++ embedder. The kinds
// read their inputs through their strides and fill every declared output in its declared shape
// and data type, so a bundle that declares other outputs breaks the engines' contracts the way a
// real bundle could. "Tones" are the speakers of SpeakerTones.hpp; frame f covers samples
// [270 f, 270 f + 991) of the window.
//   "diar.fake.powerset"   audio [1, 1, N] -> the output named by "output": per frame one score of
//                          1 at the powerset class of the slots whose tones are present (speaker k
//                          in slot k mod 3; of three or more the two strongest), 0 elsewhere;
//                          frames and classes as declared.
//   "diar.fake.wespeaker"  waveform [3, 160000], mask [3, F] -> embedding: over the frames of row 0,
//                          the mask-weighted amplitude of each present tone, tone k filling
//                          values 64k ... 64k + 63; an output row shorter than 256 is filled as far
//                          as it goes.
//   "diar.fake.echo"       waveform, mask -> embedding [1, 256]: values 0 ... 127 the mask's row 0,
//                          values 128 + k waveform row 0 at sample 1250 k, so tests see what the
//                          model was given.
//   "diar.fake.campNetwork" feats [1, N] -> embedding [1, 192]: the first 191 feature values (zero
//                          past N), then the parameter "bias".
// The CAM++ front end is the generic identity kind ("waveform" copied to "features").
namespace testsupport::diarization {

void registerDiarizationFakeKinds();

// What a fake segmentation bundle declares.
struct SegmentationSpec {
    std::string output = "segments"; // the name of the scores output
    std::string dataType = "float32";
    std::int64_t frames = 589;
    std::int64_t classes = 7;
    std::string kind = "diar.fake.powerset";
};
FakeModel segmentationModel(const SegmentationSpec& spec = {});
// Writes folder/"pyannote_segmentation.mlmodelc"; gives its path.
std::filesystem::path writeSegmentationModel(const std::filesystem::path& folder, const SegmentationSpec& spec = {});

// What a fake embedding bundle declares.
struct EmbeddingSpec {
    std::string kind = "diar.fake.wespeaker";
    std::string output = "embedding";
    std::int64_t outputLength = 256; // values of the output's row
    std::int64_t maskFrames = 589;   // declared mask length; -1: any
};
FakeModel embeddingModel(const EmbeddingSpec& spec = {});
// Writes folder/"wespeaker_v2.mlmodelc"; gives its path.
std::filesystem::path writeEmbeddingModel(const std::filesystem::path& folder, const EmbeddingSpec& spec = {});

// Both chunked diarizer bundles with the default specs.
void writeDiarizerModels(const std::filesystem::path& folder);

// What the fake CAM++ pair declares.
struct CampPlusSpec {
    float bias = 1.0f;             // the network's last output value
    bool networkAsPackage = false; // "CamPlusPlus.mlpackage" instead of the compiled bundle
    bool writeFrontEnd = true;
    bool writeNetwork = true;
    std::string featuresOutput = "features"; // the front end's output name
};
void writeCampPlusModels(const std::filesystem::path& folder, const CampPlusSpec& spec = {});

// Registers `name` for its lifetime as a kind that runs `base`'s predictions and records each
// call: its input arrays' storage and shapes, and with `recordValues` their values (logical order).
class RecordingKind {
public:
    struct Call {
        std::map<std::string, const void*> storage;
        std::map<std::string, std::vector<std::int64_t>> shapes;
        std::map<std::string, std::vector<float>> values; // with recordValues only
    };

    RecordingKind(const std::string& name, const std::string& base, bool recordValues = false);
    int predictions() const;
    std::vector<Call> calls() const;

private:
    struct Log {
        mutable std::mutex mutex;
        std::vector<Call> calls; // guarded by mutex
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    platform::coreml::MLModelKindRegistry::ScopedRegistration registration_;
};

// The loudest of the tones in each local slot (speaker k in slot k mod 3) over frame f of the
// audio, 0 for a slot without a tone above half the tone amplitude.
std::array<double, 3> slotAmplitudes(const std::vector<float>& audio, std::int64_t frame);

} // namespace testsupport::diarization
