// Fuzz target: a compiled model bundle's manifest (coremldata.bin), loaded with the bundle
// folder around it. Every size, shape and offset it names is checked: a bad manifest is a load
// error, never a crash.
#include "fuzz/FuzzInputFile.hpp"
#include "platform/coreml/MLModel.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bundle = fuzz::FuzzInputFile::folder() / "Fuzz.mlmodelc";
    std::filesystem::create_directories(bundle);
    {
        const fuzz::FuzzInputFile manifest(data, size, "Fuzz.mlmodelc/coremldata.bin");
        try {
            (void)platform::coreml::MLModel::load(bundle);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
