/*
 * Computes a transformer translation model step by step in double precision, then searches for the
 * best translations. encode() turns the source ids into a memory matrix once; search() passes it
 * to logits() for each beam at each step and ranks the extended beams. Both passes are built from
 * the same helpers for normalisation, linear layers and attention, which find their weights by
 * scope name in the model. Matrices are flat vectors without a stored width, so each helper gets
 * or derives the row width.
 */
#include "tests/support/TranslationReference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport {
namespace {

using Matrix = TranslationReference::Matrix;

// softmax(q k / sqrt(head size)) v per head, query row i seeing keys 0..i when `causal`.
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, std::size_t width, std::size_t heads, bool causal) {
    // Each head works on its own slice of columns: with width 8 and 2 heads, head 1 uses columns 4
    // to 7. The width must be a multiple of the head count.
    const std::size_t queries = q.size() / width, keys = k.size() / width, size = width / heads;
    Matrix out(q.size(), 0.0);
    for (std::size_t h = 0; h < heads; ++h)
        for (std::size_t i = 0; i < queries; ++i) {
            const std::size_t seen = causal ? i + 1 : keys;
            std::vector<double> weights(seen);
            for (std::size_t j = 0; j < seen; ++j) {
                double dot = 0;
                for (std::size_t c = 0; c < size; ++c)
                    dot += q[i * width + h * size + c] * k[j * width + h * size + c];
                weights[j] = dot / std::sqrt(static_cast<double>(size));
            }
            // Taking the largest score off first keeps exp() at 1 or below. Scores 1000 and 999
            // become 1 and about 0.37, where exp(1000) would overflow.
            const double top = *std::max_element(weights.begin(), weights.end());
            double total = 0;
            for (auto& w : weights)
                total += (w = std::exp(w - top));
            for (std::size_t j = 0; j < seen; ++j)
                for (std::size_t c = 0; c < size; ++c)
                    out[i * width + h * size + c] += weights[j] / total * v[j * width + h * size + c];
        }
    return out;
}

// Columns [first, first + count) of each row of x (rows of `width`).
Matrix columns(const Matrix& x, std::size_t width, std::size_t first, std::size_t count) {
    // With width 6, first 2 and count 2, each row gives its values 2 and 3.
    Matrix out;
    for (std::size_t r = 0; r < x.size() / width; ++r)
        out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(r * width + first),
                   x.begin() + static_cast<std::ptrdiff_t>(r * width + first + count));
    return out;
}

void add(Matrix& x, const Matrix& y) {
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

// x W^T + b, where x has rows of `inputs` values. An int8 W multiplies each row of x quantized on
// its own: the integer sum divided by both scales.
Matrix product(const TinyTranslationModel& model, const std::string& weight, const std::string& bias, const Matrix& x,
               std::size_t inputs) {
    const auto& w = model.values(weight);
    // Null when this weight is not quantized; the float values are used then.
    const auto* q = model.quantized(weight);
    const std::size_t rows = x.size() / inputs, outputs = w.size() / inputs;
    Matrix y(rows * outputs, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* in = x.data() + r * inputs;
        std::vector<double> quantized(inputs);
        double scale = 1;
        if (q) {
            double top = 0;
            for (std::size_t c = 0; c < inputs; ++c)
                top = std::max(top, std::fabs(in[c]));
            // The row {0.5, -2, 1} has scale 63.5 and becomes {32, -127, 64}. An all-zero row
            // takes scale 1 to avoid dividing by zero.
            scale = top == 0 ? 1 : 127 / top;
            for (std::size_t c = 0; c < inputs; ++c)
                quantized[c] = std::nearbyint(in[c] * scale);
        }
        for (std::size_t o = 0; o < outputs; ++o) {
            double sum = 0;
            for (std::size_t c = 0; c < inputs; ++c)
                sum += q ? quantized[c] * q->values[o * inputs + c] : in[c] * w[o * inputs + c];
            y[r * outputs + o] = q ? sum / (scale * q->scales[o]) : sum;
            // The bias is added after the scales are divided out, so it stays in float units. An
            // empty name means no bias, as for the output projection.
            if (!bias.empty()) y[r * outputs + o] += model.values(bias)[o];
        }
    }
    return y;
}

} // namespace

