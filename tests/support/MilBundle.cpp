/*
 * Turns calls that name operations and values into a model folder on disk, then loads such folders
 * and compares what they compute with reference values. MilWriter collects statement text in the
 * function started last, and hands back variable names that later calls paste in as arguments, so
 * the order of calls is the order of the program. Larger constants pass through WeightBlobWriter,
 * whose returned offsets are written into the text; write() therefore has to emit model.mil and
 * weight.bin from the same writer. On the running side, predict() registers the format, loads the
 * bundle and maps output names to arrays, while the value generators and expectClose() supply
 * inputs and judge results.
 */
#include "tests/support/MilBundle.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/mlprogram/MLProgramFormat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testsupport::mil {
namespace {

// `code` is the type number stored in a blob record, `bits` the width one value takes in the
// weight file, and `isFloat` decides whether a literal is spelled as a hexadecimal float or as an
// integer.
struct ElementFacts {
    std::uint32_t code;
    int bits;
    bool isFloat;
};

// "bool" has no entry, so addValues() throws std::out_of_range for it; valueText() and constant()
// treat bool separately for that reason.
const std::map<std::string, ElementFacts>& elementFacts() {
    static const std::map<std::string, ElementFacts> facts{
        {"fp16", {1, 16, true}},    {"fp32", {2, 32, true}},     {"uint8", {3, 8, false}},  {"int8", {4, 8, false}},
        {"int16", {6, 16, false}},  {"uint16", {7, 16, false}},  {"int4", {8, 4, false}},   {"uint1", {9, 1, false}},
        {"uint2", {10, 2, false}},  {"uint4", {11, 4, false}},   {"uint3", {12, 3, false}}, {"uint6", {13, 6, false}},
        {"int32", {14, 32, false}}, {"uint32", {15, 32, false}},
    };
    return facts;
}

// Copies the value in the host's byte order. Callers spell out the template argument because it
// fixes how many bytes are written, whatever type the expression has.
template <class Number> void append(std::string& bytes, Number value) {
    char raw[sizeof(Number)];
    std::memcpy(raw, &value, sizeof(Number));
    bytes.append(raw, sizeof(Number));
}

// A float as a C99 hexadecimal literal (exact), or inf/nan.
std::string floatText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::ostringstream out;
    // The double is written in full whatever the element type: 3.0 gives 0x1.8p+1, and 0.1 meant
    // for fp16 is not rounded here.
    out << std::hexfloat << value;
    return out.str();
}

// Integer types drop the fraction towards zero, so 2.9 becomes "2" and -2.9 becomes "-2". A type
// name missing from the table falls through to the float spelling instead of throwing, hence the
// count() before at().
std::string valueText(const std::string& elementType, double value) {
    if (elementType == "bool") return value != 0 ? "true" : "false";
    if (elementFacts().count(elementType) && !elementFacts().at(elementType).isFloat)
        return std::to_string(static_cast<std::int64_t>(value));
    return floatText(value);
}

// For example {2, -1, 3} gives "[2, ?, 3]", and an empty list gives "[]".
std::string dimsText(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return text + "]";
}

} // namespace

// On a fresh writer the statements define read_state_1 and then add_2, and "add_2" is what comes
// back. The function's outputs are not set here, so the caller still has to pass the sum to
// returns().
std::string accumulate(MilWriter& mil) {
    mil.input("x", "fp16", {1, 4});
    mil.state("acc", "fp16", {1, 4});
    const auto held = mil.op("read_state", {{"input", "acc"}}, "fp16", {1, 4});
    const auto sum = mil.op("add", {{"x", held}, {"y", "x"}}, "fp16", {1, 4});
    mil.call("write_state", {{"data", sum}, {"input", "acc"}});
    return sum;
}

// Existing content is replaced. A failed open leaves the stream in a failed state, so the one
// check after the write reports that case too.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The returned offset counts from the start of the file, while body_ lacks the 64-byte header that
// bytes() puts in front, hence the 64 added below. A first blob of 10 bytes has its record at 64
// and its data at 128; body_ is then 74 bytes long, gets 54 bytes of padding, and the second
// record lands at 192.
std::uint64_t WeightBlobWriter::add(std::uint32_t typeCode, const std::string& data, std::uint64_t paddingBits) {
    // The outer remainder turns a padding of 64 into 0 when the body already ends on a boundary.
    body_.append((64 - body_.size() % 64) % 64, '\0'); // records start on 64-byte boundaries
    const std::uint64_t record = 64 + body_.size();
    append<std::uint32_t>(body_, 0xDEADBEEF);
    append<std::uint32_t>(body_, typeCode);
    append<std::uint64_t>(body_, data.size());
    // The data offset is absolute as well, and holds because the record is exactly 64 bytes: two
    // 4-byte fields, three 8-byte fields and 32 zero bytes. A changed field needs the zero run
    // adjusted to match.
    append<std::uint64_t>(body_, record + 64);
    append<std::uint64_t>(body_, paddingBits);
    body_.append(32, '\0');
    body_ += data;
    ++count_;
    return record;
}

