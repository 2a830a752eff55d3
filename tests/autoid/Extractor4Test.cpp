/*
 * Tests the Extractor4 call extractor over a classifier built from in-memory fixture bytes. The
 * Trained helper loads a call table and two cluster states into one Classifier4, reads its
 * settings and configures the extractors with batch limits. The tests check the segmenter limits
 * that come out of that setup. They then drive crossings through Start, AddCrossing and Finish in
 * repeated rounds to show that no result carries over to the next detection. The last test runs
 * several extractors on threads that share one classifier.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <wx/mstream.h>

#include "autoid/Classifier4.h"
#include "autoid/Extractor4.h"
#include "cluster/ClusterTestSupport.h"
#include "fixtures/Classifier4Package.h"
#include "fixtures/ThreadedSuites.h"

using fixtures::Bytes;

namespace extractor4_test {

NV_THREADED_TEST(Extractor4, WorkersShareTheClassifier)

Bytes State(int revision) { return fixtures::TinyClusterState(revision); }

// ASSERT_TRUE in a void helper returns only from Load, not from the calling test. A failed member
// still prints its name and the classifier's refusal text.
void Load(Classifier4 &c, const std::string &name, const Bytes &b) {
  wxString refusal;
  ASSERT_TRUE(c.LoadMemberBytes(name, b.data(), b.size(), &refusal)) << name << ": " << refusal;
}

// Frequencies are in Hz and durations in ms, so this is 10–110 kHz, 1.5–40 ms, a 0.5 s gap and at
// least 2 calls. The first test shows that only the pass limits take these values.
ZcSegmenterLimits BatchLimits() {
  ZcSegmenterLimits l;
  l.window.minFrequency = 10000;
  l.window.maxFrequency = 110000;
  l.window.minDuration = 1.5;
  l.window.maxDuration = 40;
  l.window.maxGap = 0.5;
  l.minCalls = 2;
  return l;
}

std::vector<double> Sweeps(int calls) { return fixtures::SweepCrossings(calls); }

// The classifier is built in this order: all three members are loaded, then LoadSettings, then
// ConfigureExtractors with the batch limits. Both cluster members use the same revision-3 state.
struct Trained {
  Classifier4 c;
  Trained() {
    Load(c, "calls.dat",
         fixtures::CallsDat(2, {{"AA", {fixtures::SlotParts{"AA.0"}}}, {"BB", {}}}, {0.5f, 0.5f, 0.5f, 0.5f},
                            {"AA.0", "BB.0"}));
    Load(c, "clustercall.nvc", State(3));
    Load(c, "clusterpass.nvc", State(3));
    c.LoadSettings();
    c.ConfigureExtractors(BatchLimits());
  }
};

TEST(Extractor4, SegmenterLimitsComeFromTheCallModelAndTheBatch) {
  Trained s;
  // The call limits keep the model's values, and the pass limits take frequency, duration and
  // minCalls from the batch. The pass gap is 15 s, which is neither the batch's 0.5 s nor the
  // model's 0.25 s.
  const ZcSegmenterLimits &call = s.c.CallLimits(), &pass = s.c.PassLimits();
  // The tiny model was made with 15-120 kHz, 2-50 ms and a 0.25 s gap.
  EXPECT_EQ(call.window.minFrequency, 15000);
  EXPECT_EQ(call.window.maxFrequency, 120000);
  EXPECT_EQ(call.window.minDuration, 2);
  EXPECT_EQ(call.window.maxDuration, 50);
  EXPECT_DOUBLE_EQ(call.window.maxGap, 0.25);
  EXPECT_EQ(call.minCalls, 1);
  EXPECT_EQ(pass.window.minFrequency, 10000);
  EXPECT_EQ(pass.window.maxDuration, 40);
  EXPECT_EQ(pass.minCalls, 2);
  EXPECT_EQ(pass.window.maxGap, 15.0);
}

TEST(Extractor4, EveryCallMeetsTheModelAndDetectionsDoNotCarryOver) {
  Trained s;
  // The version is checked first because the analysed count below depends on behaviour from
  // version 12 on.
  ASSERT_EQ(s.c.GetVersion(), 13);
  Extractor4 x(&s.c);
  const std::vector<double> crossings = Sweeps(3);
  IdResult first;
  std::vector<int> firstSlots;
  for (int round = 0; round < 2; ++round) {
    x.Start(8);
    for (double t : crossings) x.AddCrossing(t);
    x.Finish();
    // The pass measures all nine pulses once it is finished.
    EXPECT_EQ(x.GetParamCount(), 9) << round;
    ASSERT_EQ(x.Calls().size(), 3u) << round;
    for (int c = 0; c < 3; ++c) {
      // Sweeps(3) places the three calls about one second apart, starting near 0.01, 1.01 and 2.01
      // s.
      EXPECT_NEAR(x.Calls()[c].startSeconds, 0.01 + c, 0.001) << c;
      EXPECT_GE(x.Calls()[c].match.classes[0], 0) << c;
    }
    EXPECT_GE(x.PassMatch().classes[0], 0);
    // From version 12 on a far pass does not end the decision: every call is seen.
    EXPECT_EQ(x.result.analysed, 3);
    EXPECT_LE(x.Decision().agreeingCalls, 3);
    std::vector<int> slots;
    for (int i = 0; i < x.GetCallCount(); ++i) {
      slots.push_back(x.GetCallClass(i));
      // GetCallTime is in microseconds. For example, call 1 at 1.01 s must read within 1 of
      // 1010000.
      EXPECT_NEAR(x.GetCallTime(i), 1e6 * x.Calls()[i].startSeconds, 1.0);
    }
    if (round == 0) {
      first = x.result;
      firstSlots = slots;
    } else {
      // The second round reuses the same extractor on the same crossings, so any state left from
      // round one would show up as a different id, score or slot list.
      EXPECT_EQ(x.result.id, first.id);
      EXPECT_EQ(x.result.alternate1, first.alternate1);
      EXPECT_EQ(x.result.score, first.score);
      EXPECT_EQ(x.result.matching, first.matching);
      EXPECT_EQ(slots, firstSlots);
    }
  }
  // A detection without crossings has no pass: nothing analysed, no id.
  x.Start(8);
  x.Finish();
  EXPECT_EQ(x.result.analysed, 0);
  EXPECT_EQ(x.result.id, -1);
  EXPECT_EQ(x.GetCallCount(), 0);
  EXPECT_EQ(x.GetCallClass(0), -1);
}

// Workers share one classifier and its models; each extractor's buffers are its own.
TEST(Extractor4, WorkersShareTheClassifier) {
  Trained s;
  const std::vector<double> crossings = Sweeps(3);
  // Each run keeps its own extractor for three rounds and reports only the last round, so the
  // shared classifier is read many times while other workers run.
  auto run = [&s, &crossings](IdResult &out, std::vector<int> &slots) {
    Extractor4 x(&s.c);
    for (int round = 0; round < 3; ++round) {
      x.Start(8);
      for (double t : crossings) x.AddCrossing(t);
      x.Finish();
    }
    out = x.result;
    for (int i = 0; i < x.GetCallCount(); ++i) slots.push_back(x.GetCallClass(i));
  };
  IdResult alone;
  std::vector<int> aloneSlots;
  // A single-threaded run gives the baseline that every worker must match.
  run(alone, aloneSlots);
  IdResult results[4];
  std::vector<int> slots[4];
  std::vector<std::thread> workers;
  // std::ref is needed because std::thread copies its arguments, and each worker must fill its own
  // slot of the arrays.
  for (int w = 0; w < 4; ++w) workers.emplace_back(run, std::ref(results[w]), std::ref(slots[w]));
  // All workers are joined before their results are read.
  for (std::thread &t : workers) t.join();
  for (int w = 0; w < 4; ++w) {
    EXPECT_EQ(results[w].id, alone.id) << w;
    EXPECT_EQ(results[w].score, alone.score) << w;
    EXPECT_EQ(results[w].analysed, alone.analysed) << w;
    EXPECT_EQ(slots[w], aloneSlots) << w;
  }
}

}  // namespace extractor4_test
