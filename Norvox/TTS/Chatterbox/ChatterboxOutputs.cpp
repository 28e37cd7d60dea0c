/*
 * Looks up a model output by name and copies arrays into dense floats, turning a lacking array or
 * too few values into a processing error.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxOutputs.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "platform/coreml/MLFeatureValue.hpp"

namespace norvox {

std::shared_ptr<platform::coreml::MLMultiArray>
ChatterboxOutputs::array(const platform::coreml::MLFeatureProvider& outputs, const std::string& name,
                         const std::string& missing) {
    const auto value = outputs.featureValue(name);
    // An absent name and a value that is not an array end in the same error, worded by the caller.
    if (!value || !value->multiArrayValue()) throw ChatterboxError::processingFailed(missing);
    return value->multiArrayValue();
}

std::vector<float> ChatterboxOutputs::floats(const platform::coreml::MLMultiArray& array, const std::string& stage,
                                             const std::string& name, std::int64_t minimum) {
    auto values = ChatterboxMLSupport::floatBuffer(array);
    // Only a lower bound: a longer array is returned whole, so callers must not take the size to
    // equal the minimum.
    if (static_cast<std::int64_t>(values.size()) < minimum) {
        throw ChatterboxError::processingFailed(stage + " output " + name + " holds " + std::to_string(values.size()) +
                                                " values, needs " + std::to_string(minimum));
    }
    return values;
}

} // namespace norvox
