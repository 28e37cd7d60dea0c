#pragma once

#include "platform/coreml/MLModelKind.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The generic kinds every registry starts with (see platform/coreml/README.md).
namespace platform::coreml::kinds {

std::shared_ptr<const MLModelKind> makeIdentityKind();
std::shared_ptr<const MLModelKind> makeAffineKind();
std::shared_ptr<const MLModelKind> makeConstantKind();
std::shared_ptr<const MLModelKind> makeScriptedKind();
std::shared_ptr<const MLModelKind> makeFailingKind();

// The five above under their names.
std::vector<std::pair<std::string, std::shared_ptr<const MLModelKind>>> genericKinds();

} // namespace platform::coreml::kinds
