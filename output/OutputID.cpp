/*
 * Decides each channel's detection for one worker. BeginFile has to run first: it ends the
 * previous input's open channels, copies a zero-crossing recording's times and restarts the
 * per-channel extractors. ProcessBlock follows the mask: a rising bit restarts a channel's
 * extractor, and a falling bit calls EndChannel. For audio input, crossings are drained from the
 * detector on every active frame; a zero-crossing recording's whole copy is fed only at the
 * segment end. Decide counts the outcome on the input, writes it into the worker's metadata
 * through Apply, and adds it to the batch's ID summary.
 */
#include "output/OutputID.h"

#include <wx/filename.h>
#include <wx/tokenzr.h>

#include "analysis/OutputAnalysis.h"
#include "autoid/Classifier.h"
#include "autoid/ClassifierBase.h"
#include "autoid/Extractor.h"
#include "autoid/Extractor4.h"
#include "autoid/IdSummaryNode.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/SharedLock.h"
#include "batch/Worker.h"
#include "storage/FileBase.h"

OutputID::OutputID(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis,
                   const ClassifierInUse &classifier)
    : worker_(worker), settings_(settings), analysis_(analysis), classifier_(classifier) {}

OutputID::~OutputID() {
  // A zero-crossing channel still open is fed from the crossing copy: end it while the
  // copy exists.
  if (classifier_.IsLoaded()) EndAll();
}

// A zero-crossing input uses the ratio the reader reported; audio uses the "zcDivRatio" setting.
int OutputID::DivRatio() const { return zeroCrossing_ ? divRatio_ : settings_->zcDivRatio; }

void OutputID::BeginFile(InputFile *input, FileBase *reader) {
  EndAll();
  input_ = input;
  channelCount_ = reader->GetChannels() >= 2 ? 2 : 1;
  zeroCrossing_ = reader->IsZeroCrossing();
  divRatio_ = reader->GetDivRatio();
  callCount_ = 0;
  times_.clear();
  // Clearing the flag makes each new recording get its own first decision.
  for (Channel &ch : channels_) ch.decided = false;
  if (zeroCrossing_) {
    callCount_ = reader->GetCallCount();
    const double *times = reader->GetTimes();
    const int count = times ? reader->GetPointCount() : 0;
    if (count > 0) {
      // The margin keeps a slightly longer later recording from regrowing the copy: 40,000 points
      // into an empty copy reserve 72,768.
      if (times_.capacity() < static_cast<size_t>(count)) times_.reserve(static_cast<size_t>(count) + kCopyReserve);
      times_.assign(times, times + count);
    }
  }
  activeMask_ = 0;
  for (int c = 0; c < channelCount_; ++c) {
    // Extractors are made once and reused by later inputs; with neither classifier generation
    // loaded none exist, and every segment decides Noise.
    if (!extractors_[c]) {
      if (classifier_.IsFirstGen()) {
        extractors_[c].reset(new Extractor(classifier_.firstGen));
      } else if (classifier_.IsSecondGen()) {
        extractors_[c].reset(new Extractor4(classifier_.secondGen));
      }
    }
    if (extractors_[c]) extractors_[c]->Start(DivRatio());
  }
}

void OutputID::ProcessBlock(const int16_t *, unsigned mask, int, int, int) {
  if (mask != activeMask_) {
    for (int c = 0; c < channelCount_; ++c) {
      const unsigned bit = 1u << c;
      if ((mask & bit) && !(activeMask_ & bit)) {
        activeMask_ |= bit;
        if (extractors_[c]) extractors_[c]->Start(DivRatio());
      } else if (!(mask & bit) && (activeMask_ & bit)) {
        EndChannel(c);
      }
    }
  }
  // A zero-crossing input returns here even while active, so its times reach the extractor only in
  // EndChannel.
  if (activeMask_ == 0 || zeroCrossing_) return;
  for (int c = 0; c < channelCount_; ++c) {
    if (activeMask_ & (1u << c)) FeedZeroCrossings(c);
  }
}

void OutputID::FeedZeroCrossings(int c) {
  ExtractorBase *x = extractors_[c].get();
  if (!x) return;
  if (zeroCrossing_) {
    for (double t : times_) x->AddCrossing(t);
    return;
  }
  if (!analysis_) return;
  double t = 0;
  while (analysis_->PopZeroCrossing(c, OutputAnalysis::kZcReaderAnalysis, &t)) x->AddCrossing(t);
}

