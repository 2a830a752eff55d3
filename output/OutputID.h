#pragma once
// The auto-ID output of a worker, built right after the detector. Per channel it feeds
// an extractor of the loaded classifier with the zero-crossing times of the current
// detection (the detector's ring, or a zero-crossing recording's whole list at the
// segment end) and, when the segment ends, decides it: Noise (too few calls, or a class
// whose code begins "Noise"), NoID, or a species. The decision goes into the channel's
// segment metadata and recorder record, the input's counters and the batch's ID summary
// (under the shared lock); the WAV, zero-crossing and GPS outputs of the same worker
// read it afterwards. A zero-crossing recording is decided once, at its first segment
// end; pieces cut from it later by the length limit carry that decision uncounted.

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "analysis/OutputBase.h"
#include "autoid/ClassifierBase.h"

class ExtractorBase;
class FileBase;
class InputFile;
class OutputAnalysis;
class Worker;
struct BatchSettings;

class OutputID : public OutputBase {
public:
  static constexpr int kMaxChannels = 2;
  // The crossing copy grows by at least this many times, so that one long recording
  // after another does not regrow it each time.
  static constexpr size_t kCopyReserve = 32768;

  // worker may be null (no metadata, counters or summary); analysis may be null (no
  // detector: every audio segment has 0 valid pulses); classifier: the batch's, which
  // decides nothing when none is loaded.
  OutputID(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, const ClassifierInUse &classifier);
  // Decides the channels still open, then frees what it holds.
  ~OutputID() override;
  OutputID(const OutputID &) = delete;
  OutputID &operator=(const OutputID &) = delete;

  void BeginFile(InputFile *input, FileBase *reader) override;
  using OutputBase::ProcessBlock;
  // Only the mask is read.
  void ProcessBlock(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude);
  // Ends the channel's segment and decides it.
  void EndChannel(int channel);
  void EndAll();

  // The last decision of a channel: class index (-1 none) and alternates.
  int GetClassIndex(int channel) const { return channels_[Ch(channel)].classIndex; }
  wxString GetAlternates(int channel) const { return channels_[Ch(channel)].alternates; }
  // Times of a zero-crossing recording held for its segment ends.
  size_t GetCopyCapacity() const { return times_.capacity(); }

private:
  enum Outcome { kNoise, kNoId, kSpecies };
  static int Ch(int channel) { return channel == 1 ? 1 : 0; }
  int DivRatio() const;
  void FeedZeroCrossings(int channel);
  void Decide(int channel, Outcome outcome, const wxString &text, int summaryIndex);
  // The decision into the channel's segment metadata and recorder record.
  void Apply(int channel, const wxString &text);

  Worker *worker_;
  const BatchSettings *settings_;
  OutputAnalysis *analysis_;
  const ClassifierInUse classifier_;

  InputFile *input_ = nullptr;
  std::unique_ptr<ExtractorBase> extractors_[kMaxChannels];
  int channelCount_ = 0;
  unsigned activeMask_ = 0;

  bool zeroCrossing_ = false;
  int divRatio_ = 0;
  int callCount_ = 0;
  std::vector<double> times_;

  struct Channel {
    int classIndex = -1;
    wxString alternates;
    wxString statistics;
    bool decided = false;  // zero-crossing input only: decided once per recording
    wxString decidedText;
  };
  Channel channels_[kMaxChannels];
};
