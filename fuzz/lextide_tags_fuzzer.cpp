// Tagged text as a classify grammar might write it, through the tag parser and the candidate
// serializations: whatever the bytes, reading and serializing must end, and never crash.
#include "Lextide/src/fst/driver.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tagged(reinterpret_cast<const char*>(data), size);
    for (const auto& token : lextide::fst::driver::TagParser(tagged).fields()) {
        int tried = 0;
        lextide::fst::driver::permute(lextide::fst::driver::FieldList{token},
                                      [&](const std::string&) { return ++tried == 50; });
    }
    return 0;
}
