/*
 * Turns a Speaker into a value with an integer identifier: from() first tries the identifier text
 * as a number and falls back to absoluteHash(), and label() shows that integer when the name is
 * empty.
 */
#include "Norvox/Diarization/SendableSpeaker.hpp"

#include "Norvox/Diarization/DecimalIdentifier.hpp"
#include "Norvox/Diarization/Speaker.hpp"

#include <limits>

namespace norvox {
SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 Date createdAt, Date updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)), createdAt(createdAt),
      updatedAt(updatedAt) {}

std::int64_t SendableSpeaker::absoluteHash(std::size_t hash) {
    const auto value = static_cast<std::int64_t>(hash);
    // Negating the most negative value would overflow, which is undefined for signed integers, so
    // it is caught before the sign change below.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return value < 0 ? -value : value;
}

SendableSpeaker SendableSpeaker::from(const Speaker& speaker) {
    const auto number = parseDecimalIdentifier(speaker.id());
    return SendableSpeaker(number ? *number : absoluteHash(std::hash<std::string>{}(speaker.id())), speaker.name(),
                           speaker.duration(), speaker.currentEmbedding(), speaker.createdAt(), speaker.updatedAt());
}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

} // namespace norvox
