#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace norvox {

// The harmonic excitation of the v3 fast decoder path, computed on the CPU: an F0 curve (two
// values per acoustic frame) becomes a deterministic 24 kHz source waveform, 300 samples per
// F0 value (nine harmonics through a learned 9-to-1 layer, no random phase or noise), and that
// waveform a short-time spectrum of 11 magnitude and 11 phase rows (20-sample frames, hop 5,
// through a learned analysis basis). The parameters come from "native-source.json".
// An immutable value; both operations are pure and may run concurrently.
class KokoroAneV3NativeSource {
public:
    static constexpr int harmonics = 9;         // F0 times 1 ... 9
    static constexpr int bins = 11;             // spectrum rows of each kind
    static constexpr int frameLength = 20;      // samples per analysis frame
    static constexpr int hop = 5;               // samples between frames
    static constexpr int samplesPerValue = 300; // waveform samples per F0 value
    static constexpr int maximumValues = 4000;  // F0 values per call

    // The learned parameters; all 449 numbers finite once a source holds them.
    struct Parameters {
        std::vector<float> linearWeights; // 9: index h - 1 weighs harmonic h
        float linearBias = 0;
        std::vector<float> realBasis; // 11 rows of 20 taps, row-major
        std::vector<float> imagBasis; // the same layout, imaginary part

        // Decodes "native-source.json"; JSON errors (a missing member, a wrong type) pass through.
        // Numbers beyond the float range become infinities, which the source refuses.
        static Parameters fromJson(std::string_view json);
    };

    // Throws KokoroAneV3Error::invalidInput "Invalid native source parameters" for wrong lengths
    // or a non-finite number.
    explicit KokoroAneV3NativeSource(Parameters parameters);
    // Reads and decodes the file; read and JSON errors pass through.
    static KokoroAneV3NativeSource load(platform::files::FileSystem& files, const std::filesystem::path& path);

    // 300 × N samples for N = 1 ... 4000 finite F0 values, else invalidInput
    // "Expected 1...4000 finite F0 frames".
    std::vector<float> waveform(std::span<const float> f0) const;
    // 22 × (M div 5 + 1) values, row-major: 11 magnitude rows, then 11 phase rows; for M = 0 or
    // a non-finite sample invalidInput "Expected finite nonempty waveform".
    std::vector<float> spectrum(std::span<const float> waveform) const;

    const Parameters& parameters() const { return parameters_; }

private:
    Parameters parameters_;
    std::vector<float> basis_; // 22 × 20: the real rows, then the imaginary rows
};

} // namespace norvox
