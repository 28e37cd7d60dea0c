/*
 * Turns MIL text into a Core ML model package. The text is parsed into a MilProgram, whose
 * functions, blocks, operations, types and values are then translated by small functions, each
 * returning a ProtoWriter that its caller embeds under a field number. The interface description
 * and the program body come from the same parsed program, so their names and types agree.
 * `packageModel` stops at the model's bytes; `writePackage` adds the writer's weights, and
 * `writePackageFiles` puts model, weights and manifest into the package folder.
 */
#include "tests/support/MilPackage.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "tests/support/ProtoWriter.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <stdexcept>

namespace testsupport::mil {
namespace {

using platform::coreml::mlprogram::MilElementType;
using platform::coreml::mlprogram::MilProgram;
using platform::coreml::mlprogram::MilType;
using Scalar = MilProgram::Scalar;

// `DataType` codes of MIL.proto.
std::uint64_t dataTypeCode(MilElementType element) {
    // An element type without an entry makes `at` throw std::out_of_range, so no model is written
    // with a made-up code.
    static const std::map<MilElementType, std::uint64_t> codes{
        {MilElementType::boolean, 1}, {MilElementType::string, 2},  {MilElementType::fp16, 10},
        {MilElementType::fp32, 11},   {MilElementType::fp64, 12},   {MilElementType::bf16, 13},
        {MilElementType::int8, 21},   {MilElementType::int16, 22},  {MilElementType::int32, 23},
        {MilElementType::int64, 24},  {MilElementType::int4, 25},   {MilElementType::uint8, 31},
        {MilElementType::uint16, 32}, {MilElementType::uint32, 33}, {MilElementType::uint64, 34},
        {MilElementType::uint4, 35},  {MilElementType::uint2, 36},  {MilElementType::uint1, 37},
        {MilElementType::uint6, 38},  {MilElementType::uint3, 39},
    };
    return codes.at(element);
}

// `ArrayDataType` of a feature holding the element type (integers and bools arrive as int32).
std::uint64_t arrayDataType(MilElementType element) {
    // int8 is the one integer type with a feature code of its own; the other integers and the
    // bools take the default.
    switch (element) {
    case MilElementType::fp16: return 0x10010;
    case MilElementType::fp32: return 0x10020;
    case MilElementType::fp64: return 0x10040;
    case MilElementType::int8: return 0x20008;
    default: return 0x20020;
    }
}

// Drops a three-letter prefix and reads the number after it: "ios18" gives 18. `std::stoi` throws
// when no number follows.
int opsetNumber(const std::string& opset) { return std::stoi(opset.substr(3)); }

// The proto's opset names count ten lower than the MIL text's: "ios18" becomes "CoreML8" and
// "ios15" becomes "CoreML5".
std::string protoOpset(const std::string& opset) { return "CoreML" + std::to_string(opsetNumber(opset) - 10); }

ProtoWriter valueType(const MilType& type);

ProtoWriter tensorType(const MilType& type) {
    ProtoWriter tensor;
    tensor.varint(1, dataTypeCode(type.element));
    // A scalar has no dimensions and gets neither a rank nor a dimension entry.
    if (!type.dims.empty()) tensor.varint(2, type.dims.size());
    for (const auto d : type.dims) {
        ProtoWriter size, dimension;
        // A negative size is written as the unknown kind of dimension (field 2) with an empty
        // message, any other as a constant one (field 1). So [4, -1] gives a constant 4 followed
        // by an unknown. A size of 0 writes no number, which proto3 reads back as 0.
        if (d > 0) size.varint(1, static_cast<std::uint64_t>(d));
        dimension.message(d < 0 ? 2 : 1, size);
        tensor.message(3, dimension);
    }
    return tensor;
}

// The kind of the type picks the field number, 1 to 5, and the parameter types are translated by
// recursion, so a list of tuples nests as deep as the type does. `at` throws if a list, dictionary
// or state lacks a parameter it needs.
ProtoWriter valueType(const MilType& type) {
    ProtoWriter inner;
    switch (type.kind) {
    case MilType::Kind::tensor: return ProtoWriter().message(1, tensorType(type));
    case MilType::Kind::list:
        inner.message(1, valueType(type.parameters.at(0)));
        return ProtoWriter().message(2, inner);
    case MilType::Kind::tuple:
        for (const auto& member : type.parameters)
            inner.message(1, valueType(member));
        return ProtoWriter().message(3, inner);
    case MilType::Kind::dictionary:
        inner.message(1, valueType(type.parameters.at(0))).message(2, valueType(type.parameters.at(1)));
        return ProtoWriter().message(4, inner);
    case MilType::Kind::state:
        inner.message(1, valueType(type.parameters.at(0)));
        return ProtoWriter().message(5, inner);
    }
    return inner;
}

// A number in a floating-point tensor can be held as an integer scalar, so both kinds are accepted
// wherever a real value is needed.
double realOf(const Scalar& scalar) {
    return scalar.kind == Scalar::Kind::integer ? static_cast<double>(scalar.integer) : scalar.real;
}

// The bytes member: fp16 as 2 little-endian bytes each, integers of 8 to 32 bits little-endian,
// sub-byte integers packed from the lowest bit up.
std::string packedBytes(MilElementType element, const std::vector<Scalar>& values) {
    const int bits = bitWidth(element);
    // Rounds up to whole bytes: three values of 4 bits take 12 bits, hence (12 + 7) / 8 = 2 bytes.
    // The zero fill matters, since the loop only ever sets bits and the unused high bits of the
    // last byte stay 0.
    std::string out((values.size() * static_cast<std::size_t>(bits) + 7) / 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A negative integer is sign-extended to 64 bits here, and the loop then keeps only its
        // lowest `bits` bits: -1 as a 4-bit integer becomes 1111.
        const std::uint64_t code = element == MilElementType::fp16
                                       ? platform::accelerate::doubleToHalf(realOf(values[i]))
                                       : static_cast<std::uint64_t>(values[i].integer);
        for (int b = 0; b < bits; ++b) {
            // Bits are numbered through the whole string, the lowest of each byte first. For 4-bit
            // values, the value at i = 1 covers bits 4 to 7, the upper half of byte 0. For wider
            // values the same numbering gives little-endian order.
            const auto bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
            if ((code >> b) & 1)
                out[bit / 8] = static_cast<char>(static_cast<unsigned char>(out[bit / 8]) | (1u << (bit % 8)));
        }
    }
    return out;
}

// `TensorValue`, with the member the published writer uses for each element type.
ProtoWriter tensorValue(MilElementType element, const std::vector<Scalar>& values) {
    // `member` collects the values under its own field 1, and `number` is the field of TensorValue
    // it is placed in at the end. The two must be chosen together, since a reader finds the values
    // only in the member that suits the element type.
    ProtoWriter member;
    std::uint32_t number = 0;
    if (element == MilElementType::fp32) {
        std::vector<std::uint32_t> bits;
        // Narrowed to float before the bits are taken, so the file holds the nearest fp32 value to
        // each number.
        for (const auto& v : values)
            bits.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(realOf(v))));
        member.packedFixed32(1, bits);
        number = 1;
    } else if (element == MilElementType::fp64) {
        std::vector<std::uint64_t> bits;
        for (const auto& v : values)
            bits.push_back(std::bit_cast<std::uint64_t>(realOf(v)));
        member.packedFixed64(1, bits);
        number = 6;
    } else if (element == MilElementType::boolean) {
        std::vector<std::uint64_t> flags;
        for (const auto& v : values)
            flags.push_back(v.boolean ? 1 : 0);
        member.packedVarints(1, flags);
        number = 3;
    } else if (element == MilElementType::string) {
        for (const auto& v : values)
            member.bytes(1, v.text);
        number = 4;
    } else if (element == MilElementType::int16 || element == MilElementType::uint16 ||
               element == MilElementType::int32 || element == MilElementType::int64 ||
               element == MilElementType::uint64) {
        // Negative values are sign-extended to 64 bits, as protobuf expects of an int32 or int64
        // varint. The 16-bit types and int32 share field 2, while the 64-bit types go to field 5.
        std::vector<std::uint64_t> numbers;
        for (const auto& v : values)
            numbers.push_back(static_cast<std::uint64_t>(v.integer));
        member.packedVarints(1, numbers);
        number = element == MilElementType::int64 || element == MilElementType::uint64 ? 5 : 2;
    } else {
        // What is left goes out as raw bytes: fp16, the 8-bit and smaller integers, and also
        // uint32, unlike int32.
        member.bytes(1, packedBytes(element, values));
        number = 7;
    }
    return ProtoWriter().message(number, member);
}