// Packs by width: floats are converted to their own format, integers of 8 bits or more take whole
// bytes, and narrower ones share bytes. An unknown element type throws at the lookup, before
// anything is appended.
std::uint64_t WeightBlobWriter::addValues(const std::string& elementType, const std::vector<double>& values) {
    const auto& facts = elementFacts().at(elementType);
    std::string data;
    if (elementType == "fp32") {
        for (const auto v : values)
            append<float>(data, static_cast<float>(v));
    } else if (elementType == "fp16") {
        for (const auto v : values)
            append<std::uint16_t>(data, platform::accelerate::doubleToHalf(v));
    } else if (facts.bits >= 8) {
        for (const auto v : values) {
            const auto integer = static_cast<std::int64_t>(v);
            // Takes the leading bytes of the 64-bit integer, which are its low-order ones on a
            // little-endian host: -2 as int16 is stored as FE FF.
            data.append(reinterpret_cast<const char*>(&integer), static_cast<std::size_t>(facts.bits / 8));
        }
    } else {
        const auto bits = static_cast<std::size_t>(facts.bits);
        // Rounds up to whole bytes: three uint3 values need 9 bits and get 2 bytes. The bytes
        // start at zero because the loop below only sets bits.
        data.assign((values.size() * bits + 7) / 8, '\0');
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The mask keeps the two's complement low bits, so -3 as int4 becomes 13 (binary
            // 1101).
            const auto code = static_cast<unsigned>(static_cast<std::int64_t>(values[i])) & ((1u << bits) - 1);
            // Bits are laid down from the lowest upwards, so uint4 values 1 and 2 make the byte
            // 0x21. A value may cross a byte boundary: the third uint3 value occupies bits 6 to 8.
            for (std::size_t b = 0; b < bits; ++b) {
                if (code & (1u << b))
                    data[(i * bits + b) / 8] = static_cast<char>(static_cast<unsigned char>(data[(i * bits + b) / 8]) |
                                                                 (1u << ((i * bits + b) % 8)));
            }
        }
        // Records the unused bits at the end, 16 - 9 = 7 for three uint3 values, since the byte
        // size alone cannot tell how many values there are.
        return add(facts.code, data, data.size() * 8 - values.size() * bits);
    }
    return add(facts.code, data);
}

// The header is made on demand because it holds the blob count. Its length of 4 + 4 + 56 bytes
// must stay 64, or the offsets given out by add() would point to the wrong place.
std::string WeightBlobWriter::bytes() const {
    std::string header;
    append<std::uint32_t>(header, static_cast<std::uint32_t>(count_));
    append<std::uint32_t>(header, 2);
    header.append(56, '\0');
    return header + body_;
}

std::string tensorType(const std::string& elementType, const std::vector<std::int64_t>& dims) {
    if (dims.empty()) return elementType;
    return "tensor<" + elementType + ", " + dimsText(dims) + ">";
}

// Elements are listed flat in one pair of brackets whatever the rank, so `values` must hold as
// many as `dims` calls for. A scalar uses the first value and throws if there is none.
std::string literal(const std::string& elementType, const std::vector<std::int64_t>& dims,
                    const std::vector<double>& values) {
    if (dims.empty()) return elementType + "(" + valueText(elementType, values.at(0)) + ")";
    std::string text = tensorType(elementType, dims) + "([";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + valueText(elementType, values[i]);
    return text + "])";
}

// The text is pasted without escaping, so a quote in it would end the literal early.
std::string textLiteral(const std::string& text) { return "string(\"" + text + "\")"; }

// Starting "main" here means functions_ is never empty, which the other methods rely on when they
// call functions_.back().
MilWriter::MilWriter(const std::string& opset) { function("main", opset); }

