// Fuzz target: the PLDA parameter document. Every input either decodes to at least one value or
// is refused with the pipeline's error, or with the JSON parser's for text that is not JSON or
// holds a number beyond a double.
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/PLDAPsiFile.hpp"
#include "platform/core/Json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        if (norvox::PLDAPsiFile::decode(std::string_view(reinterpret_cast<const char*>(data), size)).empty())
            std::abort();
    } catch (const norvox::OfflineDiarizationError&) {
    } catch (const platform::Json::exception&) {
    }
    return 0;
}
