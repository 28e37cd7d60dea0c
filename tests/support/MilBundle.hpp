#pragma once

#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/TempHome.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Writers of ML Program bundles for tests and benchmarks: the MIL text, built statement by
// statement, and its weight file in the blob storage format (version 2). Constants of ten or
// more elements go to the weight file, as compilers write them; smaller ones stay inline.
//
//   MilWriter mil;
//   const auto x = mil.input("x", "fp32", {2, 3});
//   const auto w = mil.constant("fp32", {4, 3}, weights);
//   const auto y = mil.op("linear", {{"x", x}, {"weight", w}}, "fp32", {2, 4});
//   mil.returns({y});
//   const auto bundle = mil.write(dir.path(), "Linear");
namespace testsupport::mil {

// The weight file: a 64-byte header, then per blob a 64-byte record and its data, each record
// on a 64-byte boundary.
class WeightBlobWriter {
public:
    // Appends a blob of `typeCode` (1 fp16, 2 fp32, 3 uint8, 4 int8, 6 int16, 7 uint16, 8 int4,
    // 9 uint1, 10 uint2, 11 uint4, 12 uint3, 13 uint6, 14 int32, 15 uint32); gives its record's offset.
    std::uint64_t add(std::uint32_t typeCode, const std::string& data, std::uint64_t paddingBits = 0);
    // Values of a MIL element type ("fp16", "fp32", "int8", "uint4", ...), packed as the file stores them.
    std::uint64_t addValues(const std::string& elementType, const std::vector<double>& values);

    std::string bytes() const;
    std::size_t blobCount() const { return count_; }

private:
    std::string body_;
    std::size_t count_ = 0;
};

// The text of "tensor<fp32, [2, 3]>" (a rank-0 shape gives the bare scalar type "fp32").
std::string tensorType(const std::string& elementType, const std::vector<std::int64_t>& dims);
// A literal: "fp32(0x1.8p+1)", "tensor<int32, [3]>([1, 2, 3])", "string(\"EXACT\")".
std::string literal(const std::string& elementType, const std::vector<std::int64_t>& dims,
                    const std::vector<double>& values);
std::string textLiteral(const std::string& text);

// The text of a program and its weight file, one function after another.
class MilWriter {
public:
    using Arguments = std::vector<std::pair<std::string, std::string>>;

    // Starts the first function, "main", under `opset`.
    explicit MilWriter(const std::string& opset = "ios18");
    // Starts another function of the program.
    MilWriter& function(const std::string& name, const std::string& opset = "ios18");

    // A function parameter; gives its name. Dimensions of -1 are written "?".
    std::string input(const std::string& name, const std::string& elementType, const std::vector<std::int64_t>& dims);
    std::string state(const std::string& name, const std::string& elementType, const std::vector<std::int64_t>& dims);

    // A const statement; gives the new variable's name.
    std::string constant(const std::string& elementType, const std::vector<std::int64_t>& dims,
                         const std::vector<double>& values);
    // A literal whose values go to the weight file: "tensor<...>(BLOBFILE(...))" (any stored type).
    std::string blob(const std::string& elementType, const std::vector<std::int64_t>& dims,
                     const std::vector<double>& values);
    std::string integers(const std::vector<std::int64_t>& values); // tensor<int32, [n]>
    std::string integer(std::int64_t value);                       // int32 scalar
    std::string real(double value, const std::string& elementType = "fp32");
    std::string flag(bool value);
    std::string flags(const std::vector<bool>& values);
    std::string text(const std::string& value);

    // One statement with one output of the given type; gives the output's name.
    std::string op(const std::string& kind, const Arguments& arguments, const std::string& elementType,
                   const std::vector<std::int64_t>& dims);
    // The same with the output under `name`, as a model's output is named.
    std::string named(const std::string& name, const std::string& kind, const Arguments& arguments,
                      const std::string& elementType, const std::vector<std::int64_t>& dims);
    // One statement with several outputs (type texts as tensorType gives them).
    std::vector<std::string> ops(const std::string& kind, const Arguments& arguments,
                                 const std::vector<std::string>& outputTypes);
    // A statement without outputs (write_state).
    void call(const std::string& kind, const Arguments& arguments);
    // `value` under the name a model's contract gives its output (an identity statement); gives `name`.
    std::string named(const std::string& name, const std::string& value, const std::string& elementType,
                      const std::vector<std::int64_t>& dims);
    // Any statement text, written as it stands.
    void raw(const std::string& statement);
    void returns(const std::vector<std::string>& names);
    // The attribute list of the function being written, as compilers write it after the
    // parameters: "[FlexibleShapeInformation = ...]".
    void attributes(const std::string& text);