// From this call on, parameters, statements, outputs and attributes go to the new function, and
// there is no way back to an earlier one. The name counter and the weight file stay shared by the
// whole program.
MilWriter& MilWriter::function(const std::string& name, const std::string& opset) {
    functions_.push_back({"func " + name + "<" + opset + ">", {}, {}, {}, {}});
    return *this;
}

// The counter runs across stems and functions, as in c_1, add_2, c_3, so two generated names never
// match. A name chosen by the caller is not checked against them.
std::string MilWriter::fresh(const std::string& stem) { return stem + "_" + std::to_string(++counter_); }

std::string MilWriter::input(const std::string& name, const std::string& elementType,
                             const std::vector<std::int64_t>& dims) {
    functions_.back().parameters.push_back("tensor<" + elementType + ", " + dimsText(dims) + "> " + name);
    return name;
}

std::string MilWriter::state(const std::string& name, const std::string& elementType,
                             const std::vector<std::int64_t>& dims) {
    functions_.back().parameters.push_back("state<tensor<" + elementType + ", " + dimsText(dims) + ">> " + name);
    return name;
}

// Nine fp32 values stay inline and ten go to the weight file. Bool stays inline at any length,
// having no storage code.
std::string MilWriter::constant(const std::string& elementType, const std::vector<std::int64_t>& dims,
                                const std::vector<double>& values) {
    auto name = fresh("c");
    const auto value = values.size() >= 10 && elementType != "bool" ? blob(elementType, dims, values)
                                                                    : literal(elementType, dims, values);
    raw(tensorType(elementType, dims) + " " + name + " = const()[name = string(\"" + name + "\"), val = " + value +
        "];");
    return name;
}

// The values enter the weight file at once, even if the returned text is never used in a
// statement. The path must agree with where write() puts weight.bin, and the offset is that of the
// record, not of the data.
std::string MilWriter::blob(const std::string& elementType, const std::vector<std::int64_t>& dims,
                            const std::vector<double>& values) {
    const auto offset = weights_.addValues(elementType, values);
    return tensorType(elementType, dims) +
           "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) +
           ")))";
}

// Unlike constant(), this keeps the list inline however long it is.
std::string MilWriter::integers(const std::vector<std::int64_t>& values) {
    auto name = fresh("c");
    raw(tensorType("int32", {static_cast<std::int64_t>(values.size())}) + " " + name + " = const()[name = string(\"" +
        name + "\"), val = " +
        literal("int32", {static_cast<std::int64_t>(values.size())},
                std::vector<double>(values.begin(), values.end())) +
        "];");
    return name;
}

std::string MilWriter::integer(std::int64_t value) { return constant("int32", {}, {static_cast<double>(value)}); }
std::string MilWriter::real(double value, const std::string& elementType) { return constant(elementType, {}, {value}); }
std::string MilWriter::flag(bool value) { return constant("bool", {}, {value ? 1.0 : 0.0}); }

std::string MilWriter::flags(const std::vector<bool>& values) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    for (const bool v : values)
        numbers.push_back(v ? 1 : 0);
    return constant("bool", {static_cast<std::int64_t>(values.size())}, numbers);
}

std::string MilWriter::text(const std::string& value) {
    auto name = fresh("c");
    raw("string " + name + " = const()[name = string(\"" + name + "\"), val = " + textLiteral(value) + "];");
    return name;
}

// Gives "x = a, y = b" in the order supplied. The right-hand sides are pasted as they stand, so a
// literal works as well as a variable name.
std::string MilWriter::argumentText(const Arguments& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        text += (i ? ", " : "") + arguments[i].first + " = " + arguments[i].second;
    return text;
}

// An empty `dims` is spelled "tensor<fp32, []>" here, whereas the overload of named() that takes
// arguments goes through tensorType() and writes the bare "fp32".
std::string MilWriter::op(const std::string& kind, const Arguments& arguments, const std::string& elementType,
                          const std::vector<std::int64_t>& dims) {
    return ops(kind, arguments, {"tensor<" + elementType + ", " + dimsText(dims) + ">"}).front();
}

std::string MilWriter::named(const std::string& name, const std::string& kind, const Arguments& arguments,
                             const std::string& elementType, const std::vector<std::int64_t>& dims) {
    raw(tensorType(elementType, dims) + " " + name + " = " + kind + "(" + argumentText(arguments) +
        ")[name = string(\"" + name + "_op\")];");
    return name;
}

