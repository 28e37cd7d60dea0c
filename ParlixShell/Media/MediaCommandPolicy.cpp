/*
 * Compares a player state with the owner a command is meant for and gives the reason to hold the
 * command back, with its log text.
 */
#include "ParlixShell/Media/MediaCommandPolicy.hpp"

namespace parlix {

std::string_view MediaCommandPolicy::text(Refusal refusal) {
    switch (refusal) {
    case Refusal::playerNotDetermined: return "плеер не определён — вслепую ничего не запускаю";
    case Refusal::sourceChanged: return "источник сменился — другому плееру команду не отправляю";
    }
    return {};
}

std::optional<MediaCommandPolicy::Refusal> MediaCommandPolicy::check(const MediaWatch::NowPlaying& state,
                                                                     const std::string& expectedOwner) {
    // Comes first so that two empty names never count as a match.
    if (!state.hasOwner || state.owner.empty()) return Refusal::playerNotDetermined;
    if (expectedOwner.empty() || expectedOwner != state.owner) return Refusal::sourceChanged;
    return std::nullopt;
}

} // namespace parlix