Matrix TranslationReference::linear(const std::string& scope, const Matrix& x, bool relu) const {
    // The bias has one value per output, so 32 weights and 4 biases mean 8 inputs.
    const auto inputs = model_.values(scope + "/weight").size() / model_.values(scope + "/bias").size();
    auto y = product(model_, scope + "/weight", scope + "/bias", x, inputs);
    if (relu)
        for (auto& value : y)
            value = std::max(value, 0.0);
    return y;
}

// Normalises each row on its own, then applies the learned gamma and beta. The row {1, 3} has mean
// 2 and variance 1 and becomes about {-1, 1} before them. The 1e-5 keeps a row of equal values
// from dividing by zero.
Matrix TranslationReference::norm(const std::string& scope, const Matrix& x) const {
    const auto& gamma = model_.values(scope + "/gamma");
    const auto& beta = model_.values(scope + "/beta");
    const std::size_t width = gamma.size();
    Matrix y(x.size());
    for (std::size_t r = 0; r < x.size() / width; ++r) {
        double mean = 0, variance = 0;
        for (std::size_t c = 0; c < width; ++c)
            mean += x[r * width + c] / static_cast<double>(width);
        for (std::size_t c = 0; c < width; ++c)
            variance += (x[r * width + c] - mean) * (x[r * width + c] - mean) / static_cast<double>(width);
        for (std::size_t c = 0; c < width; ++c)
            y[r * width + c] = (x[r * width + c] - mean) / std::sqrt(variance + 1e-5) * gamma[c] + beta[c];
    }
    return y;
}

Matrix TranslationReference::embed(const std::string& scope, const std::string& table,
                                   const std::vector<std::size_t>& ids) const {
    const std::size_t width = model_.config().width;
    const auto& rows = model_.values(scope + "/" + table);
    const auto& positions = model_.values(scope + "/position_encodings/encodings");
    const double scale = model_.scalar(scope + "/scale_embeddings");
    Matrix x(ids.size() * width);
    for (std::size_t t = 0; t < ids.size(); ++t)
        for (std::size_t c = 0; c < width; ++c)
            x[t * width + c] = rows[ids[t] * width + c] * scale + positions[t * width + c];
    return x;
}

// Normalises its own input and leaves adding the result back to x to the caller.
Matrix TranslationReference::feedForward(const std::string& scope, const Matrix& x) const {
    return linear(scope + "/linear_1", linear(scope + "/linear_0", norm(scope + "/layer_norm", x), true));
}

Matrix TranslationReference::encode(const std::vector<std::size_t>& source) const {
    const std::size_t width = model_.config().width, heads = model_.config().heads;
    auto x = embed("encoder", "embeddings_0/weight", source);
    for (std::size_t l = 0; l < model_.config().encoderLayers; ++l) {
        const auto scope = "encoder/layer_" + std::to_string(l);
        // One linear layer yields query, key and value side by side, so its rows are three widths
        // long and columns() cuts them apart.
        const auto qkv = linear(scope + "/self_attention/linear_0", norm(scope + "/self_attention/layer_norm", x));
        const auto context = attention(columns(qkv, 3 * width, 0, width), columns(qkv, 3 * width, width, width),
                                       columns(qkv, 3 * width, 2 * width, width), width, heads, false);
        add(x, linear(scope + "/self_attention/linear_1", context));
        add(x, feedForward(scope + "/ffn", x));
    }
    // The layers normalise only what they read, so the running sum x needs this last
    // normalisation.
    return norm("encoder/layer_norm", x);
}

