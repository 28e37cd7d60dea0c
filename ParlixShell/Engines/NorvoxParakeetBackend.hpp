#pragma once

#include "ParlixShell/Engines/ParakeetBackend.hpp"

namespace parlix {

// The Parakeet adapter's backend over the speech package: the "ultra" TDT models with the int8
// encoder, checked and fetched with the package's model cache and hub (a fetch only fetches: the
// models are loaded once, afterwards), loaded with the package's default configuration into a
// recognizer with the default recognition settings. A load without repair goes through a copy
// of the standard hub that is offline, so a failure cannot fetch the models again. Each
// recognition starts from a fresh decoder state. Stateless; safe from any thread (the
// recognizer takes overlapping calls).
class NorvoxParakeetBackend final : public ParakeetBackend {
public:
    bool modelsExist(const std::filesystem::path& folder) const override;
    void download(const std::filesystem::path& folder, const norvox::ProgressHandler& progress) override;
    std::shared_ptr<Recognizer> load(const std::filesystem::path& folder, Repair repair) override;
};

} // namespace parlix
