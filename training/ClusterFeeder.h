#pragma once
// The last output of a worker's chain: it collects the detections the worker's
// detector publishes per channel and hands them to clustering. In bat mode it drains
// the detector's zero-crossing ring (or a zero-crossing recording's own times) into a
// pulse segmenter per channel; in the audible modes it drains the syllable tracker's
// feature-record ring. Modes 1 and 2 stream each detection's records into the worker's
// cluster temp file and sum the normalising statistics, which join the process-wide
// model when the feeder is destroyed; modes 3 and 4 classify each detection at once
// and write its cluster row through the worker.
//
// A detection is held whole in one buffer before anything is written, so one with a
// non-finite value can be dropped entirely: not written, counted or classified. In
// mode 2 and with "--clusterfilter" the same holds for a detection that the reviewed
// cluster table gives no manual ID; the others carry their class index and weight.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "analysis/FeatureRecord.h"
#include "training/ManualIdTable.h"

class ClusterJob;
class FileBase;
class InputFile;
class OutputAnalysis;
class Worker;
class ZcPulseSegmenter;
struct BatchSettings;

class ClusterFeeder {
public:
  static constexpr int kMaxRecords = FeatureRecord::kMaxPerDetection;

  // job: the batch's clustering (its model is read in scan mode and receives the
  // statistics at the end); without one (cluster mode 0) the feeder takes nothing.
  // worker may be null in tests (no rows, weights of 1).
  ClusterFeeder(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, ClusterJob *job,
                int workerIndex);
  ~ClusterFeeder();
  ClusterFeeder(const ClusterFeeder &) = delete;
  ClusterFeeder &operator=(const ClusterFeeder &) = delete;

  void BeginFile(InputFile *input, FileBase *reader);
  void ProcessBlock(const int16_t *samples, unsigned channelMask, int tag);
  void EndChannel(int channel);
  void EndAll();
  // The input could not be read: its detections under way are dropped, and those it
  // already gave are taken back out of the temp file and the statistics.
  void DropInput();

  const wxString &GetTempPath() const { return tempPath_; }

private:
  void BeginChannel(int c);
  void DrainPulses(int c);
  bool NextRecord(int c, FeatureRecord *record);
  void FinishDetection(int c);
  bool HeldIsFinite() const;
  void AssignCluster(int c);
  // Scan modes: the cluster rows of a channel's detection with its statistics, timed at
  // offset seconds into the recording.
  void WriteClusterRows(int c, const wxString &json, double offset);
  void WriteHeld();

  Worker *worker_;
  const BatchSettings *settings_;
  OutputAnalysis *analysis_;
  ClusterJob *job_;
  int mode_;
  int workerIndex_;
  bool ultrasonic_;

  InputFile *input_ = nullptr;
  FileBase *reader_ = nullptr;
  int channelCount_ = 0;
  int sampleRate_ = 0;
  int frameLength_ = 0;
  int64_t blockCount_ = 0;
  double channelStart_[2] = {0, 0};
  unsigned activeMask_ = 0;
  bool zcInput_ = false;
  bool zcFed_ = false;  // a zero-crossing file's times go in once per recording

  // The manual-ID lookup: the rows of the current recording and a cursor per channel.
  bool lookup_ = false;
  const ManualIdTable *manualIds_ = nullptr;
  const std::vector<ManualIdTable::Row> *manualRows_ = nullptr;
  size_t cursor_[2] = {0, 0};
  // Tallies of a batch with a reviewed table, handed to the job at the end.
  int64_t seen_ = 0;
  std::vector<int64_t> perClass_;
  std::vector<uint8_t> rowsUsed_;

  std::unique_ptr<ZcPulseSegmenter> segmenters_[2];
  wxString tempPath_;
  FILE *temp_ = nullptr;
  bool writeFailed_ = false;
  int64_t tempBytes_ = 0;

  int64_t detectionCount_ = 0, frameCount_ = 0;
  double detectionSums_[11] = {}, detectionSquares_[11] = {};
  double frameSums_[12] = {}, frameSquares_[12] = {};

  // What the counts, sums and temp file were when the current input began.
  struct Mark {
    int64_t detectionCount = 0, frameCount = 0;
    double detectionSums[11] = {}, detectionSquares[11] = {};
    double frameSums[12] = {}, frameSquares[12] = {};
    long tempAt = -1;
  };
  Mark mark_;

  // The held detection: header, statistics, then its data records.
  std::vector<FeatureRecord> held_;
  int heldCount_ = 0;  // data records
  bool holding_ = false;
};
