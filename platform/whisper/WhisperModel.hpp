#pragma once

#include "platform/core/Files.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/WhisperHyperParams.hpp"
#include "platform/whisper/WhisperVocabulary.hpp"
#include "platform/whisper/WhisperWeights.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace platform::whisper {

// A speech-recognition model loaded from a file in the classic container: the magic
// "ggml" (0x67676d6c), the hyper-parameters, the mel filter bank, the token texts, then
// named tensors until the end of the file. Every count, shape and name is checked against
// the hyper-parameters before anything is read. The file is mapped read-only and its matrices
// stay there in their stored types (see WhisperWeights); only the vectors are copied out as
// float32, and the q5_1 matrices the decoder multiplies for every token are copied into
// q5_1_planar (the same size) when the row kernels multiply that layout themselves; their pages
// of the file then leave resident memory. The file must not be truncated or
// rewritten in place while it is loaded (replacing it by a rename is fine). Immutable after loading, so one model may
// serve several threads.
class WhisperModel {
public:
    static constexpr int melFrequencies = 201; // 1 + a 400-point transform / 2

    // Lays the matrices out for `kernels`, the set the model's decoders will use (any set can
    // multiply any layout, only more slowly). Throws WhisperModelError (or PlatformError when
    // the file cannot be opened).
    static std::shared_ptr<const WhisperModel> load(const std::filesystem::path& path,
                                                    const RowKernels& kernels = RowKernels::best());

    const WhisperHyperParams& hparams() const { return hparams_; }
    // nMels rows of melFrequencies weights.
    const std::vector<float>& melFilters() const { return melFilters_; }
    const WhisperVocabulary& vocabulary() const { return vocabulary_; }
    const WhisperWeights& weights() const { return weights_; }
    // Whether some matrix is kept as q5_1_planar (its products then want split vectors).
    bool hasPlanarMatrices() const { return !repacked_.empty(); }

    // `weights` point into `file`, which the model keeps mapped, and into `repacked`.
    WhisperModel(WhisperHyperParams hparams, std::vector<float> melFilters, WhisperVocabulary vocabulary,
                 WhisperWeights weights, files::MappedFile file, std::vector<std::vector<std::byte>> repacked = {})
        : hparams_(hparams), melFilters_(std::move(melFilters)), vocabulary_(std::move(vocabulary)),
          weights_(std::move(weights)), file_(std::move(file)), repacked_(std::move(repacked)) {}

private:
    WhisperHyperParams hparams_;
    std::vector<float> melFilters_;
    WhisperVocabulary vocabulary_;
    WhisperWeights weights_;
    files::MappedFile file_;
    std::vector<std::vector<std::byte>> repacked_;
};

} // namespace platform::whisper
