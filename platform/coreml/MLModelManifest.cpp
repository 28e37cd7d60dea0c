/*
 * Turns the JSON text of a model manifest into an MLModelManifest, or throws an io error at the
 * first fault. MLModelManifest::parse holds the JSON tree and walks it from the top with a Reader,
 * whose nested methods check a value and hand back its C++ form. They carry the JSON path of the
 * value along as text, so that a fault deep in the tree is reported where it lies. Format and
 * version are checked before the rest is read. Function lookup and the model description then work
 * on the finished manifest alone, without the JSON tree.
 */
#include "platform/coreml/MLModelManifest.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <limits>
#include <set>

namespace platform::coreml {
namespace {

// Also the upper limit for strides and for the bounds of a size range, since those are read with
// the same limit.
constexpr std::int64_t largestDimension = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t largestRank = 16;
// Limits the shapes of one enumerated constraint, not those of the whole manifest.
constexpr std::size_t mostEnumeratedShapes = 1024;

// Reads one manifest, reporting the first fault with the JSON path where it lies.
class Reader {
public:
    // The source is used in error texts only; nothing is opened or read through it.
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Being noreturn, it lets callers go on after a failed check as if the value were good, for
    // example by dereferencing an iterator or an optional. An empty path stands for the top level
    // and adds no space of its own.
    [[noreturn]] void fail(const std::string& path, const std::string& what) const {
        throw makeMLModelError(MLModelErrorCode::io, "The model manifest " + source_ + " is malformed: " + path +
                                                         (path.empty() ? "" : " ") + what + ".");
    }

    // The reference points into the caller's JSON tree and is good only while that tree lives.
    // Callers check first, through objectAt, that they hold an object.
    const Json& member(const Json& object, const std::string& path, const char* key) const {
        auto it = object.find(key);
        if (it == object.end()) fail(path, std::string("lacks \"") + key + "\"");
        return *it;
    }

    // Gives null for a missing key only. A key that is present with a JSON null gives a pointer to
    // that null, which the type checks then refuse.
    const Json* optionalMember(const Json& object, const char* key) const {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    // Hands its argument back, so that a check can be nested in the expression that uses the
    // value.
    const Json& objectAt(const Json& value, const std::string& path) const {
        if (!value.is_object()) fail(path, "is not an object");
        return value;
    }

    const Json& arrayAt(const Json& value, const std::string& path) const {
        if (!value.is_array()) fail(path, "is not an array");
        return value;
    }

    // Empty texts are refused by default because most texts here are names or keywords; the
    // metadata fields pass allowEmpty.
    std::string textAt(const Json& value, const std::string& path, bool allowEmpty = false) const {
        if (!value.is_string()) fail(path, "is not a text");
        auto text = value.get<std::string>();
        if (!allowEmpty && text.empty()) fail(path, "is empty");
        return text;
    }

    bool flagAt(const Json& value, const std::string& path) const {
        if (!value.is_boolean()) fail(path, "is not true or false");
        return value.get<bool>();
    }

    // Both bounds are inclusive. A number written as 3.0 is a floating-point value to the JSON
    // library and is refused, even though it is whole.
    std::int64_t integerAt(const Json& value, const std::string& path, std::int64_t lowest,
                           std::int64_t highest) const {
        if (!value.is_number_integer()) fail(path, "is not an integer");
        // Large unsigned values must be caught before the signed read below. 18446744073709551615
        // would otherwise turn into -1, which a feature shape accepts as a dimension.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest)) {
            fail(path, "is out of range");
        }
        auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) fail(path, "is out of range");
        return number;
    }

    // The caller sets the lowest value because the meaning differs: -1 for feature shapes, 0 for
    // strides, 1 for state buffers and enumerated shapes. An empty list passes here, so a caller
    // that needs at least one dimension must check that itself.
    std::vector<std::int64_t> dimensionsAt(const Json& value, const std::string& path, std::int64_t lowest) const {
        const auto& list = arrayAt(value, path);
        if (list.size() > largestRank) fail(path, "has more than " + std::to_string(largestRank) + " dimensions");
        std::vector<std::int64_t> dimensions;
        for (std::size_t k = 0; k < list.size(); ++k) {
            dimensions.push_back(integerAt(list[k], indexed(path, k), lowest, largestDimension));
        }
        return dimensions;
    }

    // Together with dotted this builds paths such as functions[0].inputs[2].shape[1].
    static std::string indexed(const std::string& path, std::size_t index) {
        return path + "[" + std::to_string(index) + "]";
    }
    // At the top level the path is empty and the key stands alone, without a leading dot.
    static std::string dotted(const std::string& path, const char* key) {
        return path.empty() ? std::string(key) : path + "." + key;
    }

