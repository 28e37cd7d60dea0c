#pragma once

namespace norvox {

// How the diarizer timeline turns a speech probability into the activity value it averages into a
// segment's score: the probability itself (sigmoids), or its log-odds (logits). The thresholds
// that start and end segments always see the raw probability.
enum class DiarizerActivityType { sigmoids, logits };

// The activity of one probability under the given type.
using DiarizerActivityFunction = float (*)(float probability);

// sigmoids: the identity; logits: ln(p / (1 - p)) of p clamped into [1e-6, 0.999999] (NaN stays
// NaN).
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

} // namespace norvox
