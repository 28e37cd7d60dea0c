#pragma once

#include "Norvox/Vocabulary/BpeTokenizer.hpp"
#include "Norvox/Vocabulary/CtcTokenizerError.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace norvox {

// Turns vocabulary terms and transcript phrases into the token ids of the CTC model pair, from
// the "tokenizer.json" in the pair's folder: with the leading word-boundary marker, without it,
// or both. Immutable once loaded and shared by reference; any thread may encode at any time.
class CtcTokenizer {
public:
    using Error = CtcTokenizerError;

    explicit CtcTokenizer(BpeTokenizer bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

    // Loads <folder>/tokenizer.json. Without the file: Error::tokenizerNotFound with the folder;
    // any failure of the BPE loader is wrapped as Error::initializationFailed.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder,
                                                    platform::files::FileSystem& files);
    // load(from:) on getCtcModelDirectory(), the 110M pair's folder whatever pair is in use.
    static std::shared_ptr<const CtcTokenizer> load(platform::files::FileSystem& files);
    // <application support>/Norvox/Models/parakeet-ctc-110m-coreml; throws
    // Error::applicationSupportNotFound when there is no data folder.
    static std::filesystem::path getCtcModelDirectory();

    // With the word-boundary prefix.
    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // Both encodings, the prefixed one first; one list when they are equal.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return bpeTokenizer_; }

private:
    BpeTokenizer bpeTokenizer_;
};

} // namespace norvox
