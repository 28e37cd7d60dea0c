/*
 * Decodes a serialized Core ML model into a PackageModel: its MIL program, metadata, weight file
 * names and flexible shapes. ModelReader descends the protobuf message by message, giving each
 * nested message its own ProtoReader, and first builds the program, then the declared description,
 * then checks the two against each other. Entry and nesting counters span the whole read, and
 * weight names and flexible shapes gather in the reader until the end, so one reader serves one
 * model. A broken rule ends the read through ProtoReader::fail, and the code after such a call
 * relies on it not returning.
 */
#include "platform/coreml/mlprogram/PackageModel.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/PackedBits.hpp"
#include "platform/coreml/mlprogram/ProtoReader.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <set>

namespace platform::coreml::mlprogram {
namespace {

using Field = ProtoReader::Field;
using Scalar = MilProgram::Scalar;

// The model kinds of the `Model.Type` oneof other than an ML Program (field 502), by field number.
struct ModelKind {
    // The protobuf field number under which a model of this kind is stored; meeting it at the top
    // level refuses the model by name.
    std::uint32_t number;
    const char* name;
};
constexpr ModelKind otherModelKinds[] = {
    {200, "pipeline classifier"},
    {201, "pipeline regressor"},
    {202, "pipeline"},
    {300, "GLM regressor"},
    {301, "support vector regressor"},
    {302, "tree ensemble regressor"},
    {303, "neural network regressor"},
    {304, "Bayesian probit regressor"},
    {400, "GLM classifier"},
    {401, "support vector classifier"},
    {402, "tree ensemble classifier"},
    {403, "neural network classifier"},
    {404, "k-nearest-neighbours classifier"},
    {500, "neural network"},
    {501, "item similarity recommender"},
    {555, "custom model"},
    {556, "linked model"},
    {560, "class confidence thresholding"},
    {600, "one-hot encoder"},
    {601, "imputer"},
    {602, "feature vectorizer"},
    {603, "dictionary vectorizer"},
    {604, "scaler"},
    {606, "categorical mapping"},
    {607, "normalizer"},
    {609, "array feature extractor"},
    {610, "non-maximum suppression"},
    {900, "identity"},
    {2000, "text classifier"},
    {2001, "word tagger"},
    {2002, "vision feature print"},
    {2003, "sound analysis preprocessing"},
    {2004, "gazetteer"},
    {2005, "word embedding"},
    {2006, "audio feature print"},
    {3000, "serialized model"},
};

// Null means the number belongs to no listed kind, which lets the caller treat the field as merely
// unknown rather than as another kind of model.
const char* otherModelKind(std::uint32_t number) {
    for (const auto& kind : otherModelKinds) {
        if (kind.number == number) return kind.name;
    }
    return nullptr;
}

// `DataType` of MIL.proto.
std::optional<MilElementType> elementOfDataType(std::int64_t code) {
    // Code 0, which is what an absent field leaves in the caller, has no entry, so a tensor type
    // that omits its data type is refused like an unknown one.
    static const std::map<std::int64_t, MilElementType> types{
        {1, MilElementType::boolean},  {2, MilElementType::string},  {10, MilElementType::fp16},
        {11, MilElementType::fp32},    {12, MilElementType::fp64},   {13, MilElementType::bf16},
        {21, MilElementType::int8},    {22, MilElementType::int16},  {23, MilElementType::int32},
        {24, MilElementType::int64},   {25, MilElementType::int4},   {31, MilElementType::uint8},
        {32, MilElementType::uint16},  {33, MilElementType::uint32}, {34, MilElementType::uint64},
        {35, MilElementType::uint4},   {36, MilElementType::uint2},  {37, MilElementType::uint1},
        {38, MilElementType::uint6},   {39, MilElementType::uint3},  {40, MilElementType::fp8e4m3fn},
        {41, MilElementType::fp8e5m2},
    };
    auto it = types.find(code);
    if (it == types.end()) return std::nullopt;
    return it->second;
}

// `ArrayFeatureType.ArrayDataType` of FeatureTypes.proto.
std::optional<MilElementType> elementOfArrayDataType(std::int64_t code) {
    // This numbering differs from the one in elementOfDataType, so the two functions are not
    // interchangeable. In the codes listed the low byte is the width in bits: 0x10010 ends in
    // 0x10, which is 16, for fp16, and 0x20008 ends in 8 for int8.
    switch (code) {
    case 0x10010: return MilElementType::fp16;
    case 0x10020: return MilElementType::fp32;
    case 0x10040: return MilElementType::fp64;
    case 0x20008: return MilElementType::int8;
    case 0x20020: return MilElementType::int32;
    default: return std::nullopt;
    }
}

// The opset of a function as compiled text spells it: "CoreML5" ... "CoreML8" are iOS 15 to 18,
// "CoreML9" is iOS 26.
std::optional<std::string> textOpset(const std::string& opset) {
    // The translated spelling is what the program keeps, but a function's body is stored under the
    // original one, so readFunction needs both.
    static const std::map<std::string, std::string> opsets{
        {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}, {"CoreML9", "ios26"},
    };
    auto it = opsets.find(opset);
    if (it == opsets.end()) return std::nullopt;
    return it->second;
}

// A name the MIL text can carry: [A-Za-z_][A-Za-z0-9_]*, and not a word the text reads as a number.
bool isIdentifier(std::string_view name) {
    // The empty check must come first, since name[0] and begin() + 1 need a character. "_x1"
    // passes and "1x" does not. The ranges are plain ASCII, so the answer does not depend on the
    // locale.
    const auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto part = [&](char c) { return start(c) || (c >= '0' && c <= '9'); };
    return !name.empty() && start(name[0]) && std::all_of(name.begin() + 1, name.end(), part) && name != "inf" &&
           name != "nan";
}

// Used for failure texts: {1, -1, 8} becomes "[1, ?, 8]", and a scalar's empty list becomes "[]".
std::string shapeText(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return text + "]";
}

// A feature of the model's description: its name, what kind of value it is and, for arrays and
// states, its element type and (default) shape.
struct DeclaredFeature {
    std::string name;
    std::string kind; // "multiArray", "state", or what else it is ("an image", ...)
    // Filled only for arrays and states. For any other kind the default stays, which is why
    // checkParameter compares the kind before it looks at element or shape.
    MilElementType element = MilElementType::fp32;
    std::vector<std::int64_t> shape;
    MLMultiArrayShapeConstraint flexibility;
    // Where the feature stands in the model's bytes, kept so that a mismatch found later, against
    // the program, can still point at the feature.
    std::size_t offset = 0;
};

// One function's side of the interface as the description tells it. Its names are plain text here
// and gain meaning only when checkFunction finds them in the program.
struct DeclaredFunction {
    std::string name;
    std::vector<DeclaredFeature> inputs;
    std::vector<DeclaredFeature> outputs;
    std::vector<DeclaredFeature> states;
    std::size_t offset = 0;
};

// Either `functions` is filled and then alone is checked, or it is empty and `main` is checked
// against one function chosen by describedFunction.
struct DeclaredModel {
    DeclaredFunction main; // the model-level lists, of a single-function model
    std::vector<DeclaredFunction> functions;
    std::string defaultFunction;
    MLModelMetadata metadata;
};

// The key and the value field of one map entry (key = field 1, value = field 2).
struct MapEntry {
    // Stays empty when the entry has no key field. Callers that need a name refuse that through
    // isIdentifier.
    std::string key;
    // Kept undecoded, because a map's value may be a message or a text and only the caller knows
    // which.
    std::optional<Field> value;
    std::size_t offset = 0;
};

class ModelReader {
public:
    explicit ModelReader(const std::string& source) : source_(source) {}

