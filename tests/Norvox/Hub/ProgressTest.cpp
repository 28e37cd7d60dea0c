#include "Norvox/Hub/ConcurrentProgress.hpp"
#include "Norvox/Hub/ProgressEmitter.hpp"
#include "Norvox/Hub/ProgressReporter.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace norvox;

namespace {

// Records (fraction, completed files) of every report.
struct Recorder {
    std::vector<std::pair<double, int>> reports;
    ProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            reports.emplace_back(p.fractionCompleted(), p.phase().completedFiles());
        };
    }
};

} // namespace

TEST(ProgressTest, ConcurrentProgressAddsUpFilesAndNeverGoesBack) {
    Recorder recorder;
    ConcurrentProgress progress({recorder.handler(), 1.0}, 200, 2);
    progress.liveBytesCallback(0)(50, 100);
    EXPECT_EQ(progress.fileFinished(0, 100), 1);
    progress.liveBytesCallback(1)(10, 100);
    progress.liveBytesCallback(1)(5, 100); // a retried file starts again
    EXPECT_EQ(recorder.reports, (std::vector<std::pair<double, int>>{{0.25, 0}, {0.5, 1}, {0.55, 1}, {0.55, 1}}));
}

TEST(ProgressTest, ConcurrentProgressWithoutByteCounts) {
    Recorder noBytes;
    ConcurrentProgress counted({noBytes.handler(), 1.0}, 0, 4);
    counted.liveBytesCallback(0)(10, 10);
    counted.fileFinished(0, 10);
    EXPECT_EQ(noBytes.reports, (std::vector<std::pair<double, int>>{{0.25, 1}}));

    Recorder noFiles;
    ConcurrentProgress empty({noFiles.handler(), 0.5}, 100, 0);
    empty.fileFinished(3, 1);
    EXPECT_EQ(noFiles.reports, (std::vector<std::pair<double, int>>{{0.5, 1}}));
}

TEST(ProgressTest, ConcurrentCallbacksStayMonotone) {
    std::vector<double> fractions;
    ConcurrentProgress progress({[&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted()); }, 1.0},
                                4000, 4);
    std::vector<std::thread> threads;
    for (int file = 0; file < 4; ++file) {
        threads.emplace_back([&, file] {
            auto callback = progress.liveBytesCallback(file);
            for (int bytes = 0; bytes <= 1000; bytes += 10)
                callback(bytes, 1000);
            progress.fileFinished(file, 1000);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST(ProgressTest, ReporterCapsTheRatio) {
    Recorder recorder;
    ProgressReporter{recorder.handler(), 0.5}.liveBytesCallback(0, 200, 3, 5)(300, 300);
    ProgressReporter{recorder.handler(), 0.5}.liveBytesCallback(0, 0, 3, 5)(300, 300);
    EXPECT_EQ(recorder.reports, (std::vector<std::pair<double, int>>{{0.5, 3}}));
}

TEST(ProgressTest, EmitterSessions) {
    ProgressEmitter emitter;
    emitter.report(0.3);
    emitter.finishSession();
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.report(0.4);
    emitter.finishSession();
    std::vector<double> values;
    while (auto value = stream->next())
        values.push_back(*value);
    EXPECT_EQ(values, (std::vector<double>{0.0, 1.0, 0.0, 0.4, 1.0}));

    auto failing = emitter.ensureSession();
    EXPECT_NE(failing, stream);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decode failed")));
    EXPECT_EQ(failing->next(), 0.0);
    EXPECT_THROW(failing->next(), std::runtime_error);
}