// Wraps one key or one entry of a dictionary literal as a complete value, with its type in field 2
// and its immediate value in field 3.
ProtoWriter scalarValue(const MilType& type, const Scalar& scalar) {
    ProtoWriter immediate;
    immediate.message(1, tensorValue(type.element, {scalar}));
    return ProtoWriter().message(2, valueType(type)).message(3, immediate);
}

ProtoWriter literalValue(const MilProgram::Literal& literal) {
    ProtoWriter value;
    value.message(2, valueType(literal.type));
    // A literal kept in the weight file carries only the file's path and the offset there; its
    // numbers are not copied into the model.
    if (literal.blob) {
        ProtoWriter blob;
        blob.bytes(1, literal.blob->path).varint(2, literal.blob->offset);
        return value.message(5, blob);
    }
    ProtoWriter immediate;
    if (literal.type.kind == MilType::Kind::dictionary) {
        ProtoWriter dictionary;
        // Each pair carries its own key and value types, taken from the two parameters of the
        // dictionary type.
        for (const auto& [key, entry] : literal.entries) {
            ProtoWriter pair;
            pair.message(1, scalarValue(literal.type.parameters.at(0), key))
                .message(2, scalarValue(literal.type.parameters.at(1), entry));
            dictionary.message(1, pair);
        }
        immediate.message(4, dictionary);
    } else {
        immediate.message(1, tensorValue(literal.type.element, literal.values));
    }
    return value.message(3, immediate);
}

