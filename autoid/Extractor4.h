#pragma once
// One channel's detection for the cluster-based classifier: a call segmenter splits the
// crossings into calls and a pass segmenter takes the whole detection as one sequence;
// the pass and each call meet their cluster model, and the classifier decides from the
// nearest clusters. Everything it writes is its own, so workers run one each on the
// shared classifier.

#include <vector>

#include "analysis/ZcPulseSegmenter.h"
#include "autoid/Classifier4.h"
#include "autoid/ExtractorBase.h"

class Extractor4 : public ExtractorBase {
public:
  // The classifier's extractor limits must be set already (ConfigureExtractors); it
  // decides and names the codes of the results, and must outlive the extractor.
  explicit Extractor4(Classifier4 *classifier);

  void Start(int divRatio) override;
  void AddCrossing(double timeUs) override;
  void Finish() override;
  int GetCallCount() override { return static_cast<int>(decision_.callSlots.size()); }
  int GetCallClass(int i) override;
  double GetCallTime(int i) override;

  const Decision4 &Decision() const { return decision_; }
  const ClusterMatch &PassMatch() const { return pass_; }
  const std::vector<CallMatch> &Calls() const { return calls_; }

private:
  // Copies one detection's records (classifying normalises them in place) and asks the
  // model; false when the detection has no frames.
  void Match(const ClusterModel *model, const FeatureRecord *first, int count, ClusterMatch &out);

  const Classifier4 *classifier_;
  ZcPulseSegmenter callSegmenter_, passSegmenter_;
  std::vector<FeatureRecord> buffer_;
  std::vector<CallMatch> calls_;
  ClusterMatch pass_;
  Decision4 decision_;
  int divRatio_ = 8;
};
