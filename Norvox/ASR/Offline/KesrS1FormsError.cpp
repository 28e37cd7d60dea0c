/*
 * Builds each error of the option classifier through one private constructor, so the case, its
 * description and its payload are set together. A case without a number carries 0 and one without
 * a text carries an empty string, so two such errors of the same case compare equal.
 */
#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"

namespace norvox {

KesrS1FormsError::KesrS1FormsError(Case errorCase, const std::string& description, int number, std::string text)
    : LocalizedError(description), case_(errorCase), number_(number), text_(std::move(text)) {}

KesrS1FormsError KesrS1FormsError::invalidOptionCount(int count) {
    // The literal is split after the dash because a hex escape takes every hex digit that follows
    // it: unsplit, \x93 would run on into the 32.
    return {Case::invalidOptionCount,
            "KESR-S1-FORMS requires 2\xE2\x80\x93"
            "32 options; received " +
                std::to_string(count) + ".",
            count,
            {}};
}

KesrS1FormsError KesrS1FormsError::emptyOption(int index) {
    return {Case::emptyOption, "KESR-S1-FORMS option " + std::to_string(index) + " is empty.", index, {}};
}

KesrS1FormsError KesrS1FormsError::invalidModel(const std::string& text) {
    return {Case::invalidModel, "Invalid KESR-S1-FORMS model: " + text, 0, text};
}

KesrS1FormsError KesrS1FormsError::invalidOutput(const std::string& text) {
    return {Case::invalidOutput, "Invalid KESR-S1-FORMS output: " + text, 0, text};
}

KesrS1FormsError KesrS1FormsError::emptyContext() {
    return {Case::emptyContext, "KESR-S1-FORMS requires a nonempty context.", 0, {}};
}

} // namespace norvox
