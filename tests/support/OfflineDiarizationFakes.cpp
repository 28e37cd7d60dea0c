#include "tests/support/OfflineDiarizationFakes.hpp"

#include "platform/core/Json.hpp"

#include <vector>

namespace testsupport::diarization {

using platform::Json;

std::filesystem::path writePldaRhoModel(const std::filesystem::path& folder, const PldaRhoSpec& spec) {
    std::vector<float> weights(128 * 256, 0.0f);
    for (std::size_t k = 0; k < 128; ++k)
        weights[k * 256 + k] = 1.0f;
    const auto rows = spec.refuseSingleRows ? 2 : 1;
    const Json input{{"name", "embedding"},
                     {"type", "multiArray"},
                     {"dataType", "float32"},
                     {"shape", {-1, 256}},
                     {"shapeConstraint", {{"type", "range"}, {"ranges", {{rows, 32}, {256, 256}}}}}};
    return FakeModel(spec.kind)
        .inputJson(input.dump())
        .output("rho", "float32", {-1, 128})
        .parameters(R"({"input": "embedding", "output": "rho", "inputSize": 256, "outputSize": 128,
                        "weights": {"file": "weights/weight.bin"}})")
        .floats("weights/weight.bin", weights)
        .writeCompiled(folder, "PldaRho");
}

} // namespace testsupport::diarization