std::vector<double> TranslationReference::logits(const Matrix& memory, const std::vector<std::size_t>& inputs) const {
    const std::size_t width = model_.config().width, heads = model_.config().heads;
    auto x = embed("decoder", "embeddings/weight", inputs);
    for (std::size_t l = 0; l < model_.config().decoderLayers; ++l) {
        const auto scope = "decoder/layer_" + std::to_string(l);
        // Causal attention lets a position see only itself and earlier ones, so later tokens
        // cannot change its result.
        const auto qkv = linear(scope + "/self_attention/linear_0", norm(scope + "/self_attention/layer_norm", x));
        auto context = attention(columns(qkv, 3 * width, 0, width), columns(qkv, 3 * width, width, width),
                                 columns(qkv, 3 * width, 2 * width, width), width, heads, true);
        add(x, linear(scope + "/self_attention/linear_1", context));
        // Queries come from the decoder, keys and values from the encoder output. That output is
        // not normalised again here, since encode() already did it.
        const auto query = linear(scope + "/attention/linear_0", norm(scope + "/attention/layer_norm", x));
        const auto keyValue = linear(scope + "/attention/linear_1", memory);
        context = attention(query, columns(keyValue, 2 * width, 0, width), columns(keyValue, 2 * width, width, width),
                            width, heads, false);
        add(x, linear(scope + "/attention/linear_2", context));
        add(x, feedForward(scope + "/ffn", x));
    }
    const auto out = norm("decoder/layer_norm", x);
    // Only the last position predicts the next token, so only its row is projected. This needs at
    // least one input.
    const Matrix last(out.end() - static_cast<std::ptrdiff_t>(width), out.end());
    return product(model_, "decoder/projection/weight", "", last, width);
}

