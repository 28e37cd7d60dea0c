// The root model of a model package ("model.mlmodel", a protobuf Model) from arbitrary bytes: it
// must either be read or refused with a PlatformError. A model that is read must print as MIL
// text that parses back into a program printing the same text, since compiled packages run
// from that text; anything else is a crash of this target.
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "platform/coreml/mlprogram/MilPrinter.hpp"
#include "platform/coreml/mlprogram/PackageModel.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

using namespace platform::coreml::mlprogram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text;
    try {
        text = printMil(PackageModel::read(std::span(data, size), "model.mlmodel").program);
    } catch (const platform::PlatformError&) {
        return 0;
    }
    try {
        if (printMil(parseMil(text, "model.mil")) == text) return 0;
        std::fputs("the printed program prints differently once parsed\n", stderr);
    } catch (const platform::PlatformError& error) {
        std::fprintf(stderr, "the printed program does not parse: %s\n", error.what());
    }
    std::abort();
}