// The type of a literal value or of a tuple of them.
MilType typeOf(const MilProgram::Value& value) {
    if (value.kind == MilProgram::Value::Kind::literal) return value.literal->type;
    // Only constants have a type that can be read off the value itself; a variable's type stands
    // where the variable is defined. This is also what rejects a variable inside an attribute.
    if (value.kind == MilProgram::Value::Kind::reference)
        throw std::invalid_argument("a constant value names the variable " + value.name);
    MilType tuple;
    tuple.kind = MilType::Kind::tuple;
    for (const auto& member : value.members)
        tuple.parameters.push_back(typeOf(member));
    return tuple;
}

ProtoWriter value(const MilProgram::Value& value) {
    if (value.kind == MilProgram::Value::Kind::literal) return literalValue(*value.literal);
    ProtoWriter tuple;
    // The qualified name is needed because the parameter `value` hides the function of the same
    // name.
    for (const auto& member : value.members)
        tuple.message(1, ::testsupport::mil::value(member));
    // A tuple's type is not stored with it, so it is put together from the members. A reference
    // that reaches this line throws in `typeOf`.
    return ProtoWriter().message(2, valueType(typeOf(value))).message(3, ProtoWriter().message(2, tuple));
}

ProtoWriter binding(const MilProgram::Value& bound) {
    ProtoWriter binding;
    // An argument either names a variable (field 1) or holds the constant in place (field 2).
    if (bound.kind == MilProgram::Value::Kind::reference) return binding.bytes(1, bound.name);
    return binding.message(2, value(bound));
}

// Protobuf encodes a map as repeated entry messages with the key in field 1 and the value in field
// 2, so callers add one entry at a time under the map's field number.
ProtoWriter mapEntry(const std::string& key, const ProtoWriter& entry) {
    return ProtoWriter().bytes(1, key).message(2, entry);
}

ProtoWriter namedValueType(const MilProgram::Variable& variable) {
    return ProtoWriter().bytes(1, variable.name).message(2, valueType(variable.type));
}

// Declared ahead because operations may contain blocks, and blocks contain operations.
ProtoWriter block(const MilProgram::Block& block);

ProtoWriter operation(const MilProgram::Operation& operation) {
    ProtoWriter op;
    op.bytes(1, operation.kind);
    for (const auto& argument : operation.arguments) {
        ProtoWriter bindings;
        const auto& bound = argument.value;
        // A tuple argument becomes one binding per member under a single argument name: values =
        // (a, b) gives two bindings, which may mix variables and constants. Every other argument
        // has exactly one.
        if (bound.kind == MilProgram::Value::Kind::tuple) {
            for (const auto& member : bound.members)
                bindings.message(1, binding(member));
        } else {
            bindings.message(1, binding(bound));
        }
        op.message(2, mapEntry(argument.name, bindings));
    }
    for (const auto& output : operation.outputs)
        op.message(3, namedValueType(output));
    for (const auto& nested : operation.blocks)
        op.message(4, block(nested));
    // Attributes go through `value` and not `binding`, so they have to be constants.
    for (const auto& attribute : operation.attributes)
        op.message(5, mapEntry(attribute.name, value(attribute.value)));
    return op;
}

ProtoWriter block(const MilProgram::Block& block) {
    ProtoWriter out;
    for (const auto& input : block.inputs)
        out.message(1, namedValueType(input));
    for (const auto& name : block.outputs)
        out.bytes(2, name);
    for (const auto& each : block.operations)
        out.message(3, operation(each));
    return out;
}

