// Fuzz target: a history record's JSON (the plaintext of a sealed history file) and the
// internet dates it carries. A record that decodes must encode again; a date that parses must
// format and parse back to itself.
#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "ParlixShell/Sealed/InternetDate.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto fileId = *platform::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
    if (auto record = parlix::HistoryRecord::decode(text, fileId)) (void)record->encoded();
    if (auto date = parlix::InternetDate::parse(text)) {
        const auto again = parlix::InternetDate::parse(parlix::InternetDate::format(*date));
        if (!again || *again != std::chrono::floor<std::chrono::seconds>(*date)) std::abort();
    }
    return 0;
}