// Two outputs of a split on a fresh writer become split_1 and split_2, and the operation is
// labelled split_1_op after the first. At least one output type is required, because front() is
// taken below.
std::vector<std::string> MilWriter::ops(const std::string& kind, const Arguments& arguments,
                                        const std::vector<std::string>& outputTypes) {
    std::vector<std::string> names;
    std::string left;
    for (const auto& type : outputTypes) {
        names.push_back(fresh(kind));
        left += (left.empty() ? "" : ", ") + type + " " + names.back();
    }
    raw(left + " = " + kind + "(" + argumentText(arguments) + ")[name = string(\"" + names.front() + "_op\")];");
    return names;
}

std::string MilWriter::named(const std::string& name, const std::string& value, const std::string& elementType,
                             const std::vector<std::int64_t>& dims) {
    raw("tensor<" + elementType + ", " + dimsText(dims) + "> " + name + " = identity(x = " + value +
        ")[name = string(\"" + name + "\")];");
    return name;
}

// The generated name serves only as the operation's label, as there is no variable to return.
void MilWriter::call(const std::string& kind, const Arguments& arguments) {
    raw(kind + "(" + argumentText(arguments) + ")[name = string(\"" + fresh(kind) + "\")];");
}

// The other statement builders end here too. Statements are kept in call order, so a variable has
// to be made before a statement that uses it.
void MilWriter::raw(const std::string& statement) { functions_.back().statements.push_back(statement); }

// Replaces the list set by an earlier call for the same function.
void MilWriter::returns(const std::vector<std::string>& names) { functions_.back().outputs = names; }

void MilWriter::attributes(const std::string& text) { functions_.back().attributes = text; }

std::string MilWriter::text() const {
    std::string text = "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"test\"}})]\n{\n";
    for (const auto& function : functions_) {
        text += "    " + function.header + "(";
        for (std::size_t i = 0; i < function.parameters.size(); ++i)
            text += (i ? ", " : "") + function.parameters[i];
        // The attribute list sits between the parameter list and the opening brace, and is left
        // out along with its space when empty.
        text += function.attributes.empty() ? ") {\n" : ") " + function.attributes + " {\n";
        for (const auto& statement : function.statements)
            text += "            " + statement + "\n";
        text += "        } -> (";
        for (std::size_t i = 0; i < function.outputs.size(); ++i)
            text += (i ? ", " : "") + function.outputs[i];
        text += ");\n";
    }
    return text + "}\n";
}

std::filesystem::path MilWriter::write(const std::filesystem::path& folder, const std::string& name) const {
    auto bundle = folder / (name + ".mlmodelc");
    writeFile(bundle / "model.mil", text());
    // Programs whose constants are all inline get no weights folder.
    if (weights_.blobCount() > 0) writeFile(bundle / "weights" / "weight.bin", weights_.bytes());
    writeFile(bundle / "coremldata.bin", std::string(4, '\0'));
    if (!metadata_.empty()) {
        // The file holds an array with a single object, and the user's keys are nested one level
        // down in it.
        auto entry = platform::Json::object();
        entry["userDefinedMetadata"] = metadata_;
        writeFile(bundle / "metadata.json", platform::Json::array({entry}).dump());
    }
    return bundle;
}

// Checking the count first guards the begin() below against an empty map, and reports a model with
// extra outputs instead of picking one.
std::shared_ptr<platform::coreml::MLMultiArray> predictOne(const std::filesystem::path& bundle, const Arrays& inputs) {
    const auto outputs = predict(bundle, inputs);
    if (outputs.size() != 1) throw std::runtime_error("the model gives " + std::to_string(outputs.size()) + " outputs");
    return outputs.begin()->second;
}

// Names other than "fp16" and "int32" fall back to float32, including integer and bool types.
platform::coreml::MLMultiArrayDataType arrayType(const std::string& elementType) {
    if (elementType == "fp16") return platform::coreml::MLMultiArrayDataType::float16;
    if (elementType == "int32") return platform::coreml::MLMultiArrayDataType::int32;
    return platform::coreml::MLMultiArrayDataType::float32;
}

// Values are set by flat index in the order given, so the shape needs room for at least that many.
std::shared_ptr<platform::coreml::MLMultiArray> array(const std::string& elementType, std::vector<std::int64_t> shape,
                                                      const std::vector<double>& values) {
    auto made = std::make_shared<platform::coreml::MLMultiArray>(std::move(shape), arrayType(elementType));
    for (std::size_t i = 0; i < values.size(); ++i)
        made->setValue(static_cast<std::int64_t>(i), values[i]);
    return made;
}

