// Fuzz target: a draft's payload (the plaintext of a sealed draft file): the meta JSON's
// length, the meta JSON, the samples. A payload that opens as a draft must encode again and
// open to the same description and the same sample bits.
#include "ParlixShell/Sealed/Drafts.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto id = *platform::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
    const auto opened = parlix::Drafts::decode(id, {data, size});
    if (opened.kind != parlix::Drafts::Opened::Case::draft) return 0;
    const auto& draft = *opened.draft;
    const auto payload = parlix::Drafts::payload(draft.meta, draft.samples);
    if (!payload) return 0; // a description that cannot be written again (a non-finite duration)
    const auto again = parlix::Drafts::decode(id, *payload);
    if (again.kind != opened.kind || again.draft->meta != draft.meta ||
        again.draft->samples.size() != draft.samples.size() ||
        std::memcmp(again.draft->samples.data(), draft.samples.data(), draft.samples.size() * sizeof(float)) != 0) {
        std::abort();
    }
    return 0;
}
