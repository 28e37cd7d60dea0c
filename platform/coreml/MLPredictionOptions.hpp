#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <string>

namespace platform::coreml {

// Options of one prediction. Output backings name caller arrays that receive outputs: the
// runtime computes every output first and then copies each backed one into its array (which
// may be an input of the same call), and the output provider hands back the backing itself.
// Not guarded: one options object per thread, changed between predictions as needed.
class MLPredictionOptions {
public:
    using OutputBackings = std::map<std::string, std::shared_ptr<MLMultiArray>>;

    const OutputBackings& outputBackings() const { return outputBackings_; }
    void setOutputBackings(OutputBackings backings) { outputBackings_ = std::move(backings); }

private:
    OutputBackings outputBackings_;
};

} // namespace platform::coreml
