/*
 * Answers predictions from a list of results written out in the model's parameters.
 * ScriptedKind::makeKernel checks and converts the whole list once, so a malformed entry fails
 * there and not in the middle of a run. On a call, ScriptedKernel::predict asks index for an
 * entry, then throws its error or returns copies of its outputs. The entries stay unchanged after
 * construction; the call counter is the one thing that moves, and only when no selecting input is
 * named.
 */
#include "platform/coreml/kinds/GenericKinds.hpp"
#include "platform/coreml/kinds/KindSupport.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

namespace platform::coreml::kinds {
namespace {

// Outputs given per call. Parameters:
//   "calls": a list of entries; each entry is {"<output>": <value>} for every declared output
//            (a value as for the constant kind, or {"shape": [dims], "values": ...}), or
//            {"error": "<description>"} to fail that call;
//   "selectBy": optional input name: the entry is chosen by the value of that input (an int64
//            feature, or element 0 of an array) instead of by the call count;
//   "after": what follows the last entry for call-count selection: "fail" (default), "cycle"
//            or "repeatLast".
class ScriptedKernel : public MLModelKernel {
public:
    struct Entry {
        MLKernelOutputs outputs;
        std::optional<std::string> error;
    };
    enum class After { fail, cycle, repeatLast };

    ScriptedKernel(std::vector<Entry> entries, std::optional<std::string> selectBy, After after)
        : entries_(std::move(entries)), selectBy_(std::move(selectBy)), after_(after) {}

    MLKernelOutputs predict(const MLKernelCall& call) const override {
        const auto& entry = entries_[index(call)];
        // Under call-count selection the call has been counted by now, so a failing entry uses up
        // its turn and the next call moves on.
        if (entry.error) throw makeMLModelError(MLModelErrorCode::customModel, *entry.error);
        // The same entry can be served again under cycle, repeatLast or selectBy, so the stored
        // arrays themselves are not given away.
        MLKernelOutputs outputs;
        for (const auto& [name, value] : entry.outputs)
            outputs[name] = freshValue(value);
        return outputs;
    }

private:
    std::size_t index(const MLKernelCall& call) const {
        const auto count = static_cast<std::int64_t>(entries_.size());
        if (selectBy_) {
            const auto key = selector(call);
            if (key < 0 || key >= count) {
                throw makeMLModelError(MLModelErrorCode::customModel,
                                       "scripted: no entry for " + *selectBy_ + " = " + std::to_string(key) + ".");
            }
            return static_cast<std::size_t>(key);
        }
        // fetch_add returns the count before this call, so calls running at once get different
        // numbers. With three entries the fourth call has number 3: cycle gives 3 % 3 = 0,
        // repeatLast gives 2, and fail reports it as call 4.
        const auto callNumber = static_cast<std::int64_t>(calls_.fetch_add(1));
        if (callNumber < count) return static_cast<std::size_t>(callNumber);
        switch (after_) {
        case After::cycle: return static_cast<std::size_t>(callNumber % count);
        case After::repeatLast: return static_cast<std::size_t>(count - 1);
        case After::fail: break;
        }
        throw makeMLModelError(MLModelErrorCode::customModel,
                               "scripted: call " + std::to_string(callNumber + 1) + " has no entry.");
    }

    std::int64_t selector(const MLKernelCall& call) const {
        const auto* value = call.input(*selectBy_);
        if (!value)
            throw makeMLModelError(MLModelErrorCode::customModel, "scripted: " + *selectBy_ + " was not given.");
        if (const auto& array = value->multiArrayValue()) {
            // Minus one stands for an unusable key; index turns it into the "no entry" error.
            if (array->count() == 0) return -1;
            const double first = array->value(0);
            // The clamp comes before the cast because casting a double outside the int64 range is
            // undefined. The cast cuts toward zero: 1.9 selects entry 1, -0.5 selects entry 0, and
            // -7 becomes -1 and is refused.
            return std::isfinite(first) ? static_cast<std::int64_t>(std::clamp(first, -1.0, 1e15)) : -1;
        }
        return value->int64Value();
    }

    std::vector<Entry> entries_;
    std::optional<std::string> selectBy_;
    After after_;
    mutable std::atomic<std::uint64_t> calls_{0};
};

class ScriptedKind : public MLModelKind {
public:
    std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const override {
        const auto& parameters = context.parameters();
        auto calls = parameters.find("calls");
        // The kernel relies on at least one entry: index divides by the count and subtracts one
        // from it.
        if (calls == parameters.end() || !calls->is_array() || calls->empty()) {
            throw context.invalidParameters("\"calls\" is not a non-empty list");
        }
        std::vector<ScriptedKernel::Entry> entries;
        for (const auto& entry : *calls)
            entries.push_back(entryOf(context, entry));

        std::optional<std::string> selectBy;
        if (parameters.contains("selectBy")) {
            selectBy = textParameter(context, parameters, "selectBy");
            // Called only for its check: an undeclared name fails here rather than at the first
            // prediction.
            declaredInput(context, *selectBy);
        }
        auto after = ScriptedKernel::After::fail;
        // The text is checked even when selectBy is given, though index does not use it then.
        if (parameters.contains("after")) {
            const auto text = textParameter(context, parameters, "after");
            if (text == "cycle")
                after = ScriptedKernel::After::cycle;
            else if (text == "repeatLast")
                after = ScriptedKernel::After::repeatLast;
            else if (text != "fail")
                throw context.invalidParameters("\"after\" is not \"fail\", \"cycle\" or \"repeatLast\"");
        }
        return std::make_shared<ScriptedKernel>(std::move(entries), std::move(selectBy), after);
    }

private:
    static ScriptedKernel::Entry entryOf(const MLKindContext& context, const Json& json) {
        if (!json.is_object()) throw context.invalidParameters("an entry of \"calls\" is not an object");
        ScriptedKernel::Entry entry;
        // An error settles the entry: outputs written beside it are not read.
        if (json.contains("error")) {
            entry.error = textParameter(context, json, "error");
            return entry;
        }
        // The walk goes over the declared outputs, so a missing one is an error, while a member
        // that matches no output is passed over.
        for (const auto& output : context.description().outputDescriptions) {
            auto value = json.find(output.name);
            if (value == json.end()) throw context.invalidParameters("an entry lacks the output " + output.name);
            if (value->is_object()) {
                auto dims = value->find("shape");
                if (dims == value->end())
                    throw context.invalidParameters("an entry of " + output.name + " lacks \"shape\"");
                const auto shape = shapeParameter(context, *dims, output.name);
                auto values = value->find("values");
                if (values == value->end()) throw context.invalidParameters("an entry lacks \"values\"");
                entry.outputs[output.name] = valueFromJson(context, output, *values, &shape);
            } else {
                entry.outputs[output.name] = valueFromJson(context, output, *value);
            }
        }
        return entry;
    }
};

} // namespace

// The kind holds no state; each kernel it makes has its own call counter.
std::shared_ptr<const MLModelKind> makeScriptedKind() { return std::make_shared<ScriptedKind>(); }

} // namespace platform::coreml::kinds
