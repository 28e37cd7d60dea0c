#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// A pinyin dictionary file that ends inside a record or holds invalid UTF-8; the payload names
// the place ("singles", "phrases pinyin utf8", ...).
class MandarinPinyinDictLoadError : public platform::LocalizedError {
public:
    enum class Case { truncated };

    // "Mandarin G2P dict <place> is truncated".
    static MandarinPinyinDictLoadError truncated(std::string place);

    Case errorCase() const { return Case::truncated; }
    const std::string& place() const { return place_; }

private:
    explicit MandarinPinyinDictLoadError(std::string place);

    std::string place_;
};

} // namespace norvox