    MLMultiArrayDataType dataTypeAt(const Json& value, const std::string& path) const {
        auto type = dataTypeFromName(textAt(value, path));
        if (!type) fail(path, "names no known data type");
        return *type;
    }

    // The rank is the length of the feature's declared shape and decides how many ranges must be
    // given. With "unspecified" the constraint stays as it was constructed, and other keys of the
    // object are not looked at.
    MLMultiArrayShapeConstraint shapeConstraintAt(const Json& value, const std::string& path, std::size_t rank) const {
        objectAt(value, path);
        MLMultiArrayShapeConstraint constraint;
        const auto type = textAt(member(value, path, "type"), dotted(path, "type"));
        if (type == "enumerated") {
            constraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
            const auto shapesPath = dotted(path, "shapes");
            const auto& shapes = arrayAt(member(value, path, "shapes"), shapesPath);
            // From 1 to 1024 shapes are accepted.
            if (shapes.empty() || shapes.size() > mostEnumeratedShapes)
                fail(shapesPath, "has too few or too many shapes");
            for (std::size_t i = 0; i < shapes.size(); ++i) {
                constraint.enumeratedShapes.push_back(dimensionsAt(shapes[i], indexed(shapesPath, i), 1));
            }
        } else if (type == "range") {
            constraint.type = MLMultiArrayShapeConstraint::Type::range;
            const auto rangesPath = dotted(path, "ranges");
            const auto& ranges = arrayAt(member(value, path, "ranges"), rangesPath);
            if (ranges.size() != rank) fail(rangesPath, "does not have one range per dimension");
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                const auto rangePath = indexed(rangesPath, k);
                const auto& pair = arrayAt(ranges[k], rangePath);
                if (pair.size() != 2) fail(rangePath, "is not a [lower, upper] pair");
                MLMultiArrayShapeConstraint::SizeRange range;
                range.lowerBound = integerAt(pair[0], indexed(rangePath, 0), 0, largestDimension);
                // A negative upper bound can only be -1 and is exempt from the emptiness check
                // below. So [3, -1] and [3, 3] pass, while [3, 2] is refused.
                range.upperBound = integerAt(pair[1], indexed(rangePath, 1), -1, largestDimension);
                if (range.upperBound >= 0 && range.upperBound < range.lowerBound) fail(rangePath, "is empty");
                constraint.sizeRangeForDimension.push_back(range);
            }
        } else if (type != "unspecified") {
            fail(dotted(path, "type"), "is not \"unspecified\", \"enumerated\" or \"range\"");
        }
        return constraint;
    }

    // Reads an input or output. Without a "type" key the feature keeps the type that
    // MLFeatureDescription starts with, and the later steps go by that type.
    MLFeatureDescription featureAt(const Json& value, const std::string& path) const {
        objectAt(value, path);
        MLFeatureDescription feature;
        feature.name = textAt(member(value, path, "name"), dotted(path, "name"));
        if (const auto* type = optionalMember(value, "type")) {
            auto parsed = featureTypeFromName(textAt(*type, dotted(path, "type")));
            // A name can be known to the parser and still be refused here: states are declared in
            // their own list and read by stateAt.
            if (!parsed || *parsed == MLFeatureType::invalid || *parsed == MLFeatureType::state) {
                fail(dotted(path, "type"), "is not \"multiArray\", \"int64\", \"double\" or \"string\"");
            }
            feature.type = *parsed;
        }
        if (const auto* optional = optionalMember(value, "optional")) {
            feature.isOptional = flagAt(*optional, dotted(path, "optional"));
        }
        // The keys for data type, shape and shape constraint are read for multi-arrays only; on
        // other features they are ignored rather than refused.
        if (feature.type != MLFeatureType::multiArray) return feature;
        MLMultiArrayConstraint constraint;
        constraint.dataType = dataTypeAt(member(value, path, "dataType"), dotted(path, "dataType"));
        if (const auto* shape = optionalMember(value, "shape")) {
            constraint.shape = dimensionsAt(*shape, dotted(path, "shape"), -1);
        }
        // Must come after the shape is read, since the number of dimensions found there is what
        // the ranges are matched against.
        if (const auto* shapeConstraint = optionalMember(value, "shapeConstraint")) {
            constraint.shapeConstraint =
                shapeConstraintAt(*shapeConstraint, dotted(path, "shapeConstraint"), constraint.shape.size());
        }
        feature.multiArrayConstraint = std::move(constraint);
        return feature;
    }