    // Protobuf fields may arrive in any order, so the loop only remembers where the program and
    // the description are. They are decoded afterwards in the order their checks need.
    PackageModel read(std::span<const std::uint8_t> bytes) {
        ProtoReader message(bytes, 0, source_);
        PackageModel model;
        std::optional<Field> program, description;
        std::optional<std::uint32_t> unknown;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: model.specificationVersion = message.int32(*field); break;
            case 2: once(message, description, *field); break;
            case 502: once(message, program, *field); break;
            default:
                // A known other kind fails at once, before the version is looked at, so the user
                // reads what the model is rather than a complaint about its version.
                if (const char* kind = otherModelKind(field->number))
                    message.fail(*field, std::string("the model is a ") + kind + " (field " +
                                             std::to_string(field->number) + "), and only ML Programs run here");
                // Only the first unknown field is remembered, and it matters only if no program
                // turns up. Beside a program, unknown fields are tolerated.
                if (!unknown) unknown = field->number;
            }
        }
        // The version is checked before any nested message is decoded, since the field numbers
        // used below are read only for these versions.
        checkVersion(message, model.specificationVersion);
        if (!program) {
            message.fail(
                0, "the model holds no ML Program" +
                       (unknown ? " (its kind, field " + std::to_string(*unknown) + ", is unknown)" : std::string()));
        }
        // Reading the program also collects the weight file names. It must come before the
        // description's checks, which compare each feature with the program's types.
        model.program = readProgram(message.nested(*program));
        if (!description) message.fail(0, "the model has no description of its inputs and outputs");
        const auto declared = readDescription(message.nested(*description));
        // The reader passed here is a new one over the same bytes; the checks use it only to place
        // and raise failures.
        checkDescription(declared, model.program, message.nested(*description));
        model.defaultFunction = declared.defaultFunction;
        model.metadata = declared.metadata;
        // The description is also kept as its raw serialized bytes, beside the parts decoded from
        // it.
        model.description.assign(reinterpret_cast<const char*>(description->bytes.data()), description->bytes.size());
        // Copied from a set, so the names come out sorted and each appears once however many
        // constants use the file.
        model.weightFiles.assign(weightFiles_.begin(), weightFiles_.end());
        model.flexibleShapes = std::move(flexibleShapes_);
        return model;
    }

private:
    // Guards the depth of nested blocks, values and types.
    class Nesting {
    public:
        // Levels of blocks, values and types add up in one counter. An inline constant in a
        // function's body stands at level 2, inside the block at level 1, and its type at level 3.
        // Exactly deepestNesting levels are still accepted. The limit keeps the recursive readers
        // from exhausting the call stack on a deeply nested model.
        Nesting(ModelReader& reader, const ProtoReader& at) : reader_(reader) {
            if (++reader_.depth_ > PackageModel::deepestNesting)
                at.fail(at.offset(),
                        "nesting is deeper than " + std::to_string(PackageModel::deepestNesting) + " levels");
        }
        ~Nesting() { --reader_.depth_; }
        // A copy would lower the depth a second time when destroyed, so copying is ruled out.
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        ModelReader& reader_;
    };

    static void checkVersion(const ProtoReader& message, std::int32_t version) {
        if (version < PackageModel::oldestVersion || version > PackageModel::newestVersion) {
            message.fail(0, "the specification version " + std::to_string(version) + " is not one of " +
                                std::to_string(PackageModel::oldestVersion) + " to " +
                                std::to_string(PackageModel::newestVersion) + ", the ML Program versions read here");
        }
    }

    // Keeps a field that may appear once (a sub-message or a member of a oneof).
    static void once(const ProtoReader& message, std::optional<Field>& slot, const Field& field) {
        // Ordinary protobuf parsing merges a repeated sub-message or lets the last member of a
        // oneof win. Here the second occurrence is refused, so the result never depends on such
        // merging.
        if (slot) message.fail(field, "field " + std::to_string(field.number) + " appears twice");
        slot = field;
    }

    // The member a message holds of its oneof of fields `first` to `last`; without one, a failure
    // saying what it should have held and naming the first field it holds beyond them (a member
    // newer than this reader).
    static Field member(ProtoReader message, std::uint32_t first, std::uint32_t last, const std::string& expected) {
        // The reader is taken by value, so scanning it does not move the caller's. Since the whole
        // range shares one slot, two different members, say fields 1 and 2, are refused just like
        // one given twice.
        std::optional<Field> member;
        std::optional<std::uint32_t> unknown;
        // Taken before the first next(), so that the failure points at where the scan began and
        // not at where it stopped.
        const auto start = message.offset();
        while (auto field = message.next()) {
            if (field->number >= first && field->number <= last)
                once(message, member, *field);
            else if (!unknown)
                unknown = field->number;
        }
        if (!member) {
            message.fail(start, expected + (unknown ? " (it holds the unknown field " + std::to_string(*unknown) + ")"
                                                    : std::string()));
        }
        return *member;
    }

    // Charges entries to one budget for the whole model, before the caller stores them, so a small
    // file cannot ask for unbounded memory.
    void count(const ProtoReader& at, std::size_t offset, std::size_t entries = 1) {
        // Compares with what is left instead of adding first, because the sum could overflow.
        // entries_ never passes the limit, so the subtraction cannot wrap: with 1 left, one entry
        // is accepted and two are refused.
        if (entries > PackageModel::largestEntryCount - entries_)
            at.fail(offset, "the model holds more than " + std::to_string(PackageModel::largestEntryCount) +
                                " entries (operations, values, dimensions, constant values)");
        entries_ += entries;
    }

    // `what` only words the failure. As an empty text is refused too, callers can take an empty
    // name to mean that the field was absent.
    std::string identifier(const ProtoReader& message, const Field& field, const char* what) const {
        auto text = message.text(field);
        if (!isIdentifier(text))
            message.fail(field,
                         std::string("the ") + what + " \"" + printable(text) + "\" is not a name MIL text can carry");
        return text;
    }

    static std::string printable(const std::string& text) {
        std::string shown;
        for (const char c : text.substr(0, 40))
            shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        return shown;
    }

    // If a key or value is repeated within one entry, the last one counts. Uniqueness between
    // entries is left to the callers, who know what a repeated key would mean.
    MapEntry mapEntry(const ProtoReader& outer, const Field& field) const {
        auto entry = outer.nested(field);
        MapEntry result;
        result.offset = field.offset;
        while (auto each = entry.next()) {
            if (each->number == 1) result.key = entry.text(*each);
            if (each->number == 2) result.value = *each;
        }
        return result;
    }

    // The value message of a map entry; an absent value is the empty message.
    ProtoReader entryValue(const ProtoReader& outer, const MapEntry& entry) const {
        if (entry.value) return outer.nested(*entry.value);
        // The entry's offset is passed on so that a failure inside the empty message still points
        // at the entry.
        return ProtoReader({}, entry.offset, source_);
    }

    // ---- MIL.proto ----