ProtoWriter function(const MilProgram::Function& function) {
    ProtoWriter out;
    for (const auto& parameter : function.parameters)
        out.message(1, namedValueType(parameter));
    // The opset is written twice, as the function's active opset and as the key of the block made
    // for it. Both must be the same string, or a reader could not find the body.
    const auto opset = protoOpset(function.opset);
    out.bytes(2, opset).message(3, mapEntry(opset, block(function.body)));
    for (const auto& attribute : function.attributes)
        out.message(4, mapEntry(attribute.name, value(attribute.value)));
    return out;
}

ProtoWriter program(const MilProgram& program) {
    ProtoWriter out;
    out.varint(1, 1);
    for (const auto& each : program.functions)
        out.message(2, mapEntry(each.name, function(each)));
    for (const auto& attribute : program.attributes)
        out.message(4, mapEntry(attribute.name, value(attribute.value)));
    return out;
}

using SizeRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// `ArrayFeatureType` of a tensor: its shape, unknown sizes as 1 with an open range, or the
// given ranges.
ProtoWriter arrayFeature(const MilType& tensor, const SizeRanges* given) {
    ProtoWriter array;
    std::vector<std::uint64_t> shape;
    // The shape needs a concrete size in every place, so a flexible dimension shows as 1 here and
    // its real extent is told by the ranges.
    for (const auto d : tensor.dims)
        shape.push_back(d < 0 ? 1 : static_cast<std::uint64_t>(d));
    // A scalar is described as an array of shape [1].
    if (shape.empty()) shape.push_back(1);
    array.packedVarints(1, shape).varint(2, arrayDataType(tensor.element));
    // Ranges from the options replace the derived ones completely. They are written in the order
    // given, so the caller must list one pair for each dimension, fixed dimensions included.
    if (given) {
        ProtoWriter ranges;
        for (const auto& [lower, upper] : *given)
            ranges.message(1, ProtoWriter().varint(1, static_cast<std::uint64_t>(lower)).signedVarint(2, upper));
        // As soon as one size is unknown, every dimension gets a range: [1, -1] gives (1, 1) and
        // (1, -1), where the upper bound -1 means no limit. A tensor of fixed sizes gets no ranges
        // at all.
        array.message(31, ranges);
    } else if (std::any_of(tensor.dims.begin(), tensor.dims.end(), [](std::int64_t d) { return d < 0; })) {
        ProtoWriter ranges;
        for (const auto d : tensor.dims) {
            ProtoWriter range;
            range.varint(1, d < 0 ? 1 : static_cast<std::uint64_t>(d)).signedVarint(2, d);
            ranges.message(1, range);
        }
        array.message(31, ranges);
    }
    return array;
}

ProtoWriter feature(const std::string& name, const MilType& type, const MilPackageOptions& options) {
    ProtoWriter featureType;
    // Ranges are looked up by feature name alone, so an entry applies to an input, an output or a
    // state of that name, and in every function that has one.
    const auto given = options.sizeRanges.find(name);
    const auto* ranges = given == options.sizeRanges.end() ? nullptr : &given->second;
    // A state is described by the tensor it wraps, one level down in its type.
    if (type.kind == MilType::Kind::state)
        featureType.message(8, ProtoWriter().message(1, arrayFeature(type.parameters.at(0), ranges)));
    else
        featureType.message(5, arrayFeature(type, ranges));
    return ProtoWriter().bytes(1, name).message(3, featureType);
}

// The type of the value a function returns under `name`.
const MilType& resultType(const MilProgram::Function& function, const std::string& name) {
    // Parameters are searched first, because a function may return one of them unchanged. After
    // them come the outputs of the body's own operations, not those in nested blocks. The result
    // refers into `function` and is valid only as long as that lives.
    for (const auto& parameter : function.parameters) {
        if (parameter.name == name) return parameter.type;
    }
    for (const auto& operation : function.body.operations) {
        for (const auto& output : operation.outputs) {
            if (output.name == name) return output.type;
        }
    }
    throw std::invalid_argument("the function " + function.name + " returns the undefined " + name);
}

// The inputs, outputs and states of a function, at the field numbers of a function description
// (2, 3, 6) or of the model-level lists (1, 10, 13).
void describe(ProtoWriter& out, const MilProgram::Function& function, std::uint32_t inputs, std::uint32_t outputs,
              std::uint32_t states, const MilPackageOptions& options) {
    // States are parameters too, but belong in a list of their own, so this loop skips them and
    // the last one picks them up. Within each list the order is that of the MIL text.
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind != MilType::Kind::state)
            out.message(inputs, feature(parameter.name, parameter.type, options));
    }
    for (const auto& name : function.body.outputs)
        out.message(outputs, feature(name, resultType(function, name), options));
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind == MilType::Kind::state)
            out.message(states, feature(parameter.name, parameter.type, options));
    }
}

