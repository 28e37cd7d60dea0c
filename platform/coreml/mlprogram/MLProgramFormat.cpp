/*
 * Turns a folder holding "model.mil" into a runnable model, and a package into such a folder.
 * Loading parses the text, chooses a function and builds it with its weights and a compute pool;
 * the function and pool go into a kernel, returned with a description of inputs, outputs and
 * states. Compiling reads a package's model, prints its program as text and puts weights and
 * metadata beside it. The two directions meet in "metadata.json": what metadataText and
 * flexibleShapesJson write, readBundleInfo and flexibleShape must accept. Faults found here in the
 * program or its weights throw through fail, while a bad "metadata.json" is passed over.
 */
#include "platform/coreml/mlprogram/MLProgramFormat.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/BundleFiles.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/mlprogram/MLProgramKernel.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "platform/coreml/mlprogram/MilPrinter.hpp"
#include "platform/coreml/mlprogram/PackageManifest.hpp"
#include "platform/coreml/mlprogram/PackageModel.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace platform::coreml::mlprogram {
namespace {

constexpr const char* programFile = "model.mil";
constexpr const char* metadataFile = "metadata.json";
constexpr const char* descriptionFile = "coremldata.bin";
constexpr const char* weightsFolder = "weights";
constexpr const char* modelPathPrefix = "@model_path/";
// 1,048,576 bytes, the limit given to readLimited for "metadata.json"; the program text has its
// own limit in the options.
constexpr std::uint64_t largestMetadata = 1u << 20;

[[noreturn]] void fail(const std::string& description) { throw makeMLModelError(MLModelErrorCode::io, description); }

// Weight files named relative to the bundle, each mapped once per load.
class BundleBlobs : public BlobResolver {
public:
    explicit BundleBlobs(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}

