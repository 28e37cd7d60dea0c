// The MIL text parser on arbitrary bytes: it must either give a program or throw its load error.
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        platform::coreml::mlprogram::parseMil(std::string_view(reinterpret_cast<const char*>(data), size), "model.mil");
    } catch (const platform::PlatformError&) {
    }
    return 0;
}