ProtoWriter metadata(const platform::coreml::MLModelMetadata& metadata) {
    ProtoWriter out;
    // Empty texts are left out, so metadata without content gives no bytes at all, which
    // `description` relies on to omit the whole field.
    if (!metadata.shortDescription.empty()) out.bytes(1, metadata.shortDescription);
    if (!metadata.version.empty()) out.bytes(2, metadata.version);
    if (!metadata.author.empty()) out.bytes(3, metadata.author);
    if (!metadata.license.empty()) out.bytes(4, metadata.license);
    for (const auto& [key, text] : metadata.creatorDefined)
        out.message(100, ProtoWriter().bytes(1, key).bytes(2, text));
    return out;
}

ProtoWriter description(const MilProgram& program, const MilPackageOptions& options) {
    ProtoWriter out;
    // A single function is described directly in the model-level lists, without its name. With
    // several, each gets a description of its own in field 20, and the model names a default
    // function.
    if (program.functions.size() == 1) {
        describe(out, program.functions.front(), 1, 10, 13, options);
    } else {
        for (const auto& each : program.functions) {
            ProtoWriter function;
            function.bytes(1, each.name);
            describe(function, each, 2, 3, 6, options);
            out.message(20, function);
        }
        // The default is the one in the options if set, else "main" if the program has it, else
        // the first function. With a single function the option has no effect.
        const auto fallback = program.function("main") ? std::string("main") : program.functions.front().name;
        out.bytes(21, options.defaultFunction.empty() ? fallback : options.defaultFunction);
    }
    const auto meta = metadata(options.metadata);
    if (!meta.data().empty()) out.message(100, meta);
    return out;
}

// The lowest specification version that covers every function: an opset "ios15" needs 6 and
// "ios18" needs 9, and more than one function needs at least 9. Two functions of "ios16" therefore
// give max(9, 7) = 9.
int neededVersion(const MilProgram& program) {
    int version = program.functions.size() > 1 ? 9 : 6;
    for (const auto& function : program.functions)
        version = std::max(version, opsetNumber(function.opset) - 9);
    return version;
}

} // namespace

std::string packageModel(const MilWriter& mil, const MilPackageOptions& options) {
    const auto parsed = platform::coreml::mlprogram::parseMil(mil.text(), "model.mil");
    ProtoWriter model;
    // A positive version in the options wins, even when it is lower than the program needs.
    model.varint(1, static_cast<std::uint64_t>(options.specificationVersion > 0 ? options.specificationVersion
                                                                                : neededVersion(parsed)));
    model.message(2, description(parsed, options)).message(502, program(parsed));
    return model.data();
}

std::filesystem::path writePackage(const MilWriter& mil, const std::filesystem::path& folder, const std::string& name,
                                   const MilPackageOptions& options) {
    // Without blobs an empty string is passed on, which `writePackageFiles` takes to mean that
    // there is no weight file to write.
    return writePackageFiles(folder, name, packageModel(mil, options),
                             mil.weights().blobCount() > 0 ? mil.weights().bytes() : std::string());
}

std::filesystem::path writePackageFiles(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& model, const std::string& weights) {
    const auto package = folder / (name + ".mlpackage");
    // The identifiers only link entries within the manifest. They are drawn anew for each call, so
    // two packages of the same model differ in their manifests.
    const auto modelId = platform::Uuid::random().string();
    const auto weightsId = platform::Uuid::random().string();
    // `rootModelIdentifier` must repeat the key of the model's entry, since that is how a reader
    // finds the model file. The item paths are relative to the package's Data folder.
    const platform::Json manifest{
        {"fileFormatVersion", "1.0.0"},
        {"itemInfoEntries",
         {{modelId,
           {{"author", "com.apple.CoreML"},
            {"description", "CoreML Model Specification"},
            {"name", "model.mlmodel"},
            {"path", "com.apple.CoreML/model.mlmodel"}}},
          {weightsId,
           {{"author", "com.apple.CoreML"},
            {"description", "CoreML Model Weights"},
            {"name", "weights"},
            {"path", "com.apple.CoreML/weights"}}}}},
        {"rootModelIdentifier", modelId},
    };
    writeFile(package / "Manifest.json", manifest.dump(4));
    writeFile(package / "Data" / "com.apple.CoreML" / "model.mlmodel", model);
    // The folder is created even when there are no weights, because the manifest lists it as an
    // item in either case.
    std::filesystem::create_directories(package / "Data" / "com.apple.CoreML" / "weights");
    if (!weights.empty()) writeFile(package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin", weights);
    return package;
}

} // namespace testsupport::mil
