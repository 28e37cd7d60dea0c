/*
 * Builds the decoder's two kinds of error through named functions, which put the feature name into
 * the message and also keep it by itself for name().
 */
#include "Norvox/Streaming/RnntDecoderError.hpp"

namespace norvox {

RnntDecoderError::RnntDecoderError(Case errorCase, std::string name, const std::string& description)
    : LocalizedError(description), case_(errorCase), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    // Built before the return statement, which moves the name away.
    const auto description = "RNNT decoder missing expected output: " + name;
    return {Case::missingOutput, std::move(name), description};
}

RnntDecoderError RnntDecoderError::invalidTensor(std::string name, const std::string& why) {
    const auto description = "RNNT decoder cannot use " + name + ": " + why;
    return {Case::invalidTensor, std::move(name), description};
}

} // namespace norvox
