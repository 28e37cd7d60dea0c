/*
 * Copies the array inputs of each model call and files them under one mutex, as a call list, the
 * latest inputs per key and a history of the kept names. Readers get copies, so later calls or a
 * reset don't change what they hold.
 */
#include "tests/support/FakeCallRecorder.hpp"

namespace testsupport::fakes {

void FakeCallRecorder::record(const std::string& key, const platform::coreml::MLKernelCall& call) {
    std::map<std::string, SeenInput> seen;
    for (const auto& [name, value] : call.inputs()) {
        const auto& array = value.multiArrayValue();
        // Inputs that hold no array are left out, so input() returns an empty SeenInput for them.
        if (!array) continue;
        SeenInput input{array->shape(), {}};
        for (std::int64_t i = 0; i < array->count(); ++i)
            input.values.push_back(array->value(i));
        seen.emplace(name, std::move(input));
    }
    // The values are copied before locking, so the mutex is held only while the results are filed.
    const std::lock_guard lock(mutex_);
    calls_.push_back(key);
    for (const auto& name : keptInputs_)
        if (const auto found = seen.find(name); found != seen.end()) history_[name].push_back(found->second);
    // This must come after the history loop, because it moves `seen` away. It replaces the key's
    // whole map, so an input absent from this call is forgotten.
    inputs_[key] = std::move(seen);
}

void FakeCallRecorder::reset() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
    inputs_.clear();
    history_.clear();
}

std::vector<std::string> FakeCallRecorder::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

SeenInput FakeCallRecorder::input(const std::string& key, const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = inputs_.find(key);
    if (found == inputs_.end()) return {};
    const auto input = found->second.find(name);
    return input == found->second.end() ? SeenInput{} : input->second;
}

std::vector<SeenInput> FakeCallRecorder::history(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = history_.find(name);
    return found == history_.end() ? std::vector<SeenInput>{} : found->second;
}

} // namespace testsupport::fakes
