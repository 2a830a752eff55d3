#include "storage/FftwLock.h"
#include "storage/FftwTransform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

namespace fftw_lock_test {

NV_THREADED_SUITE(FftwLock)

constexpr int kBuildThreads = 8;

struct BuildProbe {
  std::atomic<int> arrived{0};  // threads on their way into the build-once call
  std::atomic<int> builds{0};
};

void CountBuild(void *context) {
  auto *probe = static_cast<BuildProbe *>(context);
  // The build lasts until every thread is on its way in, and a little more, so that
  // they meet it under way however slowly a loaded machine starts them; a fixed sleep
  // alone could end before they arrive and leave the race untried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (probe->arrived.load() < kBuildThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++probe->builds;
}

// Many threads planning, executing and destroying transforms at once: each
// result must still be exact (an impulse transforms to all ones), which fails
// or crashes when the planner runs unserialised.
TEST(FftwLock, ConcurrentPlansGiveCorrectTransforms) {
  const int kThreads = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 20; ++round) {
        const int n = 64 << (round % 4);
        FftwTransform pair(FftwTransform::kBothWays, n);
        if (!pair.IsOk()) {
          ++failures[t];
          continue;
        }
        float *in = pair.Real();
        const fftwf_complex *out = pair.Complex();
        for (int i = 0; i < n; ++i) in[i] = i == 0 ? 1.0f : 0.0f;
        pair.Execute();
        for (int k = 0; k <= n / 2; ++k)
          if (std::fabs(out[k][0] - 1.0f) > 1e-5f || std::fabs(out[k][1]) > 1e-5f) ++failures[t];
        pair.ExecuteInverse();  // unnormalised: n at index 0
        if (std::fabs(in[0] - n) > 1e-3f) ++failures[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(FftwLock, FilterBanksAreBuiltOnceAcrossThreads) {
  BuildProbe probe;
  std::atomic<int> builders{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBuildThreads; ++t)
    threads.emplace_back([&] {
      ++probe.arrived;
      if (ZcFilterBanksBuildOnce(&CountBuild, &probe)) ++builders;
      // Whoever returns, the banks are complete by then.
      EXPECT_TRUE(ZcFilterBanksBuilt());
      EXPECT_EQ(probe.builds.load(), 1);
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(probe.arrived.load(), kBuildThreads);
  EXPECT_EQ(probe.builds.load(), 1);
  EXPECT_EQ(builders.load(), 1);
  EXPECT_FALSE(ZcFilterBanksBuildOnce(&CountBuild, &probe));
  EXPECT_EQ(probe.builds.load(), 1);
}

}  // namespace fftw_lock_test