    // A state takes no "type" key into account. Unlike a feature, it must give its full shape with
    // dimensions of at least 1, because the shape describes a real buffer.
    MLFeatureDescription stateAt(const Json& value, const std::string& path) const {
        objectAt(value, path);
        MLFeatureDescription feature;
        feature.type = MLFeatureType::state;
        feature.name = textAt(member(value, path, "name"), dotted(path, "name"));
        MLStateConstraint constraint;
        constraint.dataType = dataTypeAt(member(value, path, "dataType"), dotted(path, "dataType"));
        const auto shapePath = dotted(path, "shape");
        constraint.bufferShape = dimensionsAt(member(value, path, "shape"), shapePath, 1);
        if (constraint.bufferShape.empty()) fail(shapePath, "is empty");
        if (const auto* strides = optionalMember(value, "strides")) {
            const auto stridesPath = dotted(path, "strides");
            constraint.strides = dimensionsAt(*strides, stridesPath, 0);
            // checkTensorSize walks shape and strides with one index, so their lengths must be
            // equal before it is called.
            if (constraint.strides.size() != constraint.bufferShape.size())
                fail(stridesPath, "does not match the shape");
        } else {
            constraint.strides = MLMultiArray::packedStrides(constraint.bufferShape);
        }
        checkTensorSize(constraint, path);
        feature.stateConstraint = std::move(constraint);
        return feature;
    }

    // Dimensions and strides are at most 2^31 - 1 and the rank at most 16, so these products
    // cannot overflow before the comparison.
    void checkTensorSize(const MLStateConstraint& constraint, const std::string& path) const {
        long double bytes = static_cast<long double>(elementSize(constraint.dataType));
        long double span = 1;
        for (std::size_t k = 0; k < constraint.bufferShape.size(); ++k) {
            // This adds whole dimensions rather than dimension minus one, so the sum is a little
            // above the real reach. For shape [2, 3] with strides [3, 1] it gives 1 + 6 + 3 = 10
            // elements, where the last element ends at 6. A buffer close to the limit can
            // therefore be refused.
            span +=
                static_cast<long double>(constraint.bufferShape[k]) * static_cast<long double>(constraint.strides[k]);
        }
        if (span * bytes > static_cast<long double>(MLModelManifest::maximumTensorBytes)) {
            fail(path,
                 "declares a buffer larger than " + std::to_string(MLModelManifest::maximumTensorBytes) + " bytes");
        }
    }

    // Serves inputs, outputs and states alike; the flag picks the element reader. Names must be
    // unique within one list, but an input and an output may share a name, as each call starts
    // with its own set.
    std::vector<MLFeatureDescription> featuresAt(const Json& value, const std::string& path, bool states) const {
        const auto& list = arrayAt(value, path);
        std::vector<MLFeatureDescription> features;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto feature = states ? stateAt(list[i], indexed(path, i)) : featureAt(list[i], indexed(path, i));
            // The name has to be recorded before the feature is moved into the result on the next
            // line.
            if (!seen.insert(feature.name).second) fail(indexed(path, i), "repeats the name " + feature.name);
            features.push_back(std::move(feature));
        }
        return features;
    }

    // The default name is used only when the object has no "name" key. Kind, inputs and outputs
    // must be present, although the two lists may be empty.
    MLModelFunctionSpec functionAt(const Json& value, const std::string& path, std::string defaultName) const {
        objectAt(value, path);
        MLModelFunctionSpec function;
        function.name = defaultName;
        if (const auto* name = optionalMember(value, "name")) function.name = textAt(*name, dotted(path, "name"));
        function.kind = textAt(member(value, path, "kind"), dotted(path, "kind"));
        if (const auto* parameters = optionalMember(value, "parameters")) {
            // Only the outer object is checked. Its contents are copied unread, so whoever uses
            // the parameters has to check them against the kind.
            function.parameters = objectAt(*parameters, dotted(path, "parameters"));
        }
        function.inputs = featuresAt(member(value, path, "inputs"), dotted(path, "inputs"), false);
        function.outputs = featuresAt(member(value, path, "outputs"), dotted(path, "outputs"), false);
        if (const auto* accepts = optionalMember(value, "acceptsOutputBackings")) {
            function.acceptsOutputBackings = flagAt(*accepts, dotted(path, "acceptsOutputBackings"));
        }
        return function;
    }

    MLModelMetadata metadataAt(const Json& value, const std::string& path) const {
        objectAt(value, path);
        MLModelMetadata metadata;
        // Pairs each key with the field it fills, so a further text field needs just one more row.
        // Fields whose key is missing stay empty.
        const std::pair<const char*, std::string*> texts[] = {{"author", &metadata.author},
                                                              {"shortDescription", &metadata.shortDescription},
                                                              {"version", &metadata.version},
                                                              {"license", &metadata.license}};
        for (const auto& [key, field] : texts) {
            if (const auto* text = optionalMember(value, key)) *field = textAt(*text, dotted(path, key), true);
        }
        if (const auto* creator = optionalMember(value, "creatorDefined")) {
            const auto creatorPath = dotted(path, "creatorDefined");
            for (const auto& [key, text] : objectAt(*creator, creatorPath).items()) {
                // Keys are free, but the values must be texts; a number or a nested object is
                // refused.
                metadata.creatorDefined[key] = textAt(text, creatorPath + "." + key, true);
            }
        }
        return metadata;
    }

