/*
 * Names a flag set by testing the flags in a fixed order, so raw value 5 reads
 * "encoderFull+trimmedTail" in whichever order the flags were combined.
 */
#include "Norvox/ASR/TDT/InferenceLengthPolicy.hpp"

namespace norvox {

std::string InferenceLengthPolicy::description() const {
    std::string text;
    const std::pair<InferenceLengthPolicy, const char*> members[] = {
        {encoderFull(), "encoderFull"}, {preprocessorFull(), "preprocessorFull"}, {trimmedTail(), "trimmedTail"}};
    for (const auto& [member, name] : members) {
        if (!contains(member)) continue;
        if (!text.empty()) text += "+";
        text += name;
    }
    return text.empty() ? "actual" : text;
}

} // namespace norvox
