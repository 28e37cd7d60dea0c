#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace norvox {

// The prediction network's state carried from one decode call of a stream to the next: the
// LSTM arrays, the last token it was advanced with, its cached output and how far the previous
// window's decoding ran past that window's end. A value whose copies share the arrays (a decoder
// run through one copy is seen by all); copyOf() makes an independent deep copy. A state
// belongs to one caller at a time.
struct TdtDecoderState {
    std::shared_ptr<platform::coreml::MLMultiArray> hiddenState;     // [layers, 1, 640] float32, fed as "h_in"
    std::shared_ptr<platform::coreml::MLMultiArray> cellState;       // [layers, 1, 640] float32, fed as "c_in"
    std::optional<int> lastToken;                                    // none in a fresh state
    std::shared_ptr<platform::coreml::MLMultiArray> predictorOutput; // cached "decoder" output, or null
    std::optional<std::int64_t> timeJump;                            // none in a fresh state

    // A fresh state: zeroed aligned arrays, nothing else. Throws the allocation error.
    explicit TdtDecoderState(int decoderLayers);
    // The same; an allocation failure is thrown as well (it never stops the process).
    static TdtDecoderState make(int decoderLayers) { return TdtDecoderState(decoderLayers); }
    // A deep copy: new arrays with the source's contents, the same lastToken and timeJump, and no
    // cached output. Throws the array-creation error.
    static TdtDecoderState copyOf(const TdtDecoderState& source);

    // Takes "h_out" and "c_out" from a decoder output when present; nothing else changes.
    void update(const platform::coreml::MLFeatureProvider& decoderOutput);

private:
    TdtDecoderState() = default;
};

} // namespace norvox
