#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// A segmentation-model file that cannot be read as its table; the description names the table.
class MandarinJiebaHmmTablesLoadError : public platform::LocalizedError {
public:
    enum class Case { truncated, wrongSize };

    // "Jieba HMM table <text> is truncated".
    static MandarinJiebaHmmTablesLoadError truncated(std::string text);
    // "Jieba HMM table <name> has size <actual> bytes, expected <expected>".
    static MandarinJiebaHmmTablesLoadError wrongSize(std::string name, std::int64_t expected, std::int64_t actual);

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; } // the text, or the table's name
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

private:
    MandarinJiebaHmmTablesLoadError(Case errorCase, std::string text, std::int64_t expected, std::int64_t actual);

    Case case_;
    std::string text_;
    std::int64_t expected_ = 0, actual_ = 0;
};

} // namespace norvox
