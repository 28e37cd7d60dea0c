#pragma once

#include "Norvox/Foundation/Language.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlix {

// The speech package's Parakeet recognizer as the adapter calls it: the "ultra" models with
// the int8 encoder, checked, downloaded and loaded in one models folder, and the recognizer
// made from them. The adapter's state machine, limits and threading sit above this seam, so
// tests can drive them with a scripted backend. Implementations must be callable from any
// thread; the speech package serialises a recognizer's work itself.
class ParakeetBackend {
public:
    // One loaded recognizer.
    class Recognizer {
    public:
        virtual ~Recognizer() = default;
        // Recognises 16 kHz mono samples with a fresh decoder state; the recognised text.
        // Throws the recognizer's error.
        virtual std::string transcribe(const std::vector<float>& samples, std::optional<norvox::Language> language) = 0;
        // Drops the loaded models. Never throws.
        virtual void cleanup() = 0;
    };

    // Whether a load that fails may throw the models away, fetch them once more and try again:
    // worth it for files left by an earlier start, never for files fetched moments ago.
    enum class Repair { allowed, none };

    virtual ~ParakeetBackend() = default;

    // Whether every model bundle and the vocabulary are in `folder`. Never throws.
    virtual bool modelsExist(const std::filesystem::path& folder) const = 0;
    // Fetches the models' files into `folder`, reporting progress; loads nothing. Throws the
    // download error.
    virtual void download(const std::filesystem::path& folder, const norvox::ProgressHandler& progress) = 0;
    // Loads the models from `folder` into a new recognizer. Throws the load error.
    virtual std::shared_ptr<Recognizer> load(const std::filesystem::path& folder, Repair repair) = 0;
};

} // namespace parlix
