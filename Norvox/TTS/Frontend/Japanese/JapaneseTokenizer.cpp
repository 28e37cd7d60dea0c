/*
 * Finds the cheapest split of a text into words by building a lattice of nodes and reading one
 * path back out. tokenize() makes a Lattice per call; its constructor decodes the text into
 * scalars and plants a start node at offset 0. bestPath() visits the scalars from left to right,
 * candidatesAt() proposes words at each, and link() ties them to nodes already ending there.
 * bestEnding() then picks the last node, and the `previous` indexes lead back to the start.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseTokenizer.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// The low 18 bits. A default category of 18 or more has no bit left after masking, so
// unknownLengths() falls back to one scalar for it.
constexpr std::uint32_t categoryBits = 0x3FFFF;

struct Scalar {
    std::size_t offset = 0; // byte offset in the text
    std::size_t length = 0; // UTF-8 byte length
    char32_t value = 0;
};

struct Candidate {
    std::size_t byteLength = 0;
    std::uint32_t leftID = 0, rightID = 0;
    std::int32_t cost = 0;
    // Counts within the system or the unknown lexicon, as isUnknown tells, so the two fields must
    // stay together.
    std::int64_t featureOffset = -1;
    bool isUnknown = false;
};

struct Node {
    std::size_t start = 0, end = 0; // byte offsets in the text
    std::int64_t cost = 0;          // lowest total cost of a path from the text start through this node
    std::uint32_t rightID = 0;
    std::int64_t featureOffset = -1;
    bool isUnknown = false;
    std::int32_t charType = 0;
    std::int64_t previous = -1; // best predecessor; -1 for the start node
};

std::vector<Scalar> scalarsOf(std::string_view text) {
    std::vector<Scalar> scalars;
    for (std::size_t at = 0; at < text.size();) {
        const auto start = at;
        const auto value = unicode::nextCodePoint(text, at);
        // The length is what the decoder consumed, not computed from the value, so offsets stay in
        // step with the raw bytes the dictionary search reads.
        scalars.push_back({start, at - start, value});
    }
    return scalars;
}

// One call's lattice: the nodes and, per byte offset, the nodes ending there in creation order.
class Lattice {
public:
    // Keeps the dictionary reference and the text view without copying, so both must outlive the
    // lattice. Node 0 is the start node, with cost 0 and right ID 0 from the defaults; its entry
    // at offset 0 gives the first word a predecessor.
    Lattice(const JapaneseMecabDictionary& dictionary, std::string_view text)
        : dictionary_(dictionary), text_(text), bytes_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
          scalars_(scalarsOf(text)) {
        nodes_.push_back({});
        endingAt_[0].push_back(0);
    }

    // Text order matters: link() fixes a node's cost once, so the nodes ending at an offset must
    // exist before words starting there are linked.
    std::vector<JapaneseTokenizer::Word> bestPath() {
        for (std::size_t i = 0; i < scalars_.size(); ++i)
            visit(i);
        const auto last = bestEnding();
        if (!last) return {};
        std::vector<JapaneseTokenizer::Word> words;
        // Index 0 is the start node, not a word, so the walk stops there. It yields the last word
        // first, hence the reverse.
        for (auto at = static_cast<std::int64_t>(*last); at > 0; at = nodes_[static_cast<std::size_t>(at)].previous)
            words.push_back(wordOf(nodes_[static_cast<std::size_t>(at)]));
        std::ranges::reverse(words);
        return words;
    }

private:
    void visit(std::size_t index) {
        const auto& scalar = scalars_[index];
        const auto ending = endingAt_.find(scalar.offset);
        // No path ends at this offset, so a word starting here could never be part of a result.
        if (ending == endingAt_.end()) return;
        // White space gets no node. In "A B" the nodes ending at offset 1 are listed at 2 as well,
        // so B links directly to A.
        if (unicode::isWhiteSpace(scalar.value)) {
            const auto carried = ending->second; // copied: the target list may be this one's neighbour
            auto& target = endingAt_[scalar.offset + scalar.length];
            target.insert(target.end(), carried.begin(), carried.end());
            return;
        }
        const auto info = dictionary_.charInfo(scalar.value);
        for (const auto& candidate : candidatesAt(index, info))
            link(scalar.offset, candidate, static_cast<std::int32_t>(info.defaultCategory));
    }

    std::vector<Candidate> candidatesAt(std::size_t index, const JapaneseMecabDictionary::CharInfo& info) const {
        std::vector<Candidate> candidates;
        for (const auto& entry : dictionary_.systemLexicon().entries(bytes_, scalars_[index].offset))
            candidates.push_back(
                {entry.byteLength, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, false});
        // Dictionary words are enough unless the category's invoke flag asks for unknown words
        // too; without any dictionary word the flag does not matter.
        if (!candidates.empty() && !info.invoke) return candidates;
        const auto& names = dictionary_.categoryNames();
        const auto key = info.defaultCategory < names.size() ? names[info.defaultCategory] : std::string("DEFAULT");
        const auto templates = dictionary_.unknownLexicon().entries(key);
        // Each length is paired with each template: 2 lengths and 3 templates give 6 candidates.
        for (const auto length : unknownLengths(index, info)) {
            for (const auto& entry : templates)
                candidates.push_back({length, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, true});
        }
        return candidates;
    }

    // The byte lengths of the unknown words proposed at `index`, longest-run first, then 1, 2, ... scalars.
    std::vector<std::size_t> unknownLengths(std::size_t index, const JapaneseMecabDictionary::CharInfo& info) const {
        // The test against 32 must come first, since shifting a 32-bit value by 32 or more is
        // undefined.
        const std::uint32_t bit = info.defaultCategory < 32 ? (1u << info.defaultCategory) & categoryBits : 0;
        const auto belongs = [&](std::size_t at) {
            return (dictionary_.charInfo(scalars_[at].value).categorySet & bit) != 0;
        };
        std::vector<std::size_t> lengths;
        const auto add = [&](std::size_t length) {
            if (std::ranges::find(lengths, length) == lengths.end()) lengths.push_back(length);
        };
        if (info.group) {
            std::size_t run = 0;
            for (std::size_t at = index; at < scalars_.size() && belongs(at); ++at)
                run += scalars_[at].length;
            if (run > 0) add(run);
        }
        std::size_t sum = 0;
        // With three-byte characters, a run of 3 and unknownLength 2, the group step gave 9 and
        // this loop adds 3 and 6. For a run of 1 both steps give 3, which add() keeps once.
        for (std::size_t k = 0; k < info.unknownLength && index + k < scalars_.size() && belongs(index + k); ++k) {
            sum += scalars_[index + k].length;
            add(sum);
        }
        // Neither step gave a length, as when group is off and unknownLength is 0; one scalar is
        // still proposed so that a path can go on.
        if (lengths.empty()) add(scalars_[index].length);
        return lengths;
    }

    // Adds the candidate's node behind its cheapest predecessor ending at `start`, if any.
    void link(std::size_t start, const Candidate& candidate, std::int32_t charType) {
        std::optional<std::size_t> best;
        std::int64_t bestCost = 0;
        for (const auto previous : endingAt_[start]) {
            const auto& node = nodes_[previous];
            const auto total = node.cost + candidate.cost + dictionary_.connectionCost(node.rightID, candidate.leftID);
            if (!best || total < bestCost) {
                best = previous;
                bestCost = total;
            }
        }
        if (!best) return;
        const auto end = start + candidate.byteLength;
        // Appended only after the loop, since growing nodes_ may move the element that `node`
        // refers to.
        nodes_.push_back({start, end, bestCost, candidate.rightID, candidate.featureOffset, candidate.isUnknown,
                          charType, static_cast<std::int64_t>(*best)});
        endingAt_[end].push_back(nodes_.size() - 1);
    }

    std::optional<std::size_t> bestEnding() const {
        const auto ending = endingAt_.find(text_.size());
        if (ending == endingAt_.end()) return std::nullopt;
        std::optional<std::size_t> best;
        std::int64_t bestCost = 0;
        for (const auto index : ending->second) {
            // The start node is listed at the text's end when the text is all white space;
            // skipping it leaves no path and so no words.
            if (index == 0) continue;
            // The closing connection to left ID 0 can change the winner: node costs 500 and 520
            // with connections 60 and 10 total 560 and 530, so the second wins.
            const auto total = nodes_[index].cost + dictionary_.connectionCost(nodes_[index].rightID, 0);
            if (!best || total < bestCost) {
                best = index;
                bestCost = total;
            }
        }
        return best;
    }

    JapaneseTokenizer::Word wordOf(const Node& node) const {
        // A feature offset has meaning only in the lexicon it came from, so that lexicon is chosen
        // before the offset is used.
        const auto& lexicon = node.isUnknown ? dictionary_.unknownLexicon() : dictionary_.systemLexicon();
        const auto feature = lexicon.feature(node.featureOffset);
        return {.surface = unicode::sanitizeUtf8(text_.substr(node.start, node.end - node.start)),
                .pron = node.isUnknown ? std::string() : feature.second,
                .kana = node.isUnknown ? std::string() : feature.third,
                .charType = node.charType,
                .isUnknown = node.isUnknown};
    }

    const JapaneseMecabDictionary& dictionary_;
    std::string_view text_;
    std::span<const std::uint8_t> bytes_;
    std::vector<Scalar> scalars_;
    // Append only: `previous` and endingAt_ hold indexes into this list, so removing or reordering
    // nodes would break them.
    std::vector<Node> nodes_;
    std::unordered_map<std::size_t, std::vector<std::size_t>> endingAt_;
};

} // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    if (text.empty()) return {};
    return Lattice(*dictionary_, text).bestPath();
}

} // namespace norvox
