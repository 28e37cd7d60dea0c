#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvox {

// The settings of the whole-file diarization pipeline: seven nested records and one flag, plus
// flat accessors over the nested fields, the window arithmetic and validate(). A plain value;
// copies may be read from any thread.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0; // one analysis window (seconds)
        std::int64_t sampleRate = 16000;     // of the audio (Hz)
        double minDurationOn = 0.0;          // lower bound of the shortest kept segment (seconds)
        double minDurationOff = 0.0;         // lower bound of the gap merged away (seconds)
        double stepRatio = 0.2;              // hop between window starts, as a fraction of the window
        float speechOnsetThreshold = 0.5f;   // probability from which a frame counts as speech
        float speechOffsetThreshold = 0.5f;  // hysteresis end of speech; at most the onset
        static Segmentation community() { return {}; }
    };

    // Whether the embedding stage may reuse an embedding for a mask like the last one.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0; // cosine similarity from which a mask counts as alike (maskSimilarity)
        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
    };

    struct Embedding {
        std::int64_t batchSize = 32;             // model and PLDA batch size, 1 ... 32
        bool excludeOverlap = true;              // leave overlapped frames out of the masks
        double minSegmentDurationSeconds = 1.0;  // least activity embedded, least kept segment (seconds)
        EmbeddingSkipStrategy skipStrategy = {}; // none
        static Embedding community() { return {}; }
    };

    struct Clustering {
        double threshold = 0.6;                  // agglomerative distance threshold, (0, 2]
        double warmStartFa = 0.07;               // VBx acoustic scaling factor
        double warmStartFb = 0.8;                // VBx speaker regularisation factor
        std::optional<std::int64_t> minSpeakers; // lower bound of the speaker count
        std::optional<std::int64_t> maxSpeakers; // upper bound of the speaker count
        std::optional<std::int64_t> numSpeakers; // exact speaker count
        bool constrainedAssignment = true;       // one-to-one assignment of chunk speakers to clusters
        static Clustering community() { return {}; }
    };

    struct VBx {
        std::int64_t maxIterations = 20;    // upper limit of iterations
        double convergenceTolerance = 1e-4; // of the iterations
        static VBx community() { return {}; }
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1; // same-speaker gaps below it are merged (seconds)
        bool exclusiveSegments = true;      // non-overlapping segments
        static PostProcessing community() { return {}; }
    };

    struct ZeroVoteReembed {
        bool enabled = false;            // re-embed spans no cluster won
        double minDurationSeconds = 0.4; // shortest span re-embedded (seconds)
        static ZeroVoteReembed disabled() { return {}; }
    };

    struct Export {
        std::optional<std::string> embeddingsPath; // file of the embedding export; none: no export
        static Export none() { return {}; }
    };

    // The arguments of the flat initialiser; each lands in the nested field of its accessor.
    struct FlatOptions {
        double clusteringThreshold = 0.6;
        double Fa = 0.07;
        double Fb = 0.8;
        double windowDuration = 10.0;
        std::int64_t sampleRate = 16000;
        double segmentationStepRatio = 0.2;
        std::int64_t embeddingBatchSize = 32;
        bool embeddingExcludeOverlap = true;
        EmbeddingSkipStrategy embeddingSkipStrategy = {};
        double minSegmentDuration = 1.0;
        double minGapDuration = 0.1;
        bool exclusiveSegments = true;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        double segmentationMinDurationOn = 0.0;
        double segmentationMinDurationOff = 0.0;
        std::int64_t maxVBxIterations = 20;
        double convergenceTolerance = 1e-4;
        std::optional<std::string> embeddingExportPath = {};
    };

    Segmentation segmentation = Segmentation::community();
    Embedding embedding = Embedding::community();
    Clustering clustering = Clustering::community();
    VBx vbx = VBx::community();
    PostProcessing postProcessing = PostProcessing::community();
    ZeroVoteReembed zeroVoteReembed = ZeroVoteReembed::disabled();
    Export exportSettings = Export::none(); // the export record ("export" is reserved in C++)
    bool exposeChunkEmbeddings = false;     // the result carries the per-chunk embeddings

    static OfflineDiarizerConfig defaultValue() { return {}; }
    // The flat initialiser: speaker counts absent, constrained assignment on, re-embedding off.
    static OfflineDiarizerConfig flat(const FlatOptions& options);

    // Flat accessors, each over exactly one nested field.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }

    // windowDurationSeconds × sampleRate, truncated toward zero. Throws
    // OfflineDiarizationError(invalidConfiguration) when the product is not a finite value that
    // fits a 64-bit sample count.
    std::int64_t samplesPerWindow() const;
    // stepRatio × samplesPerWindow, truncated, at least 1; the same error for a product that does
    // not fit.
    std::int64_t samplesPerStep() const;

    // A copy with these bounds and no exact count; the arguments are not checked.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    // A copy with this exact count and no bounds.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Throws OfflineDiarizationError (invalidConfiguration, invalidBatchSize) for the first rule
    // that fails: the sixteen rules of the settings, then a window that fits a 64-bit sample
    // count, then a window of at least one sample.
    void validate() const;
};

} // namespace norvox