    std::shared_ptr<const WeightBlobFile> file(const std::string& path) override {
        // rfind with position 0 can match only at the start, so this asks whether the path begins
        // with the prefix. The prefix is cut off before resolving:
        // "@model_path/weights/weight.bin" becomes "weights/weight.bin" under the bundle.
        if (path.rfind(modelPathPrefix, 0) != 0) {
            fail("The weight file \"" + path + "\" of " + bundle_.string() + " is not inside the bundle (" +
                 modelPathPrefix + ").");
        }
        // The reference goes straight into the map, so opening the file fills the cache entry. If
        // opening throws, the entry stays null and a later request for the same path tries again.
        // The key is the path as the program spells it.
        auto& slot = files_[path];
        if (!slot)
            slot = WeightBlobFile::open(bundlefiles::resolveInside(bundle_, path.substr(std::strlen(modelPathPrefix))));
        return slot;
    }

private:
    std::filesystem::path bundle_;
    std::map<std::string, std::shared_ptr<const WeightBlobFile>> files_;
};

using FlexibleShapes = std::map<std::string, MLMultiArrayShapeConstraint>;

// A feature of the program's signature, with the sizes its flexible dimensions allow when the
// bundle records them (one range or shape of the feature's rank each; others are ignored).
MLFeatureDescription arrayFeature(const MilFunction::Feature& feature, MLMultiArrayDataType type,
                                  const FlexibleShapes& flexible) {
    MLFeatureDescription description;
    description.name = feature.name;
    description.type = MLFeatureType::multiArray;
    MLMultiArrayConstraint constraint;
    // A scalar has no dimensions but is described with shape {1}, which is also the shape
    // resultArray gives a scalar result.
    constraint.shape = feature.type.dims.empty() ? std::vector<std::int64_t>{1} : feature.type.dims;
    constraint.dataType = type;
    if (auto it = flexible.find(feature.name); it != flexible.end()) {
        const auto& allowed = it->second;
        const auto rank = constraint.shape.size();
        // Sizes are taken whole or not at all. For a feature of shape {1, 80, 3000}, three ranges
        // are kept and two are dropped; among enumerated shapes a single one of another rank drops
        // the set. The feature then keeps just the shape from its signature.
        const bool fits = allowed.type == MLMultiArrayShapeConstraint::Type::range
                              ? allowed.sizeRangeForDimension.size() == rank
                              : std::all_of(allowed.enumeratedShapes.begin(), allowed.enumeratedShapes.end(),
                                            [rank](const auto& shape) { return shape.size() == rank; });
        if (fits) constraint.shapeConstraint = allowed;
    }
    description.multiArrayConstraint = constraint;
    return description;
}

// The flexible shapes of a compiled package as "metadata.json" records them under
// "flexibleShapes": function -> feature -> {"sizeRanges": [[lower, upper], ...]} (upper -1 for
// none) or {"enumeratedShapes": [[...], ...]}.
Json flexibleShapesJson(const std::map<std::string, FlexibleShapes>& functions) {
    Json out = Json::object();
    for (const auto& [function, features] : functions) {
        for (const auto& [feature, allowed] : features) {
            Json entry = Json::object();
            if (allowed.type == MLMultiArrayShapeConstraint::Type::range) {
                Json ranges = Json::array();
                // An unbounded dimension goes out as it is held, for example [1, -1], and
                // flexibleShape reads the negative upper bound back as no limit.
                for (const auto& range : allowed.sizeRangeForDimension)
                    ranges.push_back(Json::array({range.lowerBound, range.upperBound}));
                entry["sizeRanges"] = ranges;
            } else {
                entry["enumeratedShapes"] = allowed.enumeratedShapes;
            }
            // Indexing creates the function's object on first use, so a function without flexible
            // features leaves no key behind.
            out[function][feature] = entry;
        }
    }
    return out;
}

// Sizes within int32, ranges not empty; anything else is left out.
std::optional<MLMultiArrayShapeConstraint> flexibleShape(const Json& entry) {
    // The integer test comes first because get would convert a fractional number instead of
    // refusing it. Zero is an allowed size.
    const auto size = [](const Json& value) {
        return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
               value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    };
    MLMultiArrayShapeConstraint allowed;
    // Ranges win when an entry has both keys. An empty list passes here as a range constraint
    // without dimensions, which arrayFeature then drops, since its shapes have at least one
    // dimension.
    if (auto ranges = entry.find("sizeRanges"); ranges != entry.end() && ranges->is_array()) {
        allowed.type = MLMultiArrayShapeConstraint::Type::range;
        for (const auto& range : *ranges) {
            if (!range.is_array() || range.size() != 2 || !size(range[0]) || !range[1].is_number_integer())
                return std::nullopt;
            const auto lower = range[0].get<std::int64_t>();
            const auto upper = range[1].get<std::int64_t>();
            // The upper bound is checked only when it is a limit: [2, 8] is kept, [5, 3] refuses
            // the whole entry, and [2, -1] skips both tests. Any negative upper bound is stored as
            // -1, so later code has one value to look for.
            if (upper >= 0 && (!size(range[1]) || upper < lower)) return std::nullopt;
            allowed.sizeRangeForDimension.push_back({lower, upper < 0 ? -1 : upper});
        }
        return allowed;
    }
    // An empty list is refused because the rank test in arrayFeature holds trivially for no
    // shapes, and the feature would end up with a constraint that lists nothing.
    if (auto shapes = entry.find("enumeratedShapes"); shapes != entry.end() && shapes->is_array() && !shapes->empty()) {
        allowed.type = MLMultiArrayShapeConstraint::Type::enumerated;
        for (const auto& shape : *shapes) {
            if (!shape.is_array() || !std::all_of(shape.begin(), shape.end(), size)) return std::nullopt;
            allowed.enumeratedShapes.push_back(shape.get<std::vector<std::int64_t>>());
        }
        return allowed;
    }
    return std::nullopt;
}

// The states of every function of the program, so that one state serves them all.
std::vector<MLFeatureDescription> programStates(const MilProgram& program, const std::string& source) {
    std::vector<MLFeatureDescription> states;
    for (const auto& function : program.functions) {
        for (const auto& parameter : function.parameters) {
            if (parameter.type.kind != MilType::Kind::state) continue;
            // A state type wraps the tensor type it holds as its first parameter; element type and
            // dimensions come from there. at() throws if the parameter is absent.
            const auto& held = parameter.type.parameters.at(0);
            const auto type = held.element == MilElementType::fp16   ? MLMultiArrayDataType::float16
                              : held.element == MilElementType::fp32 ? MLMultiArrayDataType::float32
                                                                     : MLMultiArrayDataType::int32;
            // This test admits only fp16 and fp32, so the int32 arm of the choice above is never
            // the type of a state that gets described.
            if (!held.hasKnownShape() || (held.element != MilElementType::fp16 && held.element != MilElementType::fp32))
                fail("The state " + parameter.name + " of " + source +
                     " is not a float16 or float32 tensor of known shape.");
            MLFeatureDescription description;
            description.name = parameter.name;
            description.type = MLFeatureType::state;
            description.stateConstraint = MLStateConstraint{held.dims, type, MLMultiArray::packedStrides(held.dims)};
            // States are matched by name across functions. The first declaration is kept, and a
            // later one must equal it in full, shape, data type and strides included, because one
            // buffer has to suit each function using that name.
            auto same =
                std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.name == parameter.name; });
            if (same == states.end()) {
                states.push_back(std::move(description));
            } else if (!(*same == description)) {
                fail("The functions of " + source + " declare the state " + parameter.name + " differently.");
            }
        }
    }
    return states;
}

