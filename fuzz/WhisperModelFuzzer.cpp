// Fuzz target: the speech-recognition model reader on arbitrary bytes. The reader maps files,
// so each input goes to a file under the temporary folder first, removed again once mapped. A
// file it accepts has the last row of every matrix read back through its stored type.
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/whisper/WhisperModel.hpp"
#include "platform/whisper/WhisperModelError.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

void readEveryMatrix(const platform::whisper::WhisperModel& model) {
    std::vector<float> row;
    auto read = [&](const platform::whisper::WeightMatrix& matrix) {
        row.resize(static_cast<std::size_t>(matrix.columns()));
        matrix.expandRows(matrix.rows() - 1, 1, row.data());
    };
    const auto& w = model.weights();
    read(w.conv1.weight);
    read(w.conv2.weight);
    read(w.tokenEmbedding);
    for (const auto& layer : w.encoderLayers) {
        for (const auto* l :
             {&layer.attn.query, &layer.attn.key, &layer.attn.value, &layer.attn.out, &layer.mlp0, &layer.mlp2})
            read(l->weight);
    }
    for (const auto& layer : w.decoderLayers) {
        for (const auto* l :
             {&layer.attn.query, &layer.attn.key, &layer.attn.value, &layer.attn.out, &layer.crossAttn.query,
              &layer.crossAttn.key, &layer.crossAttn.value, &layer.crossAttn.out, &layer.mlp0, &layer.mlp2})
            read(l->weight);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto path = platform::paths::temporaryDirectory() /
                             ("fuzz-whisper-model-" + std::to_string(std::random_device()()) + ".bin");
    platform::files::writeAtomically(path, std::span(reinterpret_cast<const std::byte*>(data), size));
    std::shared_ptr<const platform::whisper::WhisperModel> model;
    try {
        model = platform::whisper::WhisperModel::load(path);
    } catch (const platform::whisper::WhisperModelError&) {
    } catch (const platform::PlatformError&) {
    }
    std::filesystem::remove(path);
    if (model) readEveryMatrix(*model);
    return 0;
}
