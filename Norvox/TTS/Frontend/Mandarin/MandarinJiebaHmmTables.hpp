#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTablesLoadError.hpp"
#include "platform/core/FileSystem.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvox {

// The parameters of the segmentation model that cuts runs of Han characters without a phrase:
// start, transition and emission log-probabilities over the four JiebaHmmState values, read
// from "jieba_hmm_start.bin" (4 floats), "jieba_hmm_trans.bin" (16 floats, row-major) and
// "jieba_hmm_emit.bin" (20-byte records: a code point and 4 floats), all little-endian.
// An immutable value; share it freely.
class MandarinJiebaHmmTables {
public:
    using LoadError = MandarinJiebaHmmTablesLoadError;
    using Row = std::array<double, 4>;
    using Emissions = std::unordered_map<std::string, std::vector<double>>; // one character -> a value per state

    // The emission log-probability, in every state, of a character the table lacks.
    static constexpr double unknownCharLogProb = -3.14e38;

    // The three files' contents, as encoded() writes them.
    struct Files {
        std::vector<std::uint8_t> start, trans, emit;
    };

    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit);

    // Parses the three files' bytes, in that order; throws LoadError at the first fault.
    static MandarinJiebaHmmTables parse(std::span<const std::uint8_t> startData,
                                        std::span<const std::uint8_t> transData,
                                        std::span<const std::uint8_t> emitData);
    // Reads the three files of `directory` in order (a read failure passes through unchanged;
    // the later files are not read) and parses them.
    static MandarinJiebaHmmTables load(platform::files::FileSystem& files, const std::filesystem::path& directory);

    // The tables in the three file formats, each value narrowed to a float; the emission
    // records in ascending order of the character's first scalar.
    Files encoded() const;

    const Row& start() const { return start_; }
    const std::array<Row, 4>& trans() const { return trans_; }
    const Emissions& emit() const { return emit_; }

private:
    Row start_;
    std::array<Row, 4> trans_;
    Emissions emit_;
};

} // namespace norvox