// What "metadata.json" adds: the metadata and the default function's name.
struct BundleInfo {
    MLModelMetadata metadata;
    std::string defaultFunction;
    std::map<std::string, FlexibleShapes> flexibleShapes; // by function
};

// A missing or unreadable "metadata.json" adds nothing (it is informational).
BundleInfo readBundleInfo(const std::filesystem::path& bundle) {
    BundleInfo info;
    std::error_code error;
    if (!std::filesystem::is_regular_file(bundle / metadataFile, error)) return info;
    // Fields are filled as they are read, so an exception part way keeps what was set before it.
    // Text that does not parse throws before anything is set. Only JSON and platform errors are
    // swallowed here; others reach the caller.
    try {
        const auto json = Json::parse(bundlefiles::readLimited(bundle / metadataFile, largestMetadata));
        // Takes both the one-element array metadataText writes and a bare object. An empty array
        // stays an array, fails the object test below and adds nothing.
        const auto& entry = json.is_array() && !json.empty() ? json[0] : json;
        if (!entry.is_object()) return info;
        // A missing key and a value that is not a string both give an empty string, so callers
        // need no separate test.
        const auto text = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        info.metadata.author = text("author");
        info.metadata.shortDescription = text("shortDescription");
        info.metadata.license = text("license");
        info.metadata.version = text("version");
        info.defaultFunction = text("defaultFunctionName");
        if (auto it = entry.find("userDefinedMetadata"); it != entry.end() && it->is_object()) {
            for (const auto& [key, value] : it->items()) {
                if (value.is_string()) info.metadata.creatorDefined[key] = value.get<std::string>();
            }
        }
        if (auto it = entry.find("flexibleShapes"); it != entry.end() && it->is_object()) {
            for (const auto& [function, features] : it->items()) {
                if (!features.is_object()) continue;
                for (const auto& [feature, allowed] : features.items()) {
                    // An entry that flexibleShape refuses is skipped by itself; other features of
                    // the same function keep their sizes.
                    if (auto shape = allowed.is_object() ? flexibleShape(allowed) : std::nullopt)
                        info.flexibleShapes[function][feature] = std::move(*shape);
                }
            }
        }
    } catch (const Json::exception&) {
    } catch (const PlatformError&) {
    }
    return info;
}

