#pragma once

#include <cstddef>

// The grammar arrays the build generates (one gzip member each), in the order of GrammarId.
namespace lextide::fst::embedded {

struct EmbeddedGrammar {
    const char* storedName; // the file name in the gzip header
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedGrammar grammars[16];

} // namespace lextide::fst::embedded
