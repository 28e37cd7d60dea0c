#pragma once

#include "tests/support/TdtFakes.hpp"

#include <filesystem>

// The TDT test bundle of writeTdtBundle (TdtFakes.hpp) as ML Programs: the same file names and
// vocabulary, the same inputs and outputs with their names, shapes and types, and the same
// computation, now written as MIL operations instead of fake kinds. So a scripted clip decodes
// to the same result through either kind of bundle. The spec's extra kind parameters
// (preprocessorParameters, encoderParameters) are the fakes' own and are not carried over;
// the fakes' call counters do not count these models.
namespace testsupport::tdt {

std::filesystem::path writeTdtMlProgramBundle(const std::filesystem::path& folder, const TdtBundleSpec& spec);

} // namespace testsupport::tdt