void OutputID::EndAll() {
  for (int c = 0; c < channelCount_; ++c) {
    if (activeMask_ & (1u << c)) EndChannel(c);
  }
}

void OutputID::EndChannel(int c) {
  if (c < 0 || c >= kMaxChannels) return;
  Channel &ch = channels_[c];
  if (zeroCrossing_ && ch.decided) {
    // A zero-crossing recording cut into pieces (by "/output/max") was decided at its
    // first piece, from its whole list: the later pieces carry that decision and count
    // nothing more.
    activeMask_ &= ~(1u << c);
    Apply(c, ch.decidedText);
    return;
  }
  ch.classIndex = -1;
  ch.alternates.clear();
  ch.statistics.clear();
  activeMask_ &= ~(1u << c);
  // The bit is cleared first; this drains the crossings still queued, or feeds a zero-crossing
  // recording's whole list, before judging.
  FeedZeroCrossings(c);

  ClassifierBase *classifier = classifier_.base;
  const int classCount = classifier ? classifier->GetClassCount() : 0;
  ExtractorBase *x = extractors_[c].get();
  const int minCalls = settings_->minCalls;
  // With minCalls 3, an audio channel with 2 valid pulses is Noise; a zero-crossing input needs
  // both the extractor's parameter count and the recording's call count to reach 3.
  const bool enough = zeroCrossing_ ? x && x->GetParamCount() >= minCalls && callCount_ >= minCalls
                                    : (analysis_ ? analysis_->GetValidPulseCount(c) : 0) >= minCalls;
  if (!enough || !x) {
    // Summary rows: species take their class index, NoID takes classCount, and Noise takes
    // classCount + 1.
    Decide(c, kNoise, "Noise", classCount + 1);
    return;
  }
  x->Finish();
  const IdResult &r = x->result;
  const bool known = r.id >= 0 && r.id < classCount;
  ch.classIndex = known ? r.id : -1;
  ch.alternates = x->GetAlternates();
  ch.statistics = x->FormatIdJson();
  // An id outside the classes gives NoID when something was analysed, else Noise.
  const wxString text = known ? classifier->GetClassCode(r.id) : wxString(r.analysed > 0 ? "NoID" : "Noise");
  // Class codes that begin with "Noise" or "NoID" are counted as those outcomes.
  if (text.StartsWith("Noise"))
    Decide(c, kNoise, "Noise", classCount + 1);
  else if (text.StartsWith("NoID"))
    Decide(c, kNoId, "NoID", classCount);
  else
    Decide(c, kSpecies, text, r.id);
}

void OutputID::Decide(int c, Outcome outcome, const wxString &text, int summaryIndex) {
  Channel &ch = channels_[c];
  if (outcome == kNoise) ch.statistics.clear();
  // Only a zero-crossing input keeps the decision for the length limit's later pieces.
  ch.decided = zeroCrossing_;
  ch.decidedText = text;
  if (input_) {
    std::atomic<int> &counter = outcome == kNoise  ? input_->noise
                                : outcome == kNoId ? input_->unknown
                                                   : input_->classified;
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  if (!worker_) return;
  Apply(c, text);

  IdSummaryNode *summary = worker_->GetBatch() ? worker_->GetBatch()->GetIdSummary() : nullptr;
  if (!summary) return;
  // The folders of the segment's output name, below the output folder.
  const wxString sep = wxFileName::GetPathSeparator();
  const wxString folder = input_ ? input_->relativeFolder : wxString();
  const wxString name = worker_->GetChannelOutputName(c);
  // The last token, the file name, is dropped, and so are empty tokens: folder "a/b" with name "x"
  // gives the path a, b.
  wxArrayString parts = wxStringTokenize(folder.empty() ? name : folder + sep + name, sep, wxTOKEN_RET_EMPTY_ALL);
  if (!parts.empty()) parts.RemoveAt(parts.size() - 1);
  wxArrayString path;
  for (const wxString &part : parts) {
    if (!part.empty()) path.Add(part);
  }
  wxMutexLocker hold(SharedLock());
  summary->Add(path, summaryIndex);
}

void OutputID::Apply(int c, const wxString &text) {
  if (!worker_) return;
  GuanoMetadata &meta = worker_->GetSegmentMetadata(c);
  meta.Set("Species Auto ID", text);
  meta.Set("QB|Noctivagrant|Auto ID", text);
  meta.Set("QB|Noctivagrant|Classifier|Statistics", channels_[c].statistics);
  worker_->GetRecorderRecord(c).speciesAutoId = text;
}
