#pragma once

#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace norvox {

// The six recurrent state tensors an LS-EEND model carries from one chunk to the next, as
// aligned float32 arrays. Move-only: a deep copy is the explicit copy(), so a state handed over
// (a rollback) is consumed rather than duplicated by accident. Not guarded: its owner
// (LSEENDFeatureProvider) serialises access.
class LSEENDState {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // One tensor and the model features it is bound to.
    struct Binding {
        std::string_view input;  // the model input that reads it
        std::string_view output; // the model output that writes its next value
    };
    static constexpr std::array<Binding, 6> bindings{{{"enc_kv", "enc_kv_new"},
                                                      {"enc_scale", "enc_scale_new"},
                                                      {"enc_conv_cache", "enc_conv_cache_new"},
                                                      {"cnn_window", "cnn_window_new"},
                                                      {"dec_kv", "dec_kv_new"},
                                                      {"dec_scale", "dec_scale_new"}}};

    // A zero state of the metadata's shapes; allocation failures throw ANEMemoryError.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    // A new state with newly allocated tensors holding the same values.
    LSEENDState copy() const;
    // Copies every tensor into the matching tensor of `other` (same metadata).
    void copy(LSEENDState& other) const;
    // Back to the start of a stream: every tensor zero.
    void reset();

    const Array& encRetKv() const { return tensors_[0]; }     // [encNLayers, 1, nHeads, headDim, headDim]
    const Array& encRetScale() const { return tensors_[1]; }  // [encNLayers, 1]
    const Array& encConvCache() const { return tensors_[2]; } // [encNLayers, 1, convKernelSize, nUnits]
    const Array& cnnWindow() const { return tensors_[3]; }    // [1, nUnits, 2 × convDelay]
    const Array& decRetKv() const { return tensors_[4]; }     // [decNLayers, maxNspks, nHeads, headDim, headDim]
    const Array& decRetScale() const { return tensors_[5]; }  // [decNLayers, 1]
    // The tensors in the order of `bindings`.
    const std::array<Array, 6>& tensors() const { return tensors_; }

private:
    explicit LSEENDState(std::array<Array, 6> tensors) : tensors_(std::move(tensors)) {}

    std::array<Array, 6> tensors_;
};

} // namespace norvox
