/*
 * Loads and runs a linear layer. At load, makeKernel() checks the parameters against the model's
 * declared features and reads the weights and the optional bias from the bundle into a kernel. At
 * prediction the kernel treats the input as rows along its last dimension and turns each into one
 * output row. Predicting writes to no field of the kernel, only to locals and the new output
 * array.
 */
#include "platform/coreml/kinds/GenericKinds.hpp"
#include "platform/coreml/kinds/KindSupport.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <limits>

namespace platform::coreml::kinds {
namespace {

// Upper limit for each of the two sizes, 1,048,576. It also bounds their product at 2^40, so n * m
// cannot overflow 64 bits.
constexpr std::int64_t largestSize = 1 << 20;

// y[..., j] = bias[j] + sum over i of weights[j][i] * x[..., i]: a linear layer over the last
// dimension of one input. Parameters: "input", "output" (names), "inputSize" n, "outputSize" m,
// "weights": {"file": <bundle path>, "offset": <bytes>} holding m × n little-endian float32
// values row by row, and optionally "bias" of the same form holding m values.
class AffineKernel : public MLModelKernel {
public:
    AffineKernel(std::string input, std::string output, MLMultiArrayDataType outputType, std::int64_t inputSize,
                 std::int64_t outputSize, std::vector<float> weights, std::vector<float> bias)
        : input_(std::move(input)), output_(std::move(output)), outputType_(outputType), inputSize_(inputSize),
          outputSize_(outputSize), weights_(std::move(weights)), bias_(std::move(bias)) {}

    MLKernelOutputs predict(const MLKernelCall& call) const override {
        const auto& x = call.inputArray(input_);
        // The size is checked on every call against the array actually given, because loading only
        // checks that the declared input is a multi-array.
        if (x.shape().back() != inputSize_) {
            throw makeMLModelError(MLModelErrorCode::featureType, "affine: the last dimension of " + input_ +
                                                                      " is not " + std::to_string(inputSize_) + ".");
        }
        auto shape = x.shape();
        // Only the last dimension changes: with n = 3 and m = 4, an input of [2, 5, 3] gives an
        // output of [2, 5, 4].
        shape.back() = outputSize_;
        auto y = std::make_shared<MLMultiArray>(shape, outputType_);
        // All leading dimensions are folded into one row count, 30 / 3 = 10 for that input. The
        // zero test guards the division.
        const std::int64_t rows = inputSize_ == 0 ? 0 : x.count() / inputSize_;
        // Each input row is fetched once into this buffer and then reused for all m outputs.
        std::vector<double> row(static_cast<std::size_t>(inputSize_));
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t i = 0; i < inputSize_; ++i)
                row[static_cast<std::size_t>(i)] = x.value(r * inputSize_ + i);
            for (std::int64_t j = 0; j < outputSize_; ++j) {
                // Sums are accumulated in double and reach the output's element type only when
                // stored. An empty bias counts as zero.
                double sum = bias_.empty() ? 0.0 : bias_[static_cast<std::size_t>(j)];
                // Weights are stored output by output, so with n = 3 the weights of output 2 start
                // at index 6.
                const float* weights = weights_.data() + j * inputSize_;
                for (std::int64_t i = 0; i < inputSize_; ++i)
                    sum += weights[i] * row[static_cast<std::size_t>(i)];
                y->setValue(r * outputSize_ + j, sum);
            }
        }
        return {{output_, MLFeatureValue(std::move(y))}};
    }

private:
    std::string input_;
    std::string output_;
    MLMultiArrayDataType outputType_;
    std::int64_t inputSize_;
    std::int64_t outputSize_;
    std::vector<float> weights_;
    std::vector<float> bias_;
};

class AffineKind : public MLModelKind {
public:
    std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const override {
        const auto& parameters = context.parameters();
        const auto input = textParameter(context, parameters, "input");
        const auto output = textParameter(context, parameters, "output");
        const auto& x = declaredInput(context, input);
        const auto& y = declaredOutput(context, output);
        // Both constraints must be present; the output's one is dereferenced below for the element
        // type of the result.
        if (!x.multiArrayConstraint || !y.multiArrayConstraint) {
            throw context.invalidParameters("the input and the output must be multi-arrays");
        }
        const auto n = integerParameter(context, parameters, "inputSize", 1, largestSize);
        const auto m = integerParameter(context, parameters, "outputSize", 1, largestSize);
        auto weights = readValues(context, "weights", static_cast<std::uint64_t>(n * m));
        std::vector<float> bias;
        // A missing bias leaves the vector empty, which the kernel accepts, but a bias that is
        // present must be a valid object.
        if (parameters.contains("bias")) bias = readValues(context, "bias", static_cast<std::uint64_t>(m));
        return std::make_shared<AffineKernel>(input, output, y.multiArrayConstraint->dataType, n, m, std::move(weights),
                                              std::move(bias));
    }

private:
    // Reads count floats from the place described by the object under key. The offset is in bytes
    // and defaults to 0; its lower bound of 0 keeps the cast to unsigned from changing the value.
    static std::vector<float> readValues(const MLKindContext& context, const char* key, std::uint64_t count) {
        auto it = context.parameters().find(key);
        if (it == context.parameters().end() || !it->is_object()) {
            throw context.invalidParameters(std::string("\"") + key + "\" is not an object");
        }
        const auto file = textParameter(context, *it, "file");
        const auto offset = it->contains("offset")
                                ? integerParameter(context, *it, "offset", 0, std::numeric_limits<std::int64_t>::max())
                                : 0;
        return context.readFloat32(file, static_cast<std::uint64_t>(offset), count);
    }
};

} // namespace

std::shared_ptr<const MLModelKind> makeAffineKind() { return std::make_shared<AffineKind>(); }

} // namespace platform::coreml::kinds
