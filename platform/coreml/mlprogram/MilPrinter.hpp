#pragma once

#include "platform/coreml/mlprogram/MilProgram.hpp"

#include <string>

namespace platform::coreml::mlprogram {

// The text of a program as "model.mil" holds it, in the layout compiled bundles use: every float
// as an exact C99 hexadecimal literal (or inf, nan), strings escaped, scalars in the bare
// spelling (`int32(1)`), tensors as flat lists, weights as BLOBFILE references. parseMil of the
// text gives the same program again (locations aside). The names in the program must be MIL
// identifiers and its tuple types non-empty, as parseMil and PackageModel::read make them.
// Pure; safe from any thread.
std::string printMil(const MilProgram& program);

} // namespace platform::coreml::mlprogram