    // Creator-defined metadata, written to "metadata.json" as the compiler writes it.
    void metadata(const std::string& key, const std::string& value) { metadata_[key] = value; }

    std::string text() const;
    const WeightBlobWriter& weights() const { return weights_; }
    // Writes folder/<name>.mlmodelc as the hub holds it: model.mil, weights/weight.bin when
    // constants went to it, "metadata.json" when metadata was given, and a "coremldata.bin"
    // (the compiler's binary description, which the runtime does not read; the model cache
    // checks that it is there).
    std::filesystem::path write(const std::filesystem::path& folder, const std::string& name) const;

private:
    struct Function {
        std::string header;
        std::vector<std::string> parameters;
        std::vector<std::string> statements;
        std::vector<std::string> outputs;
        std::string attributes;
    };
    std::string fresh(const std::string& stem);
    static std::string argumentText(const Arguments& arguments);

    std::vector<Function> functions_;
    WeightBlobWriter weights_;
    std::map<std::string, std::string> metadata_;
    int counter_ = 0;
};

// A temporary folder for the bundles one test writes, each under a name of its own.
class BundleFolder {
public:
    std::filesystem::path write(const MilWriter& mil) {
        return mil.write(dir_.path(), "B" + std::to_string(++written_));
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
    int written_ = 0;
};

// Adds the input "x" and the state "acc" (both fp16 [1, 4]) to the function being written, with
// the statements that add x to the state and store the sum back; gives the sum.
std::string accumulate(MilWriter& mil);

// Writes a file of these bytes, making its folder first.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// 0, 1, 2, ... as test values.
std::vector<double> counting(std::size_t count);
// Values spread evenly over [-range, range] without structure, the same for the same seed: a
// matrix of them has full rank (unlike ramp's rows, which are shifted copies of one sinusoid).
std::vector<double> noise(std::size_t count, double range = 1.0, std::uint64_t seed = 1);
// Test audio at 16 kHz whose spectrum changes as speech does: 0.1 s segments, each a tone of its
// own pitch (100 Hz to 4 kHz) and loudness (peak 0.05 to 0.5), all drawn from the seed.
std::vector<double> tones(std::size_t count, std::uint64_t seed = 1);
// The element count of a shape.
std::size_t countOf(const std::vector<std::int64_t>& shape);

using Arrays = std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>>;

// Registers the ML Program format in the shared registry (once per process).
void registerMLProgramFormat();
// Loads a bundle with the default configuration and runs one prediction; gives every output.
Arrays predict(const std::filesystem::path& bundle, const Arrays& inputs);
// The only output of a prediction.
std::shared_ptr<platform::coreml::MLMultiArray> predictOne(const std::filesystem::path& bundle, const Arrays& inputs);

// The multi-array type that carries a MIL float type ("fp16", "fp32").
platform::coreml::MLMultiArrayDataType arrayType(const std::string& elementType);
// A packed array of a MIL element type holding `values` (fp16 values are rounded on the way in).
std::shared_ptr<platform::coreml::MLMultiArray> array(const std::string& elementType, std::vector<std::int64_t> shape,
                                                      const std::vector<double>& values);
// Values that vary smoothly in [-range, range] (no two neighbours equal), for test inputs.
std::vector<double> ramp(std::size_t count, double range = 2.0, double phase = 0.0);
// How close a result of `elementType` must come to a double-precision reference: relative to the
// largest reference magnitude, 1e-5 for fp32 and 5e-3 for fp16.
double tolerance(const std::string& elementType);
// Expects every element within `tolerance` × max(1, largest |expected|) of the reference.
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance);

} // namespace testsupport::mil