// A step of 0.7 radians gives a period of about 8.98 elements, so the values do not repeat
// exactly. With the defaults the first one is 2 × sin(0.3), about 0.59; another `phase` gives a
// different input of the same kind.
std::vector<double> ramp(std::size_t count, double range, double phase) {
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = range * std::sin(0.7 * static_cast<double>(i) + 0.3 + phase);
    return values;
}

std::vector<double> counting(std::size_t count) {
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(i);
    return values;
}

// Uses only unsigned arithmetic, which wraps by definition, so a seed gives the same values with
// any standard library, which std distributions do not promise.
std::vector<double> noise(std::size_t count, double range, std::uint64_t seed) {
    std::vector<double> values(count);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& v : values) {
        // splitmix64, its top 53 bits as a fraction in [0, 1)
        state += 0x9E3779B97F4A7C15ull;
        auto z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Dividing the 53 bits by 2^53 gives [0, 1), which is stretched to [-range, range); the
        // midpoint 0.5 becomes 0.
        v = range * (2 * static_cast<double>(z >> 11) / 9007199254740992.0 - 1);
    }
    return values;
}

std::vector<double> tones(std::size_t count, std::uint64_t seed) {
    constexpr std::size_t segment = 1600;
    // Two draws per segment, pitch then loudness. The extra segment covers a partial one at the
    // end: 4000 samples give 2 + 1 segments and 6 draws.
    const auto draws = noise(2 * (count / segment + 1), 1.0, seed);
    std::vector<double> samples(count);
    double phase = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto k = 2 * (i / segment);
        // Draws lie in [-1, 1), so they are first moved to [0, 1): a draw of 0 gives 2050 Hz, and
        // likewise a loudness of 0.275.
        const double frequency = 100 + 3900 * (draws[k] + 1) / 2;
        const double loudness = 0.05 + 0.45 * (draws[k + 1] + 1) / 2;
        // The phase is accumulated rather than computed from i, so the sine continues from where
        // it was when the pitch changes; i × frequency would jump at segment borders.
        phase += 2 * 3.141592653589793 * frequency / 16000;
        samples[i] = loudness * std::sin(phase);
    }
    return samples;
}

// An empty shape counts as 1, a scalar, and a zero dimension gives 0. Dimensions must not be
// negative, since -1 would wrap to a huge size.
std::size_t countOf(const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (const auto d : shape)
        count *= static_cast<std::size_t>(d);
    return count;
}

double tolerance(const std::string& elementType) { return elementType == "fp16" ? 5e-3 : 1e-5; }

void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    // A size mismatch returns from this function before the loops index both vectors, but the
    // calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    // Starting at 1 keeps the allowance from shrinking for small references: at a tolerance of
    // 1e-5, a peak of 50 allows 5e-4 and a peak of 0.01 still allows 1e-5.
    double largest = 1;
    for (const auto v : expected)
        largest = std::max(largest, std::fabs(v));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // NaN and infinity need their own checks: NaN compares unequal even to itself, and the
        // difference of two equal infinities is NaN, which no tolerance accepts.
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "element " << i;
        } else if (std::isinf(expected[i])) {
            EXPECT_EQ(actual[i], expected[i]) << "element " << i;
        } else {
            EXPECT_NEAR(actual[i], expected[i], tolerance * largest) << "element " << i;
        }
    }
}

// Concurrent callers wait until the first registration has finished. If it throws, the flag stays
// unset and the next call tries again.
void registerMLProgramFormat() {
    static std::once_flag once;
    std::call_once(once, [] { platform::coreml::mlprogram::MLProgramFormat::registerShared(); });
}

// Registration comes before the load so that the format is known by then. The bundle is loaded
// afresh on each call, so repeated predictions pay for the load every time.
Arrays predict(const std::filesystem::path& bundle, const Arrays& inputs) {
    registerMLProgramFormat();
    const auto model = platform::coreml::MLModel::load(bundle);
    std::map<std::string, platform::coreml::MLFeatureValue> features;
    for (const auto& [name, array] : inputs)
        features.emplace(name, platform::coreml::MLFeatureValue(array));
    const auto outputs = model->prediction(platform::coreml::MLDictionaryFeatureProvider(features));
    Arrays results;
    for (const auto& name : outputs->featureNames())
        results[name] = outputs->featureValue(name)->multiArrayValue();
    return results;
}

} // namespace testsupport::mil