private:
    std::string source_;
};

} // namespace

// The parsed tree lives until the end of this call, which the references handed out by the reader
// rely on. The manifest itself keeps copies.
MLModelManifest MLModelManifest::parse(const std::string& text, const std::string& source) {
    Reader reader(source);
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception&) {
        // Replaces the JSON library's exception, so that callers meet the same kind of error for
        // broken syntax as for a wrong value.
        reader.fail("", "is not valid JSON");
    }
    reader.objectAt(root, "the top level");
    if (reader.textAt(reader.member(root, "", "format"), "format") != formatName) {
        reader.fail("format", std::string("is not \"") + formatName + "\"");
    }
    // Version 0 is reported as out of range, version 2 as not supported; only a version equal to
    // formatVersion goes on.
    if (reader.integerAt(reader.member(root, "", "version"), "version", 1, std::numeric_limits<int>::max()) !=
        formatVersion) {
        reader.fail("version", "is not a supported version (" + std::to_string(formatVersion) + ")");
    }

    MLModelManifest manifest;
    if (const auto* metadata = reader.optionalMember(root, "metadata")) {
        manifest.metadata = reader.metadataAt(*metadata, "metadata");
    }
    if (const auto* states = reader.optionalMember(root, "states")) {
        manifest.states = reader.featuresAt(*states, "states", true);
    }
    // The presence of "functions" selects the layout: with it, functions come from the list and
    // function keys at the top level are not read.
    if (const auto* functions = reader.optionalMember(root, "functions")) {
        const auto& list = reader.arrayAt(*functions, "functions");
        if (list.empty()) reader.fail("functions", "is empty");
        std::set<std::string> seen;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto path = "functions[" + std::to_string(i) + "]";
            // Called for its check alone. In a list each function must name itself, so the empty
            // default name passed on the next line never remains.
            reader.member(reader.objectAt(list[i], path), path, "name");
            auto function = reader.functionAt(list[i], path, {});
            if (!seen.insert(function.name).second) reader.fail(path, "repeats the name " + function.name);
            manifest.functions.push_back(std::move(function));
        }
        // The first function in the list is the default unless the manifest chooses another, which
        // must be one of the names collected above.
        manifest.defaultFunction = manifest.functions.front().name;
        if (const auto* chosen = reader.optionalMember(root, "defaultFunction")) {
            manifest.defaultFunction = reader.textAt(*chosen, "defaultFunction");
            if (!seen.count(manifest.defaultFunction)) reader.fail("defaultFunction", "names no function");
        }
    } else {
        // A single-function bundle may declare its function at the top level.
        manifest.functions.push_back(reader.functionAt(root, "", "main"));
        manifest.defaultFunction = "main";
    }
    return manifest;
}

// The result refers into the functions vector, so it must not be used after the manifest is
// destroyed or that vector changes. An empty optional selects the default function, while an empty
// string is looked up like any other name.
const MLModelFunctionSpec& MLModelManifest::function(const std::optional<std::string>& name,
                                                     const std::string& source) const {
    const auto& wanted = name ? *name : defaultFunction;
    for (const auto& function : functions) {
        if (function.name == wanted) return function;
    }
    throw makeMLModelError(MLModelErrorCode::io, "The model " + source + " has no function named " + wanted + ".");
}

// Inputs and outputs come from the given function, whereas states, metadata and the list of names
// belong to the whole manifest and are the same for each function.
MLModelDescription MLModelManifest::description(const MLModelFunctionSpec& function) const {
    MLModelDescription description;
    description.inputDescriptions = function.inputs;
    description.outputDescriptions = function.outputs;
    description.stateDescriptions = states;
    description.metadata = metadata;
    for (const auto& each : functions)
        description.functionNames.push_back(each.name);
    description.defaultFunctionName = defaultFunction;
    return description;
}

} // namespace platform::coreml
