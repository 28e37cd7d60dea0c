#pragma once

#include <cstdint>
#include <string_view>

namespace norvox {

// Throws ChatterboxError::malformedAsset "<kind> id <id> for '<token>' outside 0..<<rows>"
// unless 0 <= id < rows: the check both Chatterbox tokenizers make of every id against the
// rows of the text embedding table, `kind` naming the table the id came from ("vocab").
void requireTokenIdInRange(std::string_view kind, std::int64_t id, std::string_view token, std::int64_t rows);

} // namespace norvox
