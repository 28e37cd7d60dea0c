/*
 * Pairs each generic kind with the name it is listed under, calling the factories again each time
 * the list is requested.
 */
#include "platform/coreml/kinds/GenericKinds.hpp"

namespace platform::coreml::kinds {

std::vector<std::pair<std::string, std::shared_ptr<const MLModelKind>>> genericKinds() {
    return {{"identity", makeIdentityKind()},
            {"affine", makeAffineKind()},
            {"constant", makeConstantKind()},
            {"scripted", makeScriptedKind()},
            {"failing", makeFailingKind()}};
}

} // namespace platform::coreml::kinds
