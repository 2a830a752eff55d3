/*
 * Second-generation extractor: every crossing feeds a call segmenter and a pass segmenter. Finish
 * matches the last header-led pass group against the pass model and, when a pass exists, matches
 * each header-led call group against the call model. It then lets the classifier decide and copies
 * the decision into result.
 */
#include "autoid/Extractor4.h"

#include <algorithm>

// The classifier is dereferenced here, so it must not be null.
Extractor4::Extractor4(Classifier4 *classifier)
    : ExtractorBase(classifier),
      classifier_(classifier),
      callSegmenter_(classifier->CallLimits()),
      passSegmenter_(classifier->PassLimits()),
      buffer_(ZcPulseSegmenter::kRecords) {
  calls_.reserve(Classifier4::kMaxMatchedCalls);
  // The output reads the pass's live measurements (its pulse count) before Finish.
  result.params = const_cast<PulseStats *>(&passSegmenter_.Stats());
}

void Extractor4::Start(int divRatio) {
  divRatio_ = divRatio;
  callSegmenter_.Reset(divRatio, 0);
  passSegmenter_.Reset(divRatio, 0);
  ResetResult();
  result.id = result.alternate1 = result.alternate2 = -1;
  calls_.clear();
  pass_ = ClusterMatch();
  decision_.Reset();
}

void Extractor4::AddCrossing(double timeUs) {
  callSegmenter_.AddCrossing(timeUs);
  passSegmenter_.AddCrossing(timeUs);
}

void Extractor4::Match(const ClusterModel *model, const FeatureRecord *first, int count, ClusterMatch &out) {
  out = ClusterMatch();
  count = std::min(count, static_cast<int>(buffer_.size()));
  // Groups under three records give an empty match; a group of 10 passes 8 records starting at the
  // third.
  if (!model || count < 3) return;
  std::copy(first, first + count, buffer_.begin());
  model->Classify(out.classes, out.clusters, out.distances, count - 2, buffer_[2].v, 0.0f, buffer_[1].v);
}

void Extractor4::Finish() {
  const Classifier4 &c = *classifier_;
  passSegmenter_.Finish();
  const FeatureRecord *records = passSegmenter_.Records();
  const int begin = passSegmenter_.ReadIndex(), end = passSegmenter_.WriteIndex();
  int last = -1;
  for (int i = end - 1; i >= begin && last < 0; --i)
    if (records[i].IsHeader()) last = i;
  // The pass is the group from the last header and needs at least three records, e.g. a header at
  // end - 3.
  const bool hasPass = last >= 0 && end - last >= 3;
  if (hasPass) Match(c.PassModel(), records + last, end - last, pass_);

  callSegmenter_.Finish();
  calls_.clear();
  if (hasPass) {
    const FeatureRecord *r = callSegmenter_.Records();
    const int cb = callSegmenter_.ReadIndex(), ce = callSegmenter_.WriteIndex();
    // Records before the first header are skipped; each call group runs to the next header.
    for (int i = cb; i < ce;) {
      if (!r[i].IsHeader()) {
        ++i;
        continue;
      }
      int j = i + 1;
      while (j < ce && !r[j].IsHeader()) ++j;
      CallMatch call;
      call.startSeconds = r[i].v[FeatureRecord::kStartTime];
      Match(c.CallModel(), r + i, j - i, call.match);
      calls_.push_back(call);
      i = j;
    }
  }
  classifier_->Decide(hasPass ? &pass_ : nullptr, passSegmenter_.LastParams().n, calls_, decision_);
  result.id = decision_.id;
  result.alternate1 = decision_.alternate1;
  result.alternate2 = decision_.alternate2;
  result.score = decision_.score;
  result.matching = decision_.matching;
  result.analysed = decision_.analysed;
}

// An out-of-range index gives slot -1 and time 0.
int Extractor4::GetCallClass(int i) { return i >= 0 && i < GetCallCount() ? decision_.callSlots[i] : -1; }

double Extractor4::GetCallTime(int i) { return i >= 0 && i < GetCallCount() ? decision_.callTimesUs[i] : 0.0; }
