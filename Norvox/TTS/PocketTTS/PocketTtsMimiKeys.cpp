/*
 * Works out, from a decoder's model description alone, which output carries the next value of
 * which state input. The audio output is settled first and kept out of the pairing; the other
 * outputs are split into those named like a state input and those known just by shape. Walking
 * stateInputOrder, discover() pairs the first kind by name and deals out the second in order of
 * trailing number. A failed match throws, so no partly filled key set escapes.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"

#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <optional>

namespace norvox {
namespace {

using Shape = std::vector<std::int64_t>;

} // namespace

PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Case errorCase, const std::string& description)
    : LocalizedError(description), case_(errorCase) {}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                                                         const Shape& shape) {
    return {Case::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " +
                                           platform::coreml::describeShape(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Case::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::coreml::MLModelDescription& description) {
    const Shape audioShape{1, 1, 1920};
    PocketTtsMimiKeys keys;
    // The first output of exactly this shape wins; a further one would stay available for state
    // pairing.
    const auto audio = std::ranges::find_if(description.outputDescriptions, [&](const auto& output) {
        return output.multiArrayConstraint && output.multiArrayConstraint->shape == audioShape;
    });
    if (audio == description.outputDescriptions.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    for (const auto& input : description.inputDescriptions) {
        if (input.name != "latent" && input.multiArrayConstraint) {
            keys.stateShapes[input.name] = input.multiArrayConstraint->shape;
        }
    }
    std::map<std::string, std::string> sameName;
    std::map<Shape, std::vector<std::string>> byShape;
    for (const auto& output : description.outputDescriptions) {
        if (output.name == keys.audioOutput) continue;
        // An output named like a state input is reserved for it and stays out of the shape groups,
        // so no other input can be given it.
        if (keys.stateShapes.contains(output.name))
            sameName.emplace(output.name, output.name);
        else if (output.multiArrayConstraint)
            byShape[output.multiArrayConstraint->shape].push_back(output.name);
    }
    for (auto& [shape, names] : byShape)
        PocketTtsLayerKeys::sortByNumber(names, PocketTtsLayerKeys::trailingNumber);
    // Names are handed out from the front of each sorted group.
    std::map<Shape, std::size_t> nextOfShape;

    for (const auto name : stateInputOrder) {
        const std::string input(name);
        const auto shape = keys.stateShapes.find(input);
        // A decoder without this state gets no pair for it, which is not an error.
        if (shape == keys.stateShapes.end()) continue;
        if (sameName.contains(input)) {
            keys.stateMapping.push_back({input, input});
            continue;
        }
        // With outputs a and b in a group, the first input of that shape takes a (next 0), the
        // second b (next 1), and a third throws because 2 >= 2.
        const auto group = byShape.find(shape->second);
        auto& next = nextOfShape[shape->second];
        if (group == byShape.end() || next >= group->second.size()) {
            throw DiscoveryError::unmatchedStateInput(input, shape->second);
        }
        keys.stateMapping.push_back({input, group->second[next++]});
    }
    return keys;
}

} // namespace norvox
