// Download throughput of one large file from a loopback hub, against the curl command line on
// the same file in the same run, and the resident memory the download adds while it runs; and a
// subdirectory download of many small files with one and with four transfers at a time.
//   bench_download [--benchmark_filter=...]
// The large file is fetched into the temporary folder and into a folder made in the working
// directory ("disk" in the label): run it from a folder on a real disk (such as the build
// folder), since a memory-backed temporary folder hides the cost of flushes at close.
#include "Norvox/Foundation/SystemInfo.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Uuid.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* repoPath = "Norvale/bench-repo";

// A sparse file of `bytes` zeros: written instantly, read at memory speed.
void makeFile(const std::filesystem::path& path, std::int64_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, bytes) != 0) std::abort();
    ::close(fd);
}

// Where the downloads of one benchmark run land: below the temporary HOME, or in a fresh folder
// of the working directory that is removed afterwards.
class DownloadFolder {
public:
    DownloadFolder(bool onDisk, const std::filesystem::path& temporary)
        : path_(onDisk ? std::filesystem::current_path() / ("bench-download-" + platform::Uuid::random().string())
                       : temporary),
          owned_(onDisk) {
        std::filesystem::create_directories(path_);
    }
    ~DownloadFolder() {
        std::error_code ignored;
        if (owned_) std::filesystem::remove_all(path_, ignored);
    }
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool owned_;
};

// The largest growth of resident memory over `baseline` seen while it lives.
class ResidentMemoryPeak {
public:
    ResidentMemoryPeak() : baseline_(norvox::SystemInfo::currentResidentMemoryBytes().value_or(0)) {
        sampler_ = std::thread([this] {
            while (!stop_) {
                auto now = norvox::SystemInfo::currentResidentMemoryBytes().value_or(0);
                if (now > baseline_) peak_ = std::max<std::uint64_t>(peak_, now - baseline_);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ResidentMemoryPeak() { finish(); }
    std::uint64_t finish() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

private:
    std::uint64_t baseline_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread sampler_;
};

void BM_LoopbackDownloadAgainstCurl(benchmark::State& state) {
    const std::int64_t size = state.range(0) << 20;
    testsupport::TempHome home;
    testsupport::TempDir repo;
    makeFile(repo.path() / "model.bin", size);
    testsupport::FakeHub hub;
    hub.addRepository(repoPath, repo.path());
    const auto address = hub.baseUrl() + "/" + repoPath + "/resolve/main/model.bin";
    const DownloadFolder folder(state.range(1) != 0, home.path());
    state.SetLabel((state.range(1) != 0 ? "disk " : "tmp ") + folder.path().string());
    const auto partial = folder.path() / "model.bin.partial";
    const auto curlOutput = folder.path() / "curl.bin";

    double oursSeconds = 0;
    double curlSeconds = 0;
    std::uint64_t peakGrowth = 0;
    // Each transfer starts with the previous one's written pages flushed (outside its time), and
    // the two take turns at going first, so that neither pays for the other's write-back.
    const auto ours = [&] {
        std::filesystem::remove(partial);
        ::sync();
        norvox::FileDownloader::Options options(platform::net::Request(*platform::net::Url::parse(address)),
                                                platform::files::FileSystem::standard());
        options.path = "model.bin";
        options.expectedSize = size;
        options.partialFile = partial;
        options.maxAttempts = 1;
        auto start = Clock::now();
        {
            ResidentMemoryPeak memory;
            norvox::FileDownloader::download(options);
            peakGrowth = std::max(peakGrowth, memory.finish());
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        oursSeconds += seconds;
        state.SetIterationTime(seconds);
    };
    const auto curl = [&] {
        std::filesystem::remove(curlOutput);
        ::sync();
        auto command = "curl -s -o '" + curlOutput.string() + "' '" + address + "'";
        auto curlStart = Clock::now();
        // One command at a time, from the benchmark thread only.
        if (std::system(command.c_str()) != 0) return false; // NOLINT(concurrency-mt-unsafe)
        curlSeconds += std::chrono::duration<double>(Clock::now() - curlStart).count();
        return true;
    };
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) ours();
        if (!curl()) {
            state.SkipWithError("the curl command failed");
            return;
        }
        if (!oursFirst) ours();
        oursFirst = !oursFirst;
    }
    const double megabytes = static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["ours_MiBps"] = megabytes / oursSeconds;
    state.counters["curl_MiBps"] = megabytes / curlSeconds;
    state.counters["ratio_vs_curl"] = curlSeconds / oursSeconds;
    state.counters["rss_growth_MiB"] = static_cast<double>(peakGrowth) / (1 << 20);
}

// 200 files of 4 KiB below "voices", fetched into an empty folder each iteration.
void BM_SubdirectoryOfSmallFiles(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir repo;
    for (int i = 0; i < 200; ++i) {
        std::filesystem::create_directories(repo.path() / "voices");
        std::ofstream(repo.path() / "voices" / ("v" + std::to_string(i) + ".bin"), std::ios::binary)
            << std::string(4096, static_cast<char>('a' + i % 26));
    }
    testsupport::FakeHub hub;
    hub.addRepository(repoPath, repo.path());
    platform::Environment::ScopedOverride registry("REGISTRY_URL", hub.baseUrl());
    const norvox::ModelRegistry::ScopedSettings mirror(
        {.repoOverrides = {{norvox::remotePath(norvox::Repo::kokoro), repoPath}}});
    norvox::SubdirectoryDownloadOptions options;
    options.config.maxConcurrentFiles = static_cast<int>(state.range(0));
    const auto target = home.path() / "Models";
    for (auto _ : state) {
        std::filesystem::remove_all(target);
        norvox::ModelHub::downloadSubdirectory(norvox::Repo::kokoro, "voices", target, options);
    }
    state.counters["files_per_second"] =
        benchmark::Counter(200.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// File sizes in MiB: resident memory growth must stay flat while the size grows 16-fold; then
// the place (0: temporary folder, 1: a folder in the working directory).
BENCHMARK(BM_LoopbackDownloadAgainstCurl)
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_SubdirectoryOfSmallFiles)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
