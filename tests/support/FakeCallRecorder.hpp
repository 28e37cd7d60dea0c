#pragma once

#include "platform/coreml/MLKernelCall.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport::fakes {

// One input a fake model saw.
struct SeenInput {
    std::vector<std::int64_t> shape;
    std::vector<double> values;
};

// What the fake kinds of one engine saw: the calls in order, the last inputs of each call key,
// and every value of the inputs named at construction. Thread-safe.
class FakeCallRecorder {
public:
    explicit FakeCallRecorder(std::set<std::string> keptInputs = {}) : keptInputs_(std::move(keptInputs)) {}

    void record(const std::string& key, const platform::coreml::MLKernelCall& call);
    void reset();
    std::vector<std::string> calls() const;
    // The last input `name` of call `key`; empty when never seen.
    SeenInput input(const std::string& key, const std::string& name) const;
    // Every recorded input `name` (one of the kept inputs), in call order.
    std::vector<SeenInput> history(const std::string& name) const;

private:
    std::set<std::string> keptInputs_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;                                 // guarded by mutex_
    std::map<std::string, std::map<std::string, SeenInput>> inputs_; // guarded by mutex_
    std::map<std::string, std::vector<SeenInput>> history_;          // guarded by mutex_
};

} // namespace testsupport::fakes
