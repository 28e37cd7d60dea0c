/*
 * Exercises the stream that cuts microphone and reference audio into fixed-size model calls, using
 * fake models that put out the microphone minus the reference, 256 samples late. Samples short of
 * a whole call stay pending, the first 256 outputs of a clip are dropped as latency, and flush
 * pads the input until everything fed has come back. Expected lengths follow from that: whole
 * calls times the call size, less 256 once per clip. A flush, reset, failed call or cancelled
 * model call ends the clip. The gate tests hold model calls open to fix the order in which threads
 * arrive, then check who runs next and what each gets back.
 */
#include "Norvox/VAD/LocalVqeStream.hpp"
#include "Norvox/VAD/LocalVqeError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/VadFakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace norvox {
namespace {

using platform::coreml::MLModel;
using ::testing::HasSubstr;
using testsupport::vad::LocalVqeSpec;

// Distinct values the delay line passes through exactly: sample i is (i % 4000 + 1) / 8192.
std::vector<float> delayLineRamp(std::size_t count, std::size_t from = 0) {
    // Dividing by 8192, a power of two, keeps each value exact in a float, so results can be
    // compared with plain equality. No value is zero, so a sample cannot be confused with zero
    // state. Passing the count already fed as `from` continues the ramp across pieces.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>((from + i) % 4000 + 1) / 8192.0f;
    return samples;
}

// With a factor of 0.25 and ramp input the products stay exact, and so does the later subtraction
// from the microphone signal.
std::vector<float> scaled(const std::vector<float>& samples, float factor) {
    std::vector<float> out;
    out.reserve(samples.size());
    for (const auto s : samples)
        out.push_back(s * factor);
    return out;
}

// The two arguments must be different vectors, since inserting a vector's own range into itself is
// undefined.
void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

class LocalVqeStreamTest : public ::testing::Test {
protected:
    std::shared_ptr<const MLModel> model(const LocalVqeSpec& spec) {
        return MLModel::load(testsupport::vad::localVqeModel(spec).writeCompiled(bundles.path(), "vqe"));
    }
    // Takes the call size from the spec, so model and stream agree unless the spec's shapes say
    // otherwise. The contract test builds its streams directly because it needs the two to differ.
    std::unique_ptr<LocalVqeStream> stream(const LocalVqeSpec& spec = {}) {
        return std::make_unique<LocalVqeStream>(model(spec), spec.samplesPerCall);
    }
    // `samplesPerCall` samples whose first is `value`.
    static std::vector<float> block(int samplesPerCall, float value) {
        // All samples are equal, so the first one is enough for HeldModel to identify the block,
        // and a whole output can be compared with another block.
        return std::vector<float>(static_cast<std::size_t>(samplesPerCall), value);
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
};

// For 10000 samples at 4096 per call, two calls run and give 8192 - 256 = 7936 samples; 1808 are
// still pending. The flush returns those and the 256 held back by the latency, 2064 in all.
// However the input is cut, returned and flushed lengths add up to the length fed.
TEST_F(LocalVqeStreamTest, GivesBackEveryFedSampleAlignedWithItsInput) {
    struct Case {
        int samplesPerCall;
        std::vector<std::size_t> pieces;   // lengths fed to enhance, in order
        std::vector<std::size_t> returned; // lengths each enhance gives back
        std::size_t flushed;
    };
    // In the last row 256 + 300 + 1 = 557 samples make two whole calls, which give 0 and 256, and
    // leave 45 pending. The flush owes 45 + 256 = 301, more than one call of 256, so it needs two.
    const std::vector<Case> cases{
        {4096, {10000}, {7936}, 2064},
        {4096, {4096}, {3840}, 256}, // the first block loses the latency
        {4096, {1000, 3000, 5000, 0}, {0, 0, 7936, 0}, 1064},
        {4096, {}, {}, 0},
        {256, {100}, {0}, 100}, // flush pads to 512 samples: two calls
        {256, {256}, {0}, 256}, // the whole first call is latency
        {256, {256, 300, 1}, {0, 256, 0}, 301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samplesPerCall << " per call, " << c.pieces.size() << " pieces");
        LocalVqeSpec spec;
        spec.samplesPerCall = c.samplesPerCall;
        const auto vqe = stream(spec);
        std::vector<float> mic;
        std::vector<float> reference;
        std::vector<float> out;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The ramp's offset is the length fed so far, so the piece must be built before it is
            // appended to the microphone signal.
            const auto piece = delayLineRamp(c.pieces[i], mic.size());
            const auto echo = scaled(piece, 0.25f);
            const auto enhanced = vqe->enhance(piece, echo);
            EXPECT_EQ(enhanced.size(), c.returned[i]);
            append(out, enhanced);
            append(mic, piece);
            append(reference, echo);
        }
        const auto rest = vqe->flush();
        EXPECT_EQ(rest.size(), c.flushed);
        append(out, rest);
        // The fake takes the reference out of the microphone signal.
        ASSERT_EQ(out.size(), mic.size());
        for (std::size_t i = 0; i < mic.size(); ++i)
            ASSERT_EQ(out[i], mic[i] - reference[i]) << "sample " << i;
    }
}

// One stream serves clip after clip. The first feeds 5000 samples: one call gives 4096 - 256 =
// 3840, and the flush gives the other 1160. Empty input and an empty flush must not start a clip
// or produce padding.
TEST_F(LocalVqeStreamTest, ClipsFollowOneAnother) {
    const auto vqe = stream();
    EXPECT_EQ(vqe->samplesPerCall(), 4096);
    EXPECT_EQ(vqe->stateCount(), 1);
    EXPECT_TRUE(vqe->enhance({}, {}).empty());
    EXPECT_TRUE(vqe->flush().empty());

    const auto first = delayLineRamp(5000);
    EXPECT_EQ(vqe->enhance(first, std::vector<float>(5000, 0.0f)).size(), 3840u);
    EXPECT_EQ(vqe->flush().size(), 1160u);
    EXPECT_TRUE(vqe->flush().empty()); // a second flush has nothing left

    // A new clip starts from zero state and loses the latency again; reset discards it.
    const auto second = delayLineRamp(4096, 777);
    EXPECT_EQ(vqe->enhance(second, std::vector<float>(4096, 0.0f)),
              std::vector<float>(second.begin(), second.begin() + 3840));
    // At this point 256 samples are still owed to the second clip; after the reset the flush must
    // not return them.
    vqe->reset();
    EXPECT_TRUE(vqe->flush().empty());
}

// The lengths are checked before anything is buffered. The 100 samples pending from the earlier
// call must survive the refused one and come out of the flush without any of the 10 new ones.
TEST_F(LocalVqeStreamTest, UnequalInputsChangeNothing) {
    const auto vqe = stream();
    vqe->enhance(delayLineRamp(100), std::vector<float>(100, 0.0f));
    try {
        vqe->enhance(delayLineRamp(10), std::vector<float>(9, 0.0f));
        FAIL() << "accepted";
    } catch (const LocalVqeError& error) {
        EXPECT_EQ(error.errorCase(), LocalVqeError::Case::lengthMismatch);
        EXPECT_STREQ(error.what(), "LocalVQE mic (10) and reference (9) sample counts differ");
    }
    EXPECT_EQ(vqe->flush(), delayLineRamp(100));
}

// The constructor checks the model, so a bad one is refused before audio is fed. The accepted
// cases also run one call, which shows that extra states or a differently shaped microphone input
// of 4096 elements still work.
TEST_F(LocalVqeStreamTest, RefusesModelsThatBreakTheContract) {
    struct Case {
        const char* name;
        std::function<void(LocalVqeSpec&)> change;
        int samplesPerCall;
        std::string error; // empty: accepted
        // Read for accepted models alone; the refused cases leave it at 0.
        int stateCount;
    };
    const std::vector<Case> cases{
        {"delay line", [](LocalVqeSpec&) {}, 4096, "", 1},
        {"more states",
         [](LocalVqeSpec& s) {
             s.extraStates = {"b", "a"};
         },
         4096, "", 3},
        {"other mic shape",
         [](LocalVqeSpec& s) {
             s.micShape = {1, 1, 4096};
         },
         4096, "", 1},
        {"no mic or ref", [](LocalVqeSpec& s) { s.micAndRef = false; }, 4096, "model lacks 'mic'/'ref' inputs", 0},
        {"blocks of another size",
         [](LocalVqeSpec& s) {
             s.micShape = {1, 256};
         },
         4096, "model consumes 256 samples per call, expected 4096", 0},
        {"ref of another shape",
         [](LocalVqeSpec& s) {
             // 2048 * 2 is also 4096 elements, so a matching count is not enough: the reference
             // shape is refused although the message shows equal numbers.
             s.refShape = {1, 2048, 2};
         },
         4096, "model consumes 4096 samples per call, expected 4096", 0},
        {"no samples per call", [](LocalVqeSpec&) {}, 0, "model consumes 4096 samples per call, expected 0", 0},
        {"flexible mic shape", // two flexible dimensions must not multiply into one sample
         [](LocalVqeSpec& s) {
             s.micShape = {-1, -1};
         },
         1, "model consumes -1 samples per call, expected 1", 0},
        {"no states", [](LocalVqeSpec& s) { s.delayState = false; }, 4096, "model exposes no in_*/out_* state tensors",
         0},
        {"state without output", [](LocalVqeSpec& s) { s.delayOutput = false; }, 4096,
         "state 'delay' has no matching output", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalVqeSpec spec;
        c.change(spec);
        const auto loaded = model(spec);
        if (c.error.empty()) {
            LocalVqeStream vqe(loaded, c.samplesPerCall);
            EXPECT_EQ(vqe.stateCount(), c.stateCount);
            EXPECT_EQ(vqe.enhance(delayLineRamp(4096), std::vector<float>(4096, 0.0f)).size(), 3840u);
            continue;
        }
        try {
            LocalVqeStream vqe(loaded, c.samplesPerCall);
            ADD_FAILURE() << "accepted";
        } catch (const LocalVqeError& error) {
            EXPECT_EQ(error.errorCase(), LocalVqeError::Case::modelLoadingFailed);
            EXPECT_EQ(error.what(), "Failed to load LocalVQE model: " + c.error);
        }
    }
}

// A throw in the middle of a clip leaves nothing behind, whether the prediction itself fails or an
// output has the wrong type. Samples that were pending before the failing call go too, so the
// flush finds nothing to return.
TEST_F(LocalVqeStreamTest, AFailedCallResetsTheClip) {
    struct Case {
        const char* name;
        std::function<void(LocalVqeSpec&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {"prediction error", [](LocalVqeSpec& s) { s.failAtOrAbove = 1000.0f; }, "scripted enhancer failure"},
        {"state output not an array", [](LocalVqeSpec& s) { s.delayOutputIsArray = false; },
         "LocalVQE processing failed: missing state output 'delay'"},
        {"enhanced not an array", [](LocalVqeSpec& s) { s.enhancedIsArray = false; },
         "LocalVQE processing failed: missing 'enhanced' output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalVqeSpec spec;
        c.change(spec);
        const auto vqe = stream(spec);
        // 1000 reaches the failure threshold, while ramp values stay below 0.5 and pass. The 100
        // ramp samples before it are too few for a call, so the model first runs on the joined
        // input.
        const auto failing = block(4096, 1000.0f);
        try {
            vqe->enhance(delayLineRamp(100), std::vector<float>(100, 0.0f)); // pending only
            vqe->enhance(failing, failing);
            FAIL() << "no error";
        } catch (const LocalVqeError& error) {
            EXPECT_EQ(error.errorCase(), LocalVqeError::Case::modelProcessingFailed);
            EXPECT_THAT(error.what(), HasSubstr(c.error));
        }
        EXPECT_TRUE(vqe->flush().empty()); // pending input and counts went with the clip
    }

    // The recurrent state went too: a new clip starts from zeros.
    LocalVqeSpec spec;
    spec.failAtOrAbove = 1000.0f;
    const auto vqe = stream(spec);
    // Completes one call, so the clip has already paid its latency when the next one fails. Had
    // that clip gone on, the last call would return 4096 samples instead of 3840.
    vqe->enhance(delayLineRamp(4096), std::vector<float>(4096, 0.0f));
    EXPECT_THROW(vqe->enhance(block(4096, 1000.0f), block(4096, 0.0f)), LocalVqeError);
    const auto fresh = delayLineRamp(4096, 123);
    EXPECT_EQ(vqe->enhance(fresh, std::vector<float>(4096, 0.0f)),
              std::vector<float>(fresh.begin(), fresh.begin() + 3840));
}

// A delay-line model (kind "vqe.test.held") whose calls each wait for a permit, recording the first mic sample of each.
class HeldModel {
public:
    // The predict function captures `this`, so the object must outlive the models that use it.
    // Tests therefore declare it before the stream, which is then destroyed first.
    HeldModel()
        : registration_("vqe.test.held", std::make_shared<platform::coreml::MLFunctionKind>(
                                             [this](const platform::coreml::MLKindContext& context) {
                                                 auto inner = testsupport::vad::delayLinePredict(context);
                                                 return [this, inner](const platform::coreml::MLKernelCall& call) {
                                                     enter(static_cast<float>(call.inputArray("mic").value(0)));
                                                     return inner(call);
                                                 };
                                             })) {}

    // Permits add up, so they can be granted ahead of calls that have not arrived yet.
    void permit(int calls = 1) {
        const std::lock_guard lock(mutex_);
        permits_ += calls;
        changed_.notify_all();
    }
    void awaitEntered(std::size_t calls) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_.size() >= calls; });
    }
    std::vector<float> entered() {
        const std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    // The sample is recorded before the wait, which lets a test see that a call is inside the
    // model while it is still blocked. Waiters on both conditions share one condition variable,
    // hence notify_all and a predicate on each wait.
    void enter(float first) {
        std::unique_lock lock(mutex_);
        entered_.push_back(first);
        changed_.notify_all();
        changed_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int permits_ = 0;
    std::vector<float> entered_;
    // Declared last, so it is constructed after the mutex, condition variable and counters its
    // callback uses, and destroyed before them.
    platform::coreml::MLModelKindRegistry::ScopedRegistration registration_;
};

class LocalVqeGateTest : public LocalVqeStreamTest {
protected:
    std::unique_ptr<LocalVqeStream> heldStream() {
        LocalVqeSpec spec;
        spec.samplesPerCall = 256;
        spec.kind = "vqe.test.held";
        return stream(spec);
    }
    // Polls for an exact count, which leaves out the operation holding the gate. Callers start one
    // operation at a time so that the count cannot skip past the expected value.
    static void awaitWaiting(const LocalVqeStream& vqe, std::size_t count) {
        while (vqe.waitingOperations() != count)
            std::this_thread::yield();
    }
};

// Blocks of 256 equal the latency, so an operation returns the block fed before its own. That
// makes the outputs show the running order: nothing, then 1, then 2, or 1 again for the third when
// the second has left the queue.
TEST_F(LocalVqeGateTest, OperationsRunInArrivalOrderAndAWaiterCanLeave) {
    for (const bool cancelSecond : {false, true}) {
        SCOPED_TRACE(cancelSecond ? "second cancelled" : "none cancelled");
        HeldModel held;
        const auto vqe = heldStream();
        const auto silence = block(256, 0.0f);
        platform::CancellationToken secondToken;

        auto first = std::async(std::launch::async, [&] { return vqe->enhance(block(256, 1.0f), silence); });
        // Waiting here ensures the first operation holds the gate before the second starts; the
        // waits below likewise put the second in the queue before the third.
        held.awaitEntered(1);
        auto second =
            std::async(std::launch::async, [&] { return vqe->enhance(block(256, 2.0f), silence, secondToken); });
        awaitWaiting(*vqe, 1);
        auto third = std::async(std::launch::async, [&] { return vqe->enhance(block(256, 3.0f), silence); });
        awaitWaiting(*vqe, 2);

        if (cancelSecond) {
            // No permit has been given yet, so the second operation must throw while the first is
            // still blocked, without ever getting the gate. The one left waiting is the third.
            secondToken.cancel();
            EXPECT_THROW(second.get(), platform::CancellationError);
            EXPECT_EQ(vqe->waitingOperations(), 1u);
            EXPECT_EQ(held.entered().size(), 1u); // the first still holds the gate
        }
        held.permit(3);
        EXPECT_TRUE(first.get().empty()); // the clip's first call is all latency
        if (!cancelSecond) {
            EXPECT_EQ(second.get(), block(256, 1.0f));
        }
        // The third ran last, in the same clip, one block behind.
        EXPECT_EQ(third.get(), block(256, cancelSecond ? 1.0f : 2.0f));
        const auto order = cancelSecond ? std::vector<float>{1.0f, 3.0f} : std::vector<float>{1.0f, 2.0f, 3.0f};
        EXPECT_EQ(held.entered(), order);

        // An operation whose token is already cancelled never queues and leaves the clip alone.
        platform::CancellationToken cancelled;
        cancelled.cancel();
        EXPECT_THROW(vqe->flush(cancelled), platform::CancellationError);
        // The flush needs one model call to push out the last 256 samples. When the second was
        // cancelled a permit is left over as well, which does no harm because the next round has
        // its own HeldModel.
        held.permit(1);
        EXPECT_EQ(vqe->flush(), block(256, 3.0f));
    }
}

// Unlike a waiter that leaves the queue, an operation cancelled inside the model has already
// changed the clip, so the clip is dropped. The next operation must still get the gate and start
// afresh; in a continued clip it would have returned the block of 1.
TEST_F(LocalVqeGateTest, CancellingDuringAModelCallResetsTheClipAndPassesTheGateOn) {
    HeldModel held;
    const auto vqe = heldStream();
    const auto silence = block(256, 0.0f);
    platform::CancellationToken token;
    auto cancelled = std::async(std::launch::async, [&] { return vqe->enhance(block(256, 1.0f), silence, token); });
    held.awaitEntered(1);
    auto next = std::async(std::launch::async, [&] { return vqe->enhance(block(256, 2.0f), silence); });
    awaitWaiting(*vqe, 1);

    // Cancelling before the permits ensures the token is already set when the held call returns.
    // The three permits cover the cancelled call, the next one and the flush.
    token.cancel();
    held.permit(3);
    EXPECT_THROW(cancelled.get(), platform::CancellationError);
    EXPECT_TRUE(next.get().empty());           // the first call of a new clip
    EXPECT_EQ(vqe->flush(), block(256, 2.0f)); // only the new clip's samples are left
}

} // namespace
} // namespace norvox
