#pragma once
// The GPS output of one worker: per input a list of points (Batch-owned, in the
// InputFile) made from the frames' positions: waypoints at a fixed interval while a
// position is known, and one point at the start of every detection, cut like the
// worker's segments (a mask bit rising, or "/output/max" reached), later marked with
// its species decision or as noise. A detection point is named by the file the WAV
// output kept for it (a name stepped aside from one already taken, the late tag's name,
// the "NOISE" folder), or, where that output kept none, by the zero-crossing output's
// file, read from the worker's hand-over records of those outputs when the segment has
// ended. After the last worker has ended the batch writes every input's points as
// "gps.csv" or the KML track "gps.kml" (WriteGpsFile).

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "analysis/OutputBase.h"

class Batch;
class FileBase;
class InputFile;
class OutputAnalysis;
class Worker;
struct BatchSettings;
struct ClassifierInUse;
struct GpsPoint;

class OutputGPS : public OutputBase {
public:
  static constexpr int kMaxChannels = 2;
  static constexpr size_t kListStep = 1024;

  // analysis: the worker's detector (valid-pulse counts; may be null, then counts read
  // 0). wavStage, zcStage: the chain positions of the WAV and zero-crossing outputs,
  // whose segment hand-over records name the files they kept.
  OutputGPS(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, size_t wavStage, size_t zcStage);
  // Completes the open detection points of the last input.
  ~OutputGPS() override;
  OutputGPS(const OutputGPS &) = delete;
  OutputGPS &operator=(const OutputGPS &) = delete;

  // Completes the previous input's open points, then starts on the input's list.
  void BeginFile(InputFile *input, FileBase *reader) override;
  using OutputBase::ProcessBlock;
  // One frame: latitude and longitude in degrees x 100,000, both 0 without a fix.
  void ProcessBlock(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude);
  // Completes every channel's open detection point: noise when its valid pulses are
  // below "/analysis/mincalls", and the auto-ID class when one was decided.
  void EndTracks();
  // The same for one channel only.
  void EndTrack(int channel);
  // The channel's segment has ended and the WAV and zero-crossing outputs, driven
  // before this one, have ended their files: the points a file holds take its kept
  // name. Called at a mask drop by ProcessBlock and by the worker at its own ends (the
  // length limit, the end of the input). A detection the limit cut is completed here,
  // the detector and the auto-ID output having ended that segment first.
  void SegmentEnded(int channel);

  // Where the decided auto-ID class of a channel's detection comes from (-1: none).
  // Without one no point gets a class.
  void SetClassSource(std::function<int(int channel)> source) { classOf_ = std::move(source); }

private:
  // The batch's classifier (none without a worker).
  const ClassifierInUse &Classifier() const;
  void AddPoint(int channel, int64_t timeMs, int tag, bool detection, int latitude, int longitude);
  void AwaitFile(int point, int channel);
  // shortName: an 8.3 zero-crossing name, which has no date folder.
  wxString WrittenName(const wxString &keptPath, const GpsPoint &point, bool shortName) const;

  Worker *worker_;
  const BatchSettings *settings_;
  OutputAnalysis *analysis_;
  size_t wavStage_, zcStage_;
  std::function<int(int)> classOf_;

  InputFile *input_ = nullptr;
  bool begun_ = false;
  uint64_t frameCount_ = 0;
  int rate_ = 0;
  int channels_ = 1;
  int frameLength_ = 256;
  bool zeroCrossing_ = false;
  bool countsKnown_ = false;
  int64_t nextWaypointMs_ = 0;
  int64_t limitFrames_ = 0;

  struct Track {
    bool open = false;
    int64_t frames = 0;
    int point = -1;           // index of the detection's point in the list, -1 none
    bool pending = false;     // opened on a frame without a position: point still to make
    bool cutAtLimit = false;  // closed by the segment limit: its point awaits the segment's end
    int64_t startMs = 0;
    int startTag = 0;
    int validPulses = 0;
  };
  Track tracks_[kMaxChannels];

  // The outputs' files, whose kept names the detection points take.
  bool followWav_ = false;
  bool followZc_ = false;
  bool splitFiles_ = true;  // one file per channel; else one WAV file for all channels
  unsigned unended_ = 0;    // channels whose segment the worker has not ended yet
  struct Waiting {
    int point;
    int channel;
  };
  // Per file slot (the channel, or 0 for the interleaved file): the points of the
  // detections its open file holds.
  std::vector<Waiting> waiting_[kMaxChannels];
};

// The batch's "gps.csv" ("/output/gps/format" 1) or "gps.kml" (any other non-zero
// format) from every input's points, in input order; run on the main thread after the
// workers have ended. False with the message when the file could not be written.
bool WriteGpsFile(Batch *batch, wxString *error);
