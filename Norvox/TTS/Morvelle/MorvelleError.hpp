/*
 * Declares an error that carries a case for code to branch on beside a text for people. Objects
 * are made through the static factories, as the constructor is private, so a case does not get
 * paired with another case's wording.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// The one error of the Morvelle engine; what() is the case's description.
class MorvelleError : public platform::LocalizedError {
public:
    // The enumeration must stay scoped: its enumerators have the same names as the static
    // factories and would clash with them in the class.
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        unsupportedComputeUnits,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static MorvelleError downloadFailed(const std::string& message);
    static MorvelleError modelFileNotFound(const std::string& name);
    static MorvelleError corruptedModel(const std::string& name, const std::string& underlying);
    static MorvelleError unsupportedComputeUnits(const std::string& name);
    static MorvelleError inputProcessingFailed(const std::string& message);
    static MorvelleError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static MorvelleError predictionFailed(const std::string& message);
    static MorvelleError notInitialized();

    Case errorCase() const { return case_; }

private:
    MorvelleError(Case errorCase, const std::string& description);

    Case case_;
};

} // namespace norvox
