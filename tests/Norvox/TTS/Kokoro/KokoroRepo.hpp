#pragma once

namespace kokorotest {

// The hub id of the Kokoro repository the tests serve.
inline constexpr const char* kokoroRepo = "Norvale/kokoro-82m-coreml";

} // namespace kokorotest