// The function "metadata.json" names when the program has it, else "main", else the first.
const MilProgram::Function& defaultFunction(const MilProgram& program, const BundleInfo& info) {
    // A name the program lacks is no error here, unlike one asked for in the configuration. The
    // last fallback takes the front of the list, so the program must have at least one function.
    if (const auto* named = program.function(info.defaultFunction)) return *named;
    if (const auto* main = program.function("main")) return *main;
    return program.functions.front();
}

const MilProgram::Function& chosenFunction(const MilProgram& program, const MLModelConfiguration& configuration,
                                           const BundleInfo& info, const std::string& source) {
    // An explicit request is met exactly or fails; falling back to the default would run a
    // different function from the one the caller asked for.
    if (const auto& wanted = configuration.functionName()) {
        if (const auto* function = program.function(*wanted)) return *function;
        fail("The model " + source + " has no function " + *wanted + ".");
    }
    return defaultFunction(program, info);
}

// "metadata.json" of a compiled package, in the form readBundleInfo reads.
std::string metadataText(const PackageModel& model) {
    Json entry = Json::object();
    entry["specificationVersion"] = model.specificationVersion;
    entry["author"] = model.metadata.author;
    entry["shortDescription"] = model.metadata.shortDescription;
    entry["license"] = model.metadata.license;
    entry["version"] = model.metadata.version;
    entry["userDefinedMetadata"] = model.metadata.creatorDefined;
    // Left out when empty, so that reading the bundle back falls through to "main" or the first
    // function.
    if (!model.defaultFunction.empty()) entry["defaultFunctionName"] = model.defaultFunction;
    if (!model.flexibleShapes.empty()) entry["flexibleShapes"] = flexibleShapesJson(model.flexibleShapes);
    // The entry is wrapped in an array of one, whose first element readBundleInfo takes. The
    // argument to dump is the indentation.
    return Json::array({entry}).dump(2);
}

// Copies the weight files the program uses from the package's weights folder.
void copyWeights(const PackageModel& model, const PackageManifest& manifest, const std::filesystem::path& bundle) {
    // A model without weight files needs no weights folder in its package, so this return has to
    // come before the test for one.
    if (model.weightFiles.empty()) return;
    if (manifest.weights.empty())
        fail("The model " + manifest.rootModel.string() + " uses weight files, and its package has no weights folder.");
    files::createDirectories(bundle / weightsFolder);
    for (const auto& name : model.weightFiles) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(manifest.weights / name, error))
            fail("The model " + manifest.rootModel.string() + " uses the weight file " + name +
                 ", which its package lacks.");
        // With no copy options given, copy_file throws if the destination exists, so the bundle
        // must not already hold a weight file of this name.
        std::filesystem::copy_file(bundlefiles::resolveInside(manifest.weights, name), bundle / weightsFolder / name);
    }
}

} // namespace

MLProgramFormat::MLProgramFormat(MLProgramOptions options) : options_(options) {}

bool MLProgramFormat::recognizes(const std::filesystem::path& bundle) const {
    // With the error code overload, a missing or inaccessible path answers false instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(bundle / programFile, error);
}

