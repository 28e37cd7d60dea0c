// Fuzz target: a sealed envelope as it is read from a drafts or history file. The clear header
// is peeked and the box opened for the purpose and UUID it names; a malformed, forged or
// truncated envelope is a refusal (an exception the stores catch), never a crash. The input
// sealed as a payload must open again to the same bytes.
#include "fuzz/FixedSecrets.hpp"
#include "fuzz/FuzzInputFile.hpp"
#include "platform/crypto/CryptoError.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto secrets = fuzz::fixedSecrets(fuzz::FuzzInputFile::folder());
    const platform::crypto::ByteView bytes(data, size);
    if (auto head = parlix::Secrets::peek(bytes)) {
        if (head->length > size) std::abort();
        try {
            (void)secrets->open(bytes, head->purpose, head->id);
        } catch (const parlix::Secrets::Failure&) {
        } catch (const platform::crypto::CryptoError&) {
        }
    }
    static const auto id = *platform::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
    const auto sealed = secrets->seal(bytes, "draft", id);
    const auto opened = secrets->open(sealed, "draft", id);
    if (!std::equal(opened.begin(), opened.end(), bytes.begin(), bytes.end())) std::abort();
    return 0;
}