    MilProgram readProgram(ProtoReader message) {
        MilProgram program;
        // A zero integer may be left out of the encoding, so an absent version reads as 0.
        program.version = "0";
        std::set<std::string> names;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: program.version = std::to_string(message.int64(*field)); break;
            case 2: {
                const auto entry = mapEntry(message, *field);
                // The key is checked before the function is read, because the name goes unescaped
                // into later failure texts.
                if (!isIdentifier(entry.key))
                    message.fail(*field, "the function name \"" + printable(entry.key) + "\" is not a MIL name");
                // A protobuf map would quietly keep one of two equal keys; here the model is
                // refused. The functions themselves stay in the order of the message.
                if (!names.insert(entry.key).second) message.fail(*field, "two functions are named " + entry.key);
                program.functions.push_back(readFunction(entry.key, entryValue(message, entry)));
                break;
            }
            case 4: program.attributes.push_back(readAttribute(message, *field)); break;
            default: break; // the docString (3) and fields newer than this reader
            }
        }
        // describedFunction counts on this: it may take the first function without checking that
        // there is one.
        if (program.functions.empty()) message.fail(message.offset(), "the ML Program has no function");
        sortByName(message, program.attributes, "program attribute");
        return program;
    }

    // Sorts arguments or attributes by name (entry order carries no meaning) and refuses a name given twice.
    static void sortByName(const ProtoReader& message, std::vector<MilProgram::Argument>& list, const char* what) {
        // Equal names become neighbours only after sorting, which is what lets adjacent_find see
        // them. The names b, a, b sort to a, b, b, and the repeated b is then refused.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        const auto twice =
            std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name == b.name; });
        if (twice != list.end())
            message.fail(message.offset(), std::string("the ") + what + " " + twice->name + " is given twice");
    }

    // A function may carry several bodies, one per opset. They are held as readers and only the
    // one for the function's own opset is decoded, so the others are neither checked nor counted
    // beyond their map entry.
    MilProgram::Function readFunction(const std::string& functionName, ProtoReader message) {
        count(message, message.offset());
        MilProgram::Function function;
        function.name = functionName;
        std::string opset;
        // The opset field may follow the bodies, so no body can be chosen until the loop ends.
        std::map<std::string, ProtoReader> bodies;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: function.parameters.push_back(readVariable(message.nested(*field), "parameter")); break;
            case 2: opset = message.text(*field); break;
            case 3: {
                count(message, field->offset);
                const auto entry = mapEntry(message, *field);
                if (!bodies.emplace(entry.key, entryValue(message, entry)).second)
                    message.fail(*field,
                                 "the function " + functionName + " has two bodies for " + printable(entry.key));
                break;
            }
            case 4: function.attributes.push_back(readAttribute(message, *field)); break;
            default: break;
            }
        }
        const auto spelled = textOpset(opset);
        if (!spelled)
            message.fail(message.offset(),
                         "the function " + functionName + " has the unknown opset \"" + printable(opset) + "\"");
        function.opset = *spelled;
        // Looked up by the spelling in the model, not by the translated one: a function of
        // "CoreML7" gets opset "ios17", but its body is found under "CoreML7".
        const auto body = bodies.find(opset);
        if (body == bodies.end())
            message.fail(message.offset(), "the function " + functionName + " has no body for its opset " + opset);
        function.body = readBlock(body->second);
        sortByName(message, function.attributes, "function attribute");
        return function;
    }

    // Serves parameters, block inputs and operation outputs alike; `what` tells them apart in
    // failures. The type is decoded after the loop so that a missing name or type is reported
    // first.
    MilProgram::Variable readVariable(ProtoReader message, const char* what) {
        count(message, message.offset());
        MilProgram::Variable variable;
        std::optional<Field> type;
        while (auto field = message.next()) {
            if (field->number == 1) variable.name = identifier(message, *field, what);
            if (field->number == 2) once(message, type, *field);
        }
        if (variable.name.empty()) message.fail(message.offset(), std::string("a ") + what + " has no name");
        if (!type) message.fail(message.offset(), std::string("the ") + what + " " + variable.name + " has no type");
        variable.type = readType(message.nested(*type));
        return variable;
    }

    // Blocks hold operations and operations hold blocks, so this and readOperation call each
    // other; the nesting guard here bounds both. Operations keep their order in the message.
    MilProgram::Block readBlock(ProtoReader message) {
        const Nesting nesting(*this, message);
        count(message, message.offset());
        MilProgram::Block block;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: block.inputs.push_back(readVariable(message.nested(*field), "block input")); break;
            case 2:
                count(message, field->offset);
                block.outputs.push_back(identifier(message, *field, "block output"));
                break;
            case 3: block.operations.push_back(readOperation(message.nested(*field))); break;
            default: break; // attributes (4): nothing runs differently by them
            }
        }
        return block;
    }

    // The type field may come after the inputs, so whether the operation has a kind can be judged
    // only once all fields are read. The duplicate checks wait as well, because their messages
    // name that kind.
    MilProgram::Operation readOperation(ProtoReader message) {
        count(message, message.offset());
        MilProgram::Operation operation;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: operation.kind = identifier(message, *field, "operation type"); break;
            case 2: operation.arguments.push_back(readArgument(message, *field)); break;
            case 3: operation.outputs.push_back(readVariable(message.nested(*field), "operation output")); break;
            case 4: operation.blocks.push_back(readBlock(message.nested(*field))); break;
            case 5: operation.attributes.push_back(readAttribute(message, *field)); break;
            default: break;
            }
        }
        if (operation.kind.empty()) message.fail(message.offset(), "an operation has no type");
        // The joined text is a temporary that lives until the call returns, so the pointer from
        // c_str() stays valid inside sortByName.
        sortByName(message, operation.arguments, ("input of " + operation.kind).c_str());
        sortByName(message, operation.attributes, ("attribute of " + operation.kind).c_str());
        return operation;
    }

    // One entry of `Operation.inputs`: a parameter name and its bindings; several bindings make a tuple.
    MilProgram::Argument readArgument(const ProtoReader& outer, const Field& field) {
        count(outer, field.offset);
        const auto entry = mapEntry(outer, field);
        if (!isIdentifier(entry.key))
            outer.fail(field, "the input name \"" + printable(entry.key) + "\" is not a MIL name");
        MilProgram::Argument argument;
        argument.name = entry.key;
        // An entry without a value gives an empty message here, so it ends in the same "bound to
        // nothing" failure as a value with no bindings.
        auto bindings = entryValue(outer, entry);
        std::vector<MilProgram::Value> values;
        while (auto each = bindings.next()) {
            if (each->number == 1) values.push_back(readBinding(bindings.nested(*each)));
        }
        if (values.empty()) outer.fail(field, "the input " + entry.key + " is bound to nothing");
        // One binding is stored as itself, several as a tuple in binding order. An input bound to
        // three variables gives a tuple of three references, while one bound to a single variable
        // gives just that reference. A reader of list inputs must therefore accept both forms.
        if (values.size() == 1) {
            argument.value = std::move(values.front());
        } else {
            argument.value.kind = MilProgram::Value::Kind::tuple;
            argument.value.members = std::move(values);
        }
        return argument;
    }

    // Field 1 names a variable and field 2 holds an inline value. The name is checked for its form
    // only; whether such a variable exists is not looked up here.
    MilProgram::Value readBinding(ProtoReader message) {
        count(message, message.offset());
        const auto bound = member(message, 1, 2, "a binding names no variable and holds no value");
        if (bound.number == 2) return readValue(message.nested(bound));
        MilProgram::Value value;
        value.kind = MilProgram::Value::Kind::reference;
        value.name = identifier(message, bound, "variable");
        return value;
    }

    MilProgram::Argument readAttribute(const ProtoReader& outer, const Field& field) {
        count(outer, field.offset);
        const auto entry = mapEntry(outer, field);
        if (!isIdentifier(entry.key))
            outer.fail(field, "the attribute name \"" + printable(entry.key) + "\" is not a MIL name");
        // Unlike the entries read through entryValue, an attribute must carry its value, and this
        // check also guards the dereference below.
        if (!entry.value) outer.fail(field, "the attribute " + entry.key + " has no value");
        return {entry.key, readValue(outer.nested(*entry.value))};
    }

    // ---- types ----

    MilType readType(ProtoReader message) {
        // Types can contain types, through wrapping and readTupleType, so each level takes a place
        // in the nesting count.
        const Nesting nesting(*this, message);
        count(message, message.offset());
        const auto held = member(message, 1, 5, "a type is none of tensor, list, tuple, dictionary and state");
        auto inner = message.nested(held);
        switch (held.number) {
        case 1: return readTensorType(inner);
        case 2: return wrapping(MilType::Kind::list, inner, {1}, "list");
        case 3: return readTupleType(inner);
        case 4: return wrapping(MilType::Kind::dictionary, inner, {1, 2}, "dictionary");
        // member() lets through only fields 1 to 5, so this branch is field 5, the state type.
        default: {
            auto state = wrapping(MilType::Kind::state, inner, {1}, "state");
            // wrapping() returns one parameter for each requested field, so index 0 exists. Later
            // checks take a state's first parameter as a tensor and rely on this rule.
            if (!state.parameters[0].isTensor()) message.fail(held.offset, "a state must hold a tensor");
            return state;
        }
        }
    }

    // A list, dictionary or state type: the types in `fields`, each required.
    MilType wrapping(MilType::Kind kind, ProtoReader message, std::vector<std::uint32_t> fields, const char* what) {
        // Slot i belongs to fields[i], so the parameters follow the order asked for and not that
        // of the message. A dictionary whose field 2 is written before its field 1 still gets the
        // type of field 1 as its first parameter.
        std::vector<std::optional<Field>> found(fields.size());
        while (auto field = message.next()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (field->number == fields[i]) once(message, found[i], *field);
            }
        }
        MilType type;
        type.kind = kind;
        for (const auto& field : found) {
            if (!field) message.fail(message.offset(), std::string("a ") + what + " type lacks a member type");
            type.parameters.push_back(readType(message.nested(*field)));
        }
        return type;
    }

    MilType readTupleType(ProtoReader message) {
        MilType type;
        type.kind = MilType::Kind::tuple;
        while (auto field = message.next()) {
            if (field->number == 1) type.parameters.push_back(readType(message.nested(*field)));
        }
        // An empty tuple type is refused, so each tuple type kept has at least one parameter.
        if (type.parameters.empty()) message.fail(message.offset(), "a tuple type has no members");
        return type;
    }

    // The message states its rank and also lists its dimensions. Both are collected first and must
    // agree, so a type that says rank 4 and lists three dimensions is refused rather than guessed
    // at. A scalar has rank 0 and no dimensions.
    MilType readTensorType(ProtoReader message) {
        std::int64_t dataType = 0;
        std::int64_t rank = 0;
        std::vector<std::int64_t> dims;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: dataType = message.int32(*field); break;
            case 2: rank = message.int64(*field); break;
            case 3:
                // Tested before the next dimension is stored, so the list never grows past the
                // limit.
                if (dims.size() >= PackageModel::largestRank)
                    message.fail(*field,
                                 "a tensor has more than " + std::to_string(PackageModel::largestRank) + " dimensions");
                count(message, field->offset);
                dims.push_back(readDimension(message.nested(*field)));
                break;
            default: break; // attributes (4)
            }
        }
        const auto element = elementOfDataType(dataType);
        if (!element)
            message.fail(message.offset(),
                         "the tensor element type " + std::to_string(dataType) + " is not a MIL data type");
        // Must come before the comparison below, whose cast to unsigned would turn a negative rank
        // into a huge number.
        if (rank < 0) message.fail(message.offset(), "tensors of unknown rank are not supported");
        if (static_cast<std::uint64_t>(rank) != dims.size())
            message.fail(message.offset(), "a tensor of rank " + std::to_string(rank) + " lists " +
                                               std::to_string(dims.size()) + " dimensions");
        return MilType::tensor(*element, std::move(dims));
    }

    // Gives the size, or -1 for a dimension known only at run time; the rest of the reader tests
    // for that with `< 0`.
    std::int64_t readDimension(ProtoReader message) {
        const auto held = member(message, 1, 2, "a dimension is neither constant nor unknown");
        auto inner = message.nested(held);
        // Field 1 of the inner message is the size or the variadic mark, depending on which member
        // is held. If it is absent these defaults stand: a constant dimension of 0, or an unknown
        // one that is not variadic.
        std::uint64_t size = 0;
        bool variadic = false;
        while (auto field = inner.next()) {
            if (field->number != 1) continue;
            if (held.number == 1)
                size = inner.uint64(*field);
            else
                variadic = inner.boolean(*field);
        }
        if (held.number == 2) {
            if (variadic) message.fail(held.offset, "variadic dimensions are not supported");
            return -1;
        }
        // Sizes are held to the int32 range, which also makes the cast to a signed number exact.
        if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            message.fail(held.offset, "the dimension " + std::to_string(size) + " is above 2147483647");
        return static_cast<std::int64_t>(size);
    }

    // ---- values ----

    MilProgram::Value readValue(ProtoReader message) {
        const Nesting nesting(*this, message);
        count(message, message.offset());
        std::optional<Field> type, data;
        std::optional<std::uint32_t> unknown;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: break; // docString
            case 2: once(message, type, *field); break;
            // Both ways of holding data share one slot, so a value with an inline part and a
            // weight-file part is refused.
            case 3:
            case 5: once(message, data, *field); break;
            default:
                if (!unknown) unknown = field->number;
            }
        }
        if (!type) message.fail(message.offset(), "a value has no type");
        if (!data) {
            message.fail(message.offset(), "a value holds no data" + (unknown ? " (it holds the unknown field " +
                                                                                    std::to_string(*unknown) + ")"
                                                                              : std::string()));
        }
        // The type is decoded first, wherever it stands in the message, because it decides how the
        // stored data is checked and unpacked.
        const auto valueType = readType(message.nested(*type));
        if (data->number == 5) return literalValue(readBlob(valueType, message.nested(*data)));
        return readImmediate(valueType, message.nested(*data));
    }

    static MilProgram::Value literalValue(MilProgram::Literal literal) {
        MilProgram::Value value;
        value.kind = MilProgram::Value::Kind::literal;
        value.literal = std::move(literal);
        return value;
    }

    // Records where a constant lies without opening the file; the offset is kept as read.
    MilProgram::Literal readBlob(const MilType& type, ProtoReader message) {
        if (!type.isTensor()) message.fail(message.offset(), "a weight-file value must be a tensor");
        std::string file;
        std::uint64_t offset = 0;
        while (auto field = message.next()) {
            if (field->number == 1) file = message.text(*field);
            if (field->number == 2) offset = message.uint64(*field);
        }
        constexpr std::string_view prefix = "@model_path/";
        const auto slash = file.rfind('/');
        // Only the part after the last slash is kept. "@model_path/weights/weight.bin" gives
        // "weight.bin", and a text without a slash gives an empty name, which is refused below.
        const auto base = slash == std::string::npos ? std::string() : file.substr(slash + 1);
        // The name must be a plain file name, since it is joined to the weights folder below: "."
        // and ".." would name folders. The string_view is given its length of 2 because the second
        // character is a NUL, which would otherwise end the text.
        if (!file.starts_with(prefix) || base.empty() || base == "." || base == ".." ||
            base.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) {
            message.fail(message.offset(), "the weight file \"" + printable(file) +
                                               "\" is not a file of the package (" + std::string(prefix) + "...)");
        }
        weightFiles_.insert(base);
        MilProgram::Literal literal;
        literal.type = type;
        // The path is rebuilt from the prefix, the weights folder and the bare name, so folders
        // named in the model's own path have no effect.
        literal.blob = MilProgram::Literal::Blob{"@model_path/weights/" + base, offset};
        return literal;
    }

    MilProgram::Value readImmediate(const MilType& type, ProtoReader message) {
        const auto held = member(message, 1, 4, "an immediate value is none of tensor, tuple, list and dictionary");
        // The declared type and the kind of data actually held are stored separately in the
        // message; this refuses a value where they differ, such as a tuple declared as a tensor.
        const auto kindOf = [&](MilType::Kind kind, const char* what) {
            if (type.kind != kind)
                message.fail(held.offset, std::string("a ") + what + " value is declared " + type.describe());
        };
        auto inner = message.nested(held);
        switch (held.number) {
        case 1: {
            kindOf(MilType::Kind::tensor, "tensor");
            MilProgram::Literal literal;
            literal.type = type;
            literal.values = readTensorValues(type, inner);
            return literalValue(std::move(literal));
        }
        case 2: kindOf(MilType::Kind::tuple, "tuple"); return readTuple(inner);
        case 3: message.fail(held.offset, "list values are not supported");
        default: kindOf(MilType::Kind::dictionary, "dictionary"); return literalValue(readDictionary(type, inner));
        }
    }

    // Each member is a complete value with its own type, read through readValue again, so nested
    // tuples are bounded by the same nesting count.
    MilProgram::Value readTuple(ProtoReader message) {
        MilProgram::Value tuple;
        tuple.kind = MilProgram::Value::Kind::tuple;
        while (auto field = message.next()) {
            if (field->number == 1) tuple.members.push_back(readValue(message.nested(*field)));
        }
        return tuple;
    }

    MilProgram::Literal readDictionary(const MilType& type, ProtoReader message) {
        MilProgram::Literal literal;
        literal.type = type;
        while (auto field = message.next()) {
            if (field->number != 1) continue;
            auto pair = message.nested(*field);
            std::optional<Field> key, value;
            while (auto each = pair.next()) {
                // Each pair needs exactly one key and one value: a second is refused here and a
                // missing one below, before either is dereferenced.
                if (each->number == 1) once(pair, key, *each);
                if (each->number == 2) once(pair, value, *each);
            }
            if (!key || !value) message.fail(field->offset, "a dictionary entry lacks its key or its value");
            literal.entries.emplace_back(scalarOf(pair.nested(*key)), scalarOf(pair.nested(*value)));
        }
        return literal;
    }

    // A dictionary key or value: a value holding one scalar.
    Scalar scalarOf(ProtoReader message) {
        // The order of the tests matters: the literal is looked at only once the kind says there
        // is one. A tensor of shape [1] is refused although it holds one value, because only an
        // empty list of dimensions counts as a scalar. A nested dictionary is refused because it
        // has entries but no values.
        const auto value = readValue(message);
        if (value.kind != MilProgram::Value::Kind::literal || value.literal->blob ||
            value.literal->values.size() != 1 || !value.literal->type.dims.empty()) {
            message.fail(message.offset(), "a dictionary key or value must be a single scalar");
        }
        return value.literal->values.front();
    }

    // The product of the dimensions: 1 for a scalar, and 0 once any dimension is 0. Unknown sizes
    // are refused, since a constant must have a definite number of values.
    std::int64_t elementsOf(const MilType& type, const ProtoReader& message) {
        std::int64_t count = 1;
        for (const auto d : type.dims) {
            if (d < 0) message.fail(message.offset(), "a constant of " + type.describe() + " has no known shape");
            // Dividing the limit avoids a product that could overflow. Were the limit 100, the
            // shape [7, 20] would fail at its second step, as 7 is more than 100 / 20 = 5. The
            // test for 0 keeps the division defined.
            if (d != 0 && count > static_cast<std::int64_t>(PackageModel::largestEntryCount) / d)
                message.fail(message.offset(), "the constant " + type.describe() + " is too large to hold inline");
            count *= d;
        }
        return count;
    }

    std::vector<Scalar> readTensorValues(const MilType& type, ProtoReader message) {
        const auto expected = elementsOf(type, message);
        // The values are charged to the model's budget before any is decoded, so many constants
        // that are each small enough still cannot exceed the total.
        count(message, message.offset(), static_cast<std::size_t>(expected));
        // One of the storage forms must be present even for a constant of no elements.
        const auto held = member(message, 1, 7, "a " + type.describe() + " constant holds no values");
        const auto element = type.element;
        const auto refuse = [&](const char* stored) {
            message.fail(held.offset, std::string("a ") + type.describe() + " constant holds " + stored);
        };
        if (element == MilElementType::bf16 || element == MilElementType::fp8e4m3fn ||
            element == MilElementType::fp8e5m2)
            refuse("values of a type whose inline form is not known");
        auto wrapper = message.nested(held);
        const auto limit = static_cast<std::size_t>(expected);
        std::vector<Scalar> values;
        switch (held.number) {
        case 1:
            if (!isFloat(element)) refuse("floats");
            values = floats(wrapper, limit);
            break;
        case 2:
        case 5:
            if (!isInteger(element)) refuse("integers");
            // Fields 2 and 5 share one varint encoding; the flag adds the 32-bit range check for
            // field 2 alone.
            values = integers(wrapper, limit, held.number == 2);
            break;
        case 3:
            if (element != MilElementType::boolean) refuse("bools");
            values = bools(wrapper, limit);
            break;
        case 4:
            if (element != MilElementType::string) refuse("strings");
            values = strings(wrapper, limit);
            break;
        case 6:
            if (!isFloat(element)) refuse("doubles");
            values = doubles(wrapper, limit);
            break;
        default: values = fromBytes(type, wrapper, limit); break;
        }
        // The count must match exactly: a [2, 3] constant needs 6 values, and a single value is
        // not spread over the shape.
        if (values.size() != limit)
            message.fail(held.offset,
                         "a " + type.describe() + " constant holds " + std::to_string(values.size()) + " values");
        return values;
    }

    static Scalar real(double value) {
        Scalar scalar;
        scalar.kind = Scalar::Kind::real;
        scalar.real = value;
        return scalar;
    }

    // Fills `real` as well, so a reader that wants a number need not look at the kind. Beyond 2^53
    // in magnitude that copy may be rounded, while `integer` stays exact.
    static Scalar integer(std::int64_t value) {
        Scalar scalar;
        scalar.kind = Scalar::Kind::integer;
        scalar.integer = value;
        scalar.real = static_cast<double>(value);
        return scalar;
    }

    // The repeated scalars of a tensor value's wrapper message (its field 1), as stored.
    template <class Raw>
    static std::vector<Raw> wrapped(ProtoReader wrapper, std::size_t limit,
                                    void (ProtoReader::*append)(const Field&, std::vector<Raw>&, std::size_t) const) {
        // A writer may split a repeated field over several records, so each field 1 adds to the
        // same list in order. The member pointer selects the wire encoding, and the limit goes
        // along with each call so that it covers the list and not one record.
        std::vector<Raw> raw;
        while (auto field = wrapper.next()) {
            if (field->number == 1) (wrapper.*append)(*field, raw, limit);
        }
        return raw;
    }

    static std::vector<Scalar> floats(const ProtoReader& wrapper, std::size_t limit) {
        std::vector<Scalar> values;
        // The reader hands over raw 32-bit patterns, which are reinterpreted and not converted:
        // 0x3F800000 becomes 1.0. Widening a float to double loses nothing.
        for (const auto each : wrapped<std::uint32_t>(wrapper, limit, &ProtoReader::appendFixed32))
            values.push_back(real(std::bit_cast<float>(each)));
        return values;
    }

    static std::vector<Scalar> doubles(const ProtoReader& wrapper, std::size_t limit) {
        std::vector<Scalar> values;
        for (const auto each : wrapped<std::uint64_t>(wrapper, limit, &ProtoReader::appendFixed64))
            values.push_back(real(std::bit_cast<double>(each)));
        return values;
    }

    // int32 (`ints`) or int64 (`longInts`) varints, negative ones sign-extended to 64 bits.
    static std::vector<Scalar> integers(const ProtoReader& wrapper, std::size_t limit, bool thirtyTwoBits) {
        std::vector<Scalar> values;
        for (const auto each : wrapped<std::uint64_t>(wrapper, limit, &ProtoReader::appendVarints)) {
            // A negative number arrives as its 64-bit two's complement, so a varint with all 64
            // bits set becomes -1.
            const auto value = static_cast<std::int64_t>(each);
            // Refuses instead of cutting off the high bits: 4294967295 in an int32 list fails
            // here, and does not silently turn into -1.
            if (thirtyTwoBits &&
                (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()))
                wrapper.fail(wrapper.offset(), "an int32 constant value is beyond 32 bits");
            values.push_back(integer(value));
        }
        return values;
    }

    static std::vector<Scalar> bools(const ProtoReader& wrapper, std::size_t limit) {
        std::vector<Scalar> values;
        for (const auto each : wrapped<std::uint64_t>(wrapper, limit, &ProtoReader::appendVarints)) {
            if (each > 1) wrapper.fail(wrapper.offset(), "a bool constant value is neither 0 nor 1");
            Scalar scalar;
            scalar.kind = Scalar::Kind::boolean;
            scalar.boolean = each == 1;
            values.push_back(scalar);
        }
        return values;
    }

    static std::vector<Scalar> strings(ProtoReader wrapper, std::size_t limit) {
        std::vector<Scalar> values;
        while (auto field = wrapper.next()) {
            if (field->number != 1) continue;
            // Strings are gathered without the append functions, so the limit has to be enforced
            // here.
            if (values.size() >= limit) wrapper.fail(*field, "a string constant holds too many values");
            Scalar scalar;
            scalar.kind = Scalar::Kind::text;
            scalar.text = wrapper.text(*field);
            values.push_back(std::move(scalar));
        }
        return values;
    }

    // The one byte string of `bytes`: fp16 values (2 bytes each, little-endian), integers of 8, 16
    // or 32 bits (little-endian), or sub-byte integers packed from the lowest bit up.
    static std::vector<Scalar> fromBytes(const MilType& type, ProtoReader wrapper, std::size_t elements) {
        std::optional<Field> data;
        while (auto field = wrapper.next()) {
            if (field->number == 1) once(wrapper, data, *field);
        }
        // A missing byte string counts as an empty one, which passes the size check only when the
        // constant has no elements.
        const auto bytes = data ? wrapper.bytes(*data) : std::span<const std::uint8_t>();
        const int bits = bitWidth(type.element);
        const bool fits = type.element == MilElementType::fp16 || (isInteger(type.element) && bits <= 32);
        // Rounds up to whole bytes: 5 elements of 3 bits are 15 bits, and (15 + 7) / 8 gives 2
        // bytes. The size must match exactly, so every index used below lies inside the data.
        const auto needed = (elements * static_cast<std::size_t>(bits) + 7) / 8;
        if (!fits || bytes.size() != needed) {
            wrapper.fail(wrapper.offset(), "a " + type.describe() + " constant holds " + std::to_string(bytes.size()) +
                                               " bytes" + (fits ? ", not " + std::to_string(needed) : std::string()));
        }
        std::vector<Scalar> values;
        if (bits < 8) {
            std::vector<std::int32_t> unpacked(elements);
            unpackBits(std::as_bytes(bytes), bits, isSigned(type.element), unpacked);
            for (const auto each : unpacked)
                values.push_back(integer(each));
            return values;
        }
        const auto width = static_cast<std::size_t>(bits / 8);
        for (std::size_t i = 0; i < elements; ++i) {
            std::uint64_t raw = 0;
            // Putting the bytes together by shifts makes the result independent of the host's byte
            // order: the bytes 0x34, 0x12 give 0x1234.
            for (std::size_t b = 0; b < width; ++b)
                raw |= static_cast<std::uint64_t>(bytes[i * width + b]) << (8 * b);
            if (type.element == MilElementType::fp16) {
                values.push_back(real(accelerate::halfToFloat(static_cast<std::uint16_t>(raw))));
                continue;
            }
            auto value = static_cast<std::int64_t>(raw);
            // Sign extension by arithmetic: for int8 the byte 0xFE is 254 with its top bit set,
            // and 254 - 256 = -2. The width is at most 4 bytes here, so the shift is at most 32
            // and fits in 64 bits.
            if (isSigned(type.element) && (raw >> (width * 8 - 1)) != 0) value -= std::int64_t{1} << (width * 8);
            values.push_back(integer(value));
        }
        return values;
    }

    // ---- Model.proto and FeatureTypes.proto: the description ----

    DeclaredModel readDescription(ProtoReader message) {
        // Only gathers what is declared. Both the model-level lists and the per-function ones are
        // kept, and checkDescription decides which of them applies.
        DeclaredModel declared;
        declared.main.offset = message.offset();
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: declared.main.inputs.push_back(readFeature(message.nested(*field))); break;
            case 10: declared.main.outputs.push_back(readFeature(message.nested(*field))); break;
            case 13: declared.main.states.push_back(readFeature(message.nested(*field))); break;
            case 20: declared.functions.push_back(readFunctionDescription(message.nested(*field))); break;
            case 21: declared.defaultFunction = message.text(*field); break;
            case 100: declared.metadata = readMetadata(message.nested(*field)); break;
            default: break; // predicted feature names, training inputs, newer fields
            }
        }
        return declared;
    }

    DeclaredFunction readFunctionDescription(ProtoReader message) {
        count(message, message.offset());
        DeclaredFunction function;
        // Kept for failures about something the description lacks, which have no feature of their
        // own to point at.
        function.offset = message.offset();
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: function.name = message.text(*field); break;
            case 2: function.inputs.push_back(readFeature(message.nested(*field))); break;
            case 3: function.outputs.push_back(readFeature(message.nested(*field))); break;
            case 6: function.states.push_back(readFeature(message.nested(*field))); break;
            default: break;
            }
        }
        return function;
    }

    MLModelMetadata readMetadata(ProtoReader message) {
        MLModelMetadata metadata;
        while (auto field = message.next()) {
            switch (field->number) {
            case 1: metadata.shortDescription = message.text(*field); break;
            case 2: metadata.version = message.text(*field); break;
            case 3: metadata.author = message.text(*field); break;
            case 4: metadata.license = message.text(*field); break;
            case 100: {
                count(message, field->offset);
                const auto entry = mapEntry(message, *field);
                // An entry without a value is stored as an empty text, and if a key is repeated
                // the later entry replaces the earlier one.
                metadata.creatorDefined[entry.key] = entry.value ? message.text(*entry.value) : std::string();
                break;
            }
            default: break;
            }
        }
        return metadata;
    }

    // The name may be any text here, as it must later equal a name of the program to be accepted;
    // until then it goes through printable() in messages. The type is decoded last because its own
    // failures mention the name.
    DeclaredFeature readFeature(ProtoReader message) {
        count(message, message.offset());
        DeclaredFeature feature;
        feature.offset = message.offset();
        std::optional<Field> type;
        while (auto field = message.next()) {
            if (field->number == 1) feature.name = message.text(*field);
            if (field->number == 3) once(message, type, *field);
        }
        if (!type) message.fail(message.offset(), "the feature " + printable(feature.name) + " has no type");
        readFeatureType(message.nested(*type), feature);
        return feature;
    }

    void readFeatureType(ProtoReader message, DeclaredFeature& feature) {
        // Indexed by the field number that member() returns, from 1 to 8, so index 0 is a filler.
        // The words appear in failure texts and are compared in checkParameter, where "multiArray"
        // and "state" must be spelled the same.
        static const char* const kinds[] = {"",           "an int64",     "a double",   "a string", "an image",
                                            "multiArray", "a dictionary", "a sequence", "state"};
        const auto held = member(message, 1, 8, "the feature " + printable(feature.name) + " has no kind");
        feature.kind = kinds[held.number];
        if (held.number == 5) readArrayType(message.nested(held), feature);
        if (held.number == 8) {
            // A state wraps an array type one level down, so the same reader fills in its element
            // and shape.
            const auto state = message.nested(held);
            readArrayType(state.nested(member(state, 1, 1, "the state " + printable(feature.name) + " holds no array")),
                          feature);
        }
    }

    void readArrayType(ProtoReader message, DeclaredFeature& feature) {
        std::vector<std::uint64_t> shape;
        std::int64_t dataType = 0;
        while (auto field = message.next()) {
            // The dimensions may be spread over several records, and the limit on rank is applied
            // to the list as a whole.
            if (field->number == 1) message.appendVarints(*field, shape, PackageModel::largestRank);
            if (field->number == 2) dataType = message.int32(*field);
            if (field->number == 21) feature.flexibility = readEnumeratedShapes(message.nested(*field), feature);
            if (field->number == 31) feature.flexibility = readShapeRange(message.nested(*field), feature);
        }
        const auto element = elementOfArrayDataType(dataType);
        if (!element)
            message.fail(message.offset(), "the feature " + printable(feature.name) + " has the array data type " +
                                               std::to_string(dataType) + ", which ML Programs do not use");
        feature.element = *element;
        for (const auto each : shape) {
            // A value of 2^63 or more turns negative in this cast, so the test for a negative
            // dimension catches it together with the upper bound.
            const auto dim = static_cast<std::int64_t>(each);
            if (dim < 0 || dim > std::numeric_limits<std::int32_t>::max())
                message.fail(message.offset(),
                             "the feature " + printable(feature.name) + " has the dimension " + std::to_string(dim));
            feature.shape.push_back(dim);
        }
    }

    // The allowed shapes are a list of complete shapes, each a message with its own dimensions.
    // Their ranks are compared with the program's tensor later, in keepFlexibility.
    MLMultiArrayShapeConstraint readEnumeratedShapes(ProtoReader message, const DeclaredFeature& feature) {
        MLMultiArrayShapeConstraint constraint;
        constraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
        while (auto field = message.next()) {
            if (field->number != 1) continue;
            count(message, field->offset);
            std::vector<std::uint64_t> dims;
            auto shape = message.nested(*field);
            while (auto each = shape.next()) {
                if (each->number == 1) shape.appendVarints(*each, dims, PackageModel::largestRank);
            }
            constraint.enumeratedShapes.push_back(checkedSizes(dims, message, feature));
        }
        if (constraint.enumeratedShapes.empty())
            message.fail(message.offset(), "the feature " + printable(feature.name) + " enumerates no shapes");
        return constraint;
    }

    MLMultiArrayShapeConstraint readShapeRange(ProtoReader message, const DeclaredFeature& feature) {
        MLMultiArrayShapeConstraint constraint;
        constraint.type = MLMultiArrayShapeConstraint::Type::range;
        while (auto field = message.next()) {
            if (field->number != 1) continue;
            if (constraint.sizeRangeForDimension.size() >= PackageModel::largestRank)
                message.fail(*field, "the feature " + printable(feature.name) + " has more than " +
                                         std::to_string(PackageModel::largestRank) + " size ranges");
            count(message, field->offset);
            // These defaults stand for fields a range leaves out: from 0, with no upper bound.
            std::uint64_t lower = 0;
            std::int64_t upper = -1;
            auto range = message.nested(*field);
            while (auto each = range.next()) {
                if (each->number == 1) lower = range.uint64(*each);
                if (each->number == 2) upper = range.int64(*each);
            }
            const auto lowest = checkedSizes({lower}, message, feature).front();
            // Called only for its failure on a size that is too large; the lower bound has already
            // been converted above. A negative upper bound means unbounded and is not checked.
            if (upper >= 0) checkedSizes({static_cast<std::uint64_t>(upper)}, message, feature);
            // Equal bounds are fine and fix the size: [4, 4] allows only 4, while [4, 2] allows
            // nothing and is refused.
            if (upper >= 0 && upper < lowest)
                message.fail(*field, "the feature " + printable(feature.name) + " has the empty size range [" +
                                         std::to_string(lowest) + ", " + std::to_string(upper) + "]");
            // Any negative upper bound is stored as -1, giving "unbounded" a single form.
            constraint.sizeRangeForDimension.push_back({lowest, upper < 0 ? -1 : upper});
        }
        return constraint;
    }

    static std::vector<std::int64_t> checkedSizes(const std::vector<std::uint64_t>& sizes, const ProtoReader& at,
                                                  const DeclaredFeature& feature) {
        std::vector<std::int64_t> checked;
        for (const auto size : sizes) {
            if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                at.fail(at.offset(), "the feature " + printable(feature.name) + " allows the size " +
                                         std::to_string(size) + ", above 2147483647");
            checked.push_back(static_cast<std::int64_t>(size));
        }
        return checked;
    }

    // ---- the description against the program ----

    void checkDescription(const DeclaredModel& declared, const MilProgram& program, const ProtoReader& at) {
        // Points into the program, which therefore must not change while the checks run.
        std::map<std::string, const MilProgram::Function*> functions;
        for (const auto& function : program.functions)
            functions.emplace(function.name, &function);
        // This has to come first, because describedFunction dereferences its lookup of the default
        // function without testing it.
        if (!declared.defaultFunction.empty() && !functions.contains(declared.defaultFunction))
            at.fail(at.offset(), "the default function " + printable(declared.defaultFunction) +
                                     " is not a function of the program");
        if (declared.functions.empty()) {
            checkFunction(declared.main, describedFunction(declared, program, at), at);
            return;
        }
        // Each described function must exist in the program; the reverse is not demanded here.
        for (const auto& each : declared.functions) {
            const auto function = functions.find(each.name);
            if (function == functions.end())
                at.fail(each.offset,
                        "the description names the function " + printable(each.name) + ", which the program lacks");
            checkFunction(each, *function->second, at);
        }
    }

    // The function a single-function description describes: the default one, "main", or the only one.
    static const MilProgram::Function& describedFunction(const DeclaredModel& declared, const MilProgram& program,
                                                         const ProtoReader& at) {
        if (!declared.defaultFunction.empty()) return *program.function(declared.defaultFunction);
        if (const auto* main = program.function("main")) return *main;
        // With several functions and none of them called main, the description could mean any of
        // them, so the choice is refused. A lone function is taken whatever its name.
        if (program.functions.size() != 1)
            at.fail(at.offset(), "the description describes one function of a program of several, none of them main");
        return program.functions.front();
    }

    // Compares names in both directions: each declared input, state and output must exist in the
    // function, and each parameter and result of the function must be declared. The failure points
    // at the feature when it is the extra one, and at the description when something is lacking.
    void checkFunction(const DeclaredFunction& declared, const MilProgram::Function& function, const ProtoReader& at) {
        std::map<std::string, const MilProgram::Variable*> parameters;
        for (const auto& parameter : function.parameters)
            parameters.emplace(parameter.name, &parameter);
        std::set<std::string> described;
        // Inputs and states get the same treatment; comparing the list's address tells which of
        // the two is being read.
        for (const auto* list : {&declared.inputs, &declared.states}) {
            for (const auto& feature : *list) {
                const auto parameter = parameters.find(feature.name);
                if (parameter == parameters.end())
                    at.fail(feature.offset, "the " + std::string(list == &declared.states ? "state " : "input ") +
                                                printable(feature.name) + " is not a parameter of " + function.name);
                checkParameter(feature, *parameter->second, list == &declared.states, at);
                const auto& type = parameter->second->type;
                // A state parameter's sizes are those of the tensor inside it, so the wrapper is
                // removed first.
                keepFlexibility(function.name, feature,
                                type.kind == MilType::Kind::state ? type.parameters.at(0) : type, at);
                described.insert(feature.name);
            }
        }
        for (const auto& parameter : function.parameters) {
            if (!described.contains(parameter.name))
                at.fail(declared.offset,
                        "the description of " + function.name + " lacks its parameter " + parameter.name);
        }
        // A set, so a result that the body returns twice needs to be described only once.
        const std::set<std::string> results(function.body.outputs.begin(), function.body.outputs.end());
        std::set<std::string> outputs;
        for (const auto& feature : declared.outputs) {
            if (!results.contains(feature.name))
                at.fail(feature.offset,
                        "the output " + printable(feature.name) + " is not a result of " + function.name);
            // A result whose definition is not found has no type to compare with, so its
            // flexibility is not kept.
            if (const auto* type = resultType(function, feature.name))
                keepFlexibility(function.name, feature, *type, at);
            outputs.insert(feature.name);
        }
        for (const auto& result : results) {
            if (!outputs.contains(result))
                at.fail(declared.offset, "the description of " + function.name + " lacks its result " + result);
        }
    }

    static void checkParameter(const DeclaredFeature& feature, const MilProgram::Variable& parameter, bool isState,
                               const ProtoReader& at) {
        const auto wanted = isState ? "state" : "multiArray";
        // The kind is compared first, so an image or a dictionary is reported as such before its
        // unused element type and shape are looked at.
        if (feature.kind != wanted)
            at.fail(feature.offset, "the feature " + feature.name + " is described as " + feature.kind + " where " +
                                        wanted + " belongs");
        const bool heldState = parameter.type.kind == MilType::Kind::state;
        if (heldState != isState)
            at.fail(feature.offset, "the parameter " + feature.name + " is " + (heldState ? "" : "not ") +
                                        "a state, and described " + (isState ? "as one" : "as an input"));
        // From here on a state and an ordinary input are compared alike, by the tensor that is
        // held.
        const auto& tensor = heldState ? parameter.type.parameters.at(0) : parameter.type;
        if (!fitsShape(tensor, feature) || tensor.element != feature.element)
            at.fail(feature.offset, "the feature " + feature.name + " is described as " +
                                        std::string(name(feature.element)) + " " + shapeText(feature.shape) +
                                        ", and the program takes " + tensor.describe());
    }

    // The declared type of a function's result (null for a name no statement defines).
    static const MilType* resultType(const MilProgram::Function& function, const std::string& name) {
        // A function may return a parameter directly, so parameters are searched as well. Among
        // the operations only those at the body's top level count, not those in nested blocks.
        for (const auto& parameter : function.parameters) {
            if (parameter.name == name) return &parameter.type;
        }
        for (const auto& operation : function.body.operations) {
            for (const auto& output : operation.outputs) {
                if (output.name == name) return &output.type;
            }
        }
        return nullptr;
    }

    // Keeps the sizes a feature's flexibility allows once they admit the program's tensor: one
    // range or shape of its rank each (a scalar is described as [1]), its fixed sizes included.
    void keepFlexibility(const std::string& functionName, const DeclaredFeature& feature, const MilType& tensor,
                         const ProtoReader& at) {
        const auto& flexibility = feature.flexibility;
        if (flexibility.type == MLMultiArrayShapeConstraint::Type::unspecified) return;
        // A scalar has no dimensions in the program but is described as [1], so it is compared as
        // having one dimension of size 1.
        const auto dims = tensor.dims.empty() ? std::vector<std::int64_t>{1} : tensor.dims;
        // Whether one dimension may take the sizes lower to upper: a fixed size must lie within
        // the bounds, an unknown one accepts any, and a negative upper bound is open. A size of 3
        // fits 1 to 5 but not 4 to 8. For a scalar only the rank is decisive.
        const auto admits = [&](std::size_t d, std::int64_t lower, std::int64_t upper) {
            return tensor.dims.empty() || dims[d] < 0 || (dims[d] >= lower && (upper < 0 || dims[d] <= upper));
        };
        bool fits = true;
        if (flexibility.type == MLMultiArrayShapeConstraint::Type::range) {
            fits = flexibility.sizeRangeForDimension.size() == dims.size();
            // `fits` is tested first, so after a difference in rank no range is indexed.
            for (std::size_t d = 0; fits && d < dims.size(); ++d) {
                const auto& range = flexibility.sizeRangeForDimension[d];
                fits = admits(d, range.lowerBound, range.upperBound);
            }
        } else {
            for (const auto& shape : flexibility.enumeratedShapes) {
                // Every listed shape must fit, not just one. For a tensor [1, ?, 8] the shape [1,
                // 16, 8] fits, while [2, 16, 8] makes the whole list fail.
                fits = fits && shape.size() == dims.size();
                for (std::size_t d = 0; fits && d < dims.size(); ++d)
                    fits = admits(d, shape[d], shape[d]);
            }
        }
        if (!fits)
            at.fail(feature.offset, "the flexible shapes of the feature " + printable(feature.name) +
                                        " do not fit the program's " + tensor.describe());
        // Must follow the check above, because saysMore indexes the ranges by the tensor's
        // dimensions and relies on the ranks being equal.
        if (!saysMore(flexibility, dims)) return;
        flexibleShapes_[functionName][feature.name] = flexibility;
    }

    // False for the ranges a writer gives any tensor: the fixed sizes, and 1 or more, unbounded,
    // for the unknown ones.
    static bool saysMore(const MLMultiArrayShapeConstraint& flexibility, const std::vector<std::int64_t>& dims) {
        if (flexibility.type != MLMultiArrayShapeConstraint::Type::range) return true;
        for (std::size_t d = 0; d < dims.size(); ++d) {
            const auto& range = flexibility.sizeRangeForDimension[d];
            // For dimensions [1, ?] the ranges 1 to 1 and 1 to unbounded add nothing, so the
            // answer is false. If the second range were 1 to 512, its upper bound would be news
            // and the answer true.
            if (dims[d] < 0 ? range.lowerBound > 1 || range.upperBound >= 0 : range.lowerBound != dims[d]) return true;
        }
        return false;
    }

    // A scalar parameter is described with shape [1]; a flexible dimension may have any default size.
    static bool fitsShape(const MilType& tensor, const DeclaredFeature& feature) {
        // A description may leave the default shape out, and then there is nothing to compare.
        if (feature.shape.empty()) return true;
        if (tensor.dims.empty()) return feature.shape == std::vector<std::int64_t>{1};
        if (tensor.dims.size() != feature.shape.size()) return false;
        for (std::size_t i = 0; i < tensor.dims.size(); ++i) {
            // Only fixed sizes are compared: [1, ?, 8] fits a described [1, 64, 8] but not [1, 64,
            // 4].
            if (tensor.dims[i] >= 0 && tensor.dims[i] != feature.shape[i]) return false;
        }
        return true;
    }

    // Held by reference, so the text must outlive the reader; it names the model in failure
    // messages.
    const std::string& source_;
    // Grows through the program and the description alike and is never reset, so the limit applies
    // to the model as a whole.
    std::size_t entries_ = 0;
    // How many Nesting guards are alive now; it returns to 0 between functions.
    int depth_ = 0;
    std::set<std::string> weightFiles_;
    // Function name, then feature name. Only shapes that passed keepFlexibility and say more than
    // the program's own types are entered.
    std::map<std::string, std::map<std::string, MLMultiArrayShapeConstraint>> flexibleShapes_;
};

} // namespace

// Each call makes its own reader, so counters and collected names never carry over from one model
// to the next.
PackageModel PackageModel::read(std::span<const std::uint8_t> bytes, const std::string& source) {
    return ModelReader(source).read(bytes);
}

} // namespace platform::coreml::mlprogram
