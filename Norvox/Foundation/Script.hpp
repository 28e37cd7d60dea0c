#pragma once

namespace norvox {

// The writing systems of the recognition languages.
enum class Script { latin, cyrillic, greek };

} // namespace norvox
