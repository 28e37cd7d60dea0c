// Loading and running a MIL program from arbitrary bytes: the program text, then after a NUL byte
// the bytes of its weight file. Every function is loaded (constants, constexpr operations,
// kernel binding, planning) and run once on zero inputs (flexible dimensions of 200). Each step must
// end in a result or a PlatformError; tensors are limited to 65536 elements.
#include "platform/accelerate/ComputePool.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mlprogram/MilFunction.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

using namespace platform::coreml;
using namespace platform::coreml::mlprogram;

namespace {

// Every BLOBFILE path names the weight bytes of the input.
class InputBlobs : public BlobResolver {
public:
    explicit InputBlobs(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::shared_ptr<const WeightBlobFile> file(const std::string&) override {
        if (!file_) file_ = std::make_shared<const WeightBlobFile>(bytes_, nullptr, "weight.bin");
        return file_;
    }

private:
    std::span<const std::byte> bytes_;
    std::shared_ptr<const WeightBlobFile> file_;
};

void runOnce(const MilFunction& function, platform::accelerate::ComputePool& pool) {
    std::vector<MilShape> shapes;
    for (const auto& input : function.inputs()) {
        auto dims = input.type.dims;
        for (auto& d : dims)
            d = d < 0 ? 200 : d; // a flexible dimension runs at one size
        shapes.push_back(dims);
    }
    std::vector<std::shared_ptr<MLMultiArray>> buffers;
    std::vector<MLMultiArray*> states;
    for (const auto& state : function.states()) {
        const auto type =
            state.type.element == MilElementType::fp16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        buffers.push_back(
            std::make_shared<MLMultiArray>(state.type.dims.empty() ? MilShape{1} : state.type.dims, type));
        states.push_back(buffers.back().get());
    }
    function.run(
        shapes,
        [](std::size_t, MilTensor& destination) { std::memset(destination.bytes(), 0, destination.byteCount()); },
        [](std::size_t, const MilTensor& value) {
            for (std::int64_t i = 0; i < value.count(); ++i)
                (void)value.at(i);
        },
        states, pool);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::accelerate::ComputePool pool(1);
    MLProgramOptions options;
    options.maximumTensorElements = 1 << 16;
    options.plansPerFunction = 1;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto split = std::min(all.find('\0'), all.size());
    const auto weights = std::as_bytes(std::span(data, size)).subspan(std::min(split + 1, size));
    try {
        const auto program = parseMil(all.substr(0, split), "model.mil");
        for (const auto& each : program.functions) {
            try {
                InputBlobs blobs(weights);
                const MilFunction function(each, "model.mil", blobs, options, pool);
                runOnce(function, pool);
            } catch (const platform::PlatformError&) {
            }
        }
    } catch (const platform::PlatformError&) {
    }
    return 0;
}
