#pragma once

namespace norvox {

// Milliseconds each model of one Kokoro synthesis took. The seven stage fields serve the legacy
// chain; the v3 pipeline folds its models into them and fills the last three, which stay 0 in
// the legacy chain. A plain value.
struct KokoroAneStageTimings {
    double albert = 0;       // ms, text encoder
    double postAlbert = 0;   // ms, duration predictor
    double alignment = 0;    // ms, alignment of tokens to frames
    double prosody = 0;      // ms, pitch and energy
    double noise = 0;        // ms, harmonic noise source
    double vocoder = 0;      // ms, vocoder body
    double tail = 0;         // ms, vocoder tail
    double nativeSource = 0; // ms, v3: harmonic source on the CPU
    double decoder = 0;      // ms, v3: decoder
    double generator = 0;    // ms, v3: generator

    // The sum of all ten fields.
    double totalMs() const;

    // Adds each field of `other` to the same field of this one.
    KokoroAneStageTimings& operator+=(const KokoroAneStageTimings& other);

    friend bool operator==(const KokoroAneStageTimings&, const KokoroAneStageTimings&) = default;
};

} // namespace norvox
