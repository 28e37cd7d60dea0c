/*
 * Refuses a token id that cannot index a table of the given row count, naming the id, its token
 * and its source in the error.
 */
#include "Norvox/TTS/Chatterbox/TokenIdRange.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"

#include <string>

namespace norvox {

void requireTokenIdInRange(std::string_view kind, std::int64_t id, std::string_view token, std::int64_t rows) {
    // With rows at 5, ids 0 to 4 pass; with rows at 0 none does.
    if (id >= 0 && id < rows) return;
    throw ChatterboxError::malformedAsset(std::string(kind)
                                              .append(" id ")
                                              .append(std::to_string(id))
                                              .append(" for '")
                                              .append(token)
                                              .append("' outside 0..<")
                                              .append(std::to_string(rows)));
}

} // namespace norvox