MLLoadedFunction MLProgramFormat::load(const std::filesystem::path& bundle,
                                       const MLModelConfiguration& configuration) const {
    const auto source = (bundle / programFile).string();
    const auto text = bundlefiles::readLimited(bundle / programFile, options_.maximumProgramBytes);
    const auto program = parseMil(text, source);
    const auto info = readBundleInfo(bundle);
    const auto& chosen = chosenFunction(program, configuration, info, source);

    // Zero or a negative number of threads means all cores.
    const int threads = options_.threads > 0 ? options_.threads : accelerate::allCores();
    // The pool comes before the function, whose constructor uses it, and is shared because the
    // kernel keeps it for later predictions.
    auto pool = std::make_shared<accelerate::ComputePool>(threads);
    // This resolver lives for one load, so its cache of mapped files is not shared between loads.
    BundleBlobs blobs(bundle);
    auto function = std::make_shared<const MilFunction>(chosen, source, blobs, options_, *pool);

    MLLoadedFunction loaded;
    loaded.kindName = formatName;
    // The kernel can promise this because copyInput converts element by element when the array and
    // the buffer differ in type.
    loaded.convertsInputDataTypes = true;
    auto& description = loaded.description;
    std::set<std::string> names;
    const auto flexible = info.flexibleShapes.find(chosen.name);
    // The two arms yield a temporary map, empty when the bundle records nothing for this function;
    // binding it to a const reference keeps it alive to the end of load.
    const auto& allowed = flexible == info.flexibleShapes.end() ? FlexibleShapes{} : flexible->second;
    for (const auto& input : function->inputs()) {
        const auto type = MLProgramKernel::inputDataType(input.type.element);
        if (!type)
            fail("The input " + input.name + " of " + source + " is of " + input.type.describe() +
                 ", which a multi-array cannot carry.");
        description.inputDescriptions.push_back(arrayFeature(input, *type, allowed));
        names.insert(input.name);
    }
    for (const auto& output : function->outputs()) {
        const auto type = MLProgramKernel::outputDataType(output.type.element);
        if (!type)
            fail("The result " + output.name + " of " + source + " is of " + output.type.describe() +
                 ", which a multi-array cannot carry.");
        // The set already holds the input names, so one failed insertion catches both a repeated
        // output and an output named like an input. Results are returned in a map keyed by name,
        // where duplicates would overwrite each other.
        if (!names.insert(output.name).second)
            fail("The model " + source + " gives " + output.name + " twice or also takes it.");
        // An output's range is not a bound: the package writer gives a size it cannot know the
        // range [1, 2], so a real result of thousands of frames would otherwise be refused.
        description.outputDescriptions.push_back(arrayFeature(output, *type, {}));
    }
    // States and function names cover the whole program, while the inputs and outputs above belong
    // to the chosen function alone.
    description.stateDescriptions = programStates(program, source);
    description.metadata = info.metadata;
    for (const auto& each : program.functions)
        description.functionNames.push_back(each.name);
    // Reports the program's default even when the configuration chose another function.
    description.defaultFunctionName = defaultFunction(program, info).name;
    // function is moved from here, so its inputs and outputs must have been read before this line.
    loaded.kernel = std::make_shared<MLProgramKernel>(std::move(function), std::move(pool));
    return loaded;
}

bool MLProgramFormat::recognizesPackage(const std::filesystem::path& package) const {
    return PackageManifest::describesPackage(package);
}

void MLProgramFormat::compilePackage(const std::filesystem::path& package, const std::filesystem::path& bundle) const {
    const auto manifest = PackageManifest::read(package);
    const auto bytes = bundlefiles::readLimited(manifest.rootModel, options_.maximumProgramBytes);
    // The model is read through a view of bytes, which must stay alive and unchanged during the
    // call.
    const auto model = PackageModel::read({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                          manifest.rootModel.string());
    files::createDirectories(bundle);
    // Weights go first: if copying fails in a new folder, "model.mil" does not exist yet and
    // recognizes() does not take the folder for a bundle.
    copyWeights(model, manifest, bundle);
    files::writeAtomically(bundle / programFile, printMil(model.program));
    // Written from the package's description as it stands; load above builds its own description
    // from the program and does not read this file.
    files::writeAtomically(bundle / descriptionFile, model.description);
    files::writeAtomically(bundle / metadataFile, metadataText(model));
}

void MLProgramFormat::registerShared(MLProgramOptions options) {
    MLModelKindRegistry::shared().registerBundleFormat(formatName, std::make_shared<MLProgramFormat>(options));
}

// The format object is built before the registry decides, and is simply dropped if the name is
// taken.
bool MLProgramFormat::registerSharedUnlessPresent() {
    return MLModelKindRegistry::shared().addBundleFormat(formatName, std::make_shared<MLProgramFormat>());
}

} // namespace platform::coreml::mlprogram
