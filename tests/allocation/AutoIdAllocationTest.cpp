// The auto-ID output's frame loop allocates nothing once its buffers have grown: the
// detector synthesises the crossings of a call train, the output drains them into its
// extractor frame by frame, and a second recording like the first is counted.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <wx/mstream.h>

#include "analysis/DetectorSettings.h"
#include "analysis/OutputAnalysis.h"
#include "analysis/ZcPulseSegmenter.h"
#include "autoid/ClassifierBase.h"
#include "autoid/ClassifierPackage.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "fixtures/BatSignals.h"
#include "fixtures/Classifier4Package.h"
#include "fixtures/QclFixtures.h"
#include "output/OutputID.h"
#include "storage/FileBase.h"

long AllocationsDuring(const std::function<void()> &work);

namespace {

// What the output reads of an open audio recording.
class MonoReader : public FileBase {
public:
  MonoReader() : FileBase(0, 0) {}
  int GetSampleRate() const override { return 384000; }
  int GetChannels() const override { return 1; }
  int GetFrameLength() const override { return 256; }
  bool IsOk() const override { return true; }
  bool IsZeroCrossing() const override { return false; }
};

TEST(AutoIdAllocation, FrameLoopAllocatesNothing) {
  const fixtures::Bytes zip = fixtures::ZipMembers({{"tiny.qcl", fixtures::TinyQcl(7)}});
  wxMemoryInputStream in(zip.data(), zip.size());
  ClassifierPackage package;
  wxString reason;
  ASSERT_TRUE(LoadClassifierPackage(in, PackageLoadOptions(), &package, &reason)) << reason;
  package.classifier->LoadSettings();

  fixtures::SweepCall tone;
  tone.f0 = tone.f1 = 40000;
  const std::vector<int16_t> samples =
      fixtures::RenderChannel(384000, 1.1, fixtures::CallTrain(0.05, 0.1, 10, tone), 30, 9);
  DetectorSettings ds;
  ds.globalMode = 0;
  ds.noiseOutput = 2;
  OutputAnalysis detector(nullptr, ds);
  ASSERT_TRUE(detector.IsOk());
  BatchSettings bs;
  InputFile input("/nowhere/a.wav", &bs, 0);
  MonoReader reader;
  OutputID id(nullptr, &bs, &detector, package.InUse());

  long counted = -1;
  int classified = 0;
  for (int pass = 0; pass < 2; ++pass) {
    detector.BeginStream(384000, 1, 256);
    id.BeginFile(&input, &reader);
    const auto frames = [&] {
      for (size_t f = 0; f + 256 <= samples.size(); f += 256) {
        detector.ProcessBlock(&samples[f], 1, 0);
        id.ProcessBlock(&samples[f], 1, 0, 0, 0);
      }
    };
    if (pass == 0) {
      frames();
    } else {
      counted = AllocationsDuring(frames);
    }
    detector.EndChannel(0);
    id.EndChannel(0);
    classified += id.GetClassIndex(0) == 0;
  }
  // Both passes were identified: the frames carried the calls through.
  EXPECT_EQ(classified, 2);
  EXPECT_EQ(counted, 0);
}

// The cluster-based classifier's segmenters run once per detection: a second detection
// like the first, calls written and all, finds every buffer grown.
TEST(AutoIdAllocation, PulseSegmenterAllocatesNothingOnceGrown) {
  const std::vector<double> crossings = fixtures::SweepCrossings(4);
  ZcSegmenterLimits limits;
  limits.minCalls = 1;
  ZcPulseSegmenter segmenter(limits);
  long counted = -1;
  int written = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const auto segment = [&] {
      segmenter.Reset(8, 0);
      for (double t : crossings) segmenter.AddCrossing(t);
      segmenter.Finish();
    };
    if (pass == 0)
      segment();
    else
      counted = AllocationsDuring(segment);
    written += segmenter.WriteIndex() > 0;
  }
  EXPECT_EQ(written, 2);
  EXPECT_EQ(counted, 0);
}

}  // namespace