// Each step scores every token after every beam, keeps the best candidates, overrides them while a
// prefix is forced, and sorts them into finished hypotheses and beams that go on. Scores are sums
// of log probabilities until the length penalty at the end.
std::vector<TranslationReference::Hypothesis>
TranslationReference::search(const std::vector<std::size_t>& source, std::size_t start,
                             const std::vector<std::size_t>& prefix,
                             const platform::ctranslate2::SearchOptions& o) const {
    struct Beam {
        std::vector<std::size_t> ids;
        double score;
    };
    struct Candidate {
        double score;
        std::size_t beam, token;
    };
    const auto memory = encode(source);
    const std::size_t beamSize = o.beamSize;
    // Step s feeds s + 1 tokens, the start token included, so this cap keeps the inputs within the
    // position table.
    const std::size_t maxLength = std::min(o.maxLength, model_.config().positions);
    // Number of finished hypotheses that ends the search: beam size 4 with patience 1.5 asks for
    // 6.
    const std::size_t wanted = std::max<std::size_t>(1, std::lround(static_cast<double>(beamSize) * o.patience));
    // Starting from a single empty beam avoids equal copies competing in the first step.
    std::vector<Beam> beams{{{}, 0.0}};
    std::vector<Hypothesis> finished;
    for (std::size_t step = 0; step < maxLength && !beams.empty(); ++step) {
        const bool last = step + 1 == maxLength;
        std::vector<Candidate> all;
        for (std::size_t b = 0; b < beams.size(); ++b) {
            std::vector<std::size_t> inputs{start};
            inputs.insert(inputs.end(), beams[b].ids.begin(), beams[b].ids.end());
            auto scores = logits(memory, inputs);
            const auto& ids = beams[b].ids;
            std::vector<bool> banned(scores.size(), false);
            // A penalty above 1 lowers either sign: with 2, a score of 3 becomes 1.5 and -1
            // becomes -2. A token is penalised once, however often it occurred.
            if (o.repetitionPenalty != 1)
                for (std::size_t v = 0; v < scores.size(); ++v)
                    if (std::find(ids.begin(), ids.end(), v) != ids.end())
                        scores[v] = scores[v] < 0 ? scores[v] * o.repetitionPenalty : scores[v] / o.repetitionPenalty;
            // step equals the number of tokens chosen so far, forced prefix included, so a minimum
            // of 2 bans the end token at steps 0 and 1.
            if (step < o.minLength) banned[o.endId] = true;
            const std::size_t n = o.noRepeatNgramSize;
            // Bans a token that would complete an n-gram already present. With n = 3 and ids {5,
            // 6, 7, 5, 6}, the last two match the start, so 7 is banned. With n = 1 the compared
            // range is empty and each used token is banned.
            for (std::size_t i = 0; n > 0 && i + n <= ids.size(); ++i)
                if (std::equal(ids.end() - static_cast<std::ptrdiff_t>(n - 1), ids.end(),
                               ids.begin() + static_cast<std::ptrdiff_t>(i)))
                    banned[ids[i + n - 1]] = true;
            for (const auto& sequence : o.suppressedSequences) {
                // The last token is banned only when the ones before it have just been produced. A
                // sequence of one token has an empty head and is banned at each step. Sequences
                // must not be empty.
                const std::size_t head = sequence.size() - 1;
                if (head <= ids.size() &&
                    std::equal(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(head),
                               ids.end() - static_cast<std::ptrdiff_t>(head)))
                    banned[sequence.back()] = true;
            }
            // Log softmax over the allowed tokens only, so their probabilities still sum to 1.
            // Banned ones stay in the list with a score that sorts them last.
            double top = -std::numeric_limits<double>::infinity(), total = 0;
            for (std::size_t v = 0; v < scores.size(); ++v)
                if (!banned[v]) top = std::max(top, scores[v]);
            for (std::size_t v = 0; v < scores.size(); ++v)
                if (!banned[v]) total += std::exp(scores[v] - top);
            for (std::size_t v = 0; v < scores.size(); ++v)
                all.push_back({banned[v] ? -1e30 : beams[b].score + scores[v] - top - std::log(total), b, v});
        }
        // A stable sort settles ties by the earlier beam, then the lower token id.
        std::stable_sort(all.begin(), all.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        // The first beamSize candidates are the choices of this step, the rest are spares for
        // beams that finish.
        all.resize(std::min(all.size(), 2 * beamSize));
        if (step < prefix.size()) {
            // All candidates become the prefix token on beam 0, but only the first keeps a usable
            // score. The prefix thus costs nothing, and the copies at -1e10 lose to real
            // continuations of beam 0 afterwards.
            for (std::size_t k = 0; k < all.size(); ++k)
                all[k] = {k == 0 ? 0.0 : -1e10, 0, prefix[step]};
        } else if (!prefix.empty() && step == prefix.size()) {
            // Right after a prefix, the end token counts only as the very best candidate.
            // Elsewhere it is replaced by token 0 at a score that cannot compete.
            for (std::size_t k = 1; k < all.size(); ++k)
                if (all[k].token == o.endId) all[k] = {-1e10, all[k].beam, 0};
        }
        std::vector<Beam> next;
        std::size_t spare = beamSize;
        for (std::size_t k = 0; k < std::min(beamSize, all.size()); ++k) {
            auto ids = beams[all[k].beam].ids;
            ids.push_back(all[k].token);
            // An end token inside the forced prefix does not finish a beam. On the last step each
            // chosen candidate finishes, whatever its token.
            if (!last && !(all[k].token == o.endId && step >= prefix.size())) {
                next.push_back({ids, all[k].score});
                continue;
            }
            finished.push_back({ids, all[k].score});
            // A finished beam hands its place to the best spare that is not an end token. With
            // beam size 2, if candidate 0 ends, candidate 2 takes over, or candidate 3 if 2 ends
            // as well.
            while (spare < all.size() && all[spare].token == o.endId)
                ++spare;
            if (spare < all.size()) {
                auto more = beams[all[spare].beam].ids;
                more.push_back(all[spare].token);
                next.push_back({more, all[spare].score});
                ++spare;
            }
        }
        // Checked after the whole round, so more than the wanted number may have finished. Beams
        // still open are dropped then.
        beams = finished.size() >= wanted ? std::vector<Beam>{} : next;
    }
    for (auto& h : finished)
        if (o.lengthPenalty != 0) h.score /= std::pow(static_cast<double>(h.ids.size()), o.lengthPenalty);
    std::stable_sort(finished.begin(), finished.end(),
                     [](const Hypothesis& a, const Hypothesis& b) { return a.score > b.score; });
    finished.resize(std::min(finished.size(), o.hypotheses));
    return finished;
}

} // namespace testsupport
