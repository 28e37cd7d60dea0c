/*
 * Decides whether a final 儿 colours the syllable before it, and carries out that merge on a list
 * of syllables. The two steps meet only in the isErhuaSuffix flag: isSuffix judges the characters,
 * the caller sets the flag on the matching syllable, and merge folds just the flagged ones. So the
 * flags must be in place before merge runs.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinErhua.hpp"

#include "platform/core/Unicode.hpp"

#include <unordered_set>

namespace norvox::MandarinErhua {
namespace {

const std::unordered_set<std::string>& mustErhua() {
    static const std::unordered_set<std::string> words{"小院儿", "胡同儿",   "范儿",   "老汉儿",
                                                       "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
    return words;
}

const std::unordered_set<std::string>& notErhua() {
    static const std::unordered_set<std::string> words{
        "虐儿",   "为儿",   "护儿",   "瞒儿", "救儿", "替儿", "有儿",   "一儿",   "我儿",   "俺儿",   "妻儿",
        "拐儿",   "聋儿",   "乞儿",   "患儿", "幼儿", "孤儿", "婴儿",   "婴幼儿", "连体儿", "脑瘫儿", "流浪儿",
        "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿", "应采儿", "可儿",   "侄儿",   "孙儿",   "侄孙儿",
        "女儿",   "男儿",   "红孩儿", "花儿", "虫儿", "马儿", "鸟儿",   "猪儿",   "猫儿",   "狗儿",   "少儿"};
    return words;
}

// The text of the last `count` characters (all when there are fewer).
std::string lastCharacters(const std::vector<std::string>& characters, std::size_t count) {
    std::string text;
    for (auto i = characters.size() - std::min(count, characters.size()); i < characters.size(); ++i)
        text += characters[i];
    return text;
}

// The text is looked up as given first and in NFC form only if that fails.
bool isListed(const std::unordered_set<std::string>& set, const std::string& text) {
    return set.contains(text) || set.contains(platform::unicode::nfc(text));
}

} // namespace

bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding) {
    if (word.empty() || (word.back() != "儿" && word.back() != "兒")) return false;
    std::vector<std::string> context;
    // A lone 儿 has no word to judge by, so it borrows up to two characters from the run: after 小,
    // 院 it is tested as 小院儿. With nothing before it, it cannot be a suffix.
    if (word.size() == 1) {
        if (preceding.empty()) return false;
        const auto from = preceding.size() - std::min<std::size_t>(2, preceding.size());
        context.assign(preceding.begin() + static_cast<std::ptrdiff_t>(from), preceding.end());
        context.push_back(word.back());
    } else {
        context = word;
    }
    for (auto& character : context) {
        if (character == "兒") character = "儿";
    }
    if (isListed(mustErhua(), lastCharacters(context, context.size()))) return true;
    // The shorter endings catch listed words inside longer ones: 小女儿 is not listed, but its last
    // two characters, 女儿, are, so the answer is false.
    for (const std::size_t count : {context.size(), std::size_t{2}, std::size_t{3}}) {
        if (isListed(notErhua(), lastCharacters(context, count))) return false;
    }
    return true;
}

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // The index is signed because a merge at 1 steps to -1, which ends the loop. Stepping by two
    // skips the syllable just coloured, which is known not to be "er".
    for (auto i = static_cast<std::ptrdiff_t>(syllables.size()) - 1; i > 0;) {
        const auto at = static_cast<std::size_t>(i);
        auto& before = syllables[at - 1];
        if (syllables[at].base == "er" && syllables[at].isErhuaSuffix && !before.base.empty() && before.base != "er") {
            before.erhua = true;
            syllables.erase(syllables.begin() + i);
            i -= 2;
        } else {
            i -= 1;
        }
    }
}

} // namespace norvox::MandarinErhua
