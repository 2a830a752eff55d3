#pragma once
// The cluster stages' readers of the workers' files: a temp file detection by
// detection (header, statistics record, frames normalised), and a vector file header
// and vector by vector. Both stream from a FILE so that the stages read local files
// while tests and fuzzing read memory; both stop at the first short read or once the
// batch is aborted, and add their share of the stage's progress.
//
// A temp file is only ever written by a feeder, but it sits in a user folder for a
// while: any bytes read as some sequence of whole detections, none holding more than
// the records a detection can have (FeatureRecord::kMaxPerDetection).

#include <cstdio>
#include <vector>

#include "analysis/FeatureRecord.h"

class Batch;
class ClusterJobStatus;
class ClusterModel;

class ClusterTempReader {
public:
  static constexpr int kMaxRecords = FeatureRecord::kMaxPerDetection;

  // Takes the file (null reads nothing). batch may be null (never aborted); share is
  // this reader's part of the progress it adds to *progress (null or 0: none).
  ClusterTempReader(ClusterModel &model, FILE *file, const Batch *batch, ClusterJobStatus *progress, float share);
  ~ClusterTempReader();
  ClusterTempReader(const ClusterTempReader &) = delete;
  ClusterTempReader &operator=(const ClusterTempReader &) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // Reads only the detections whose header record starts in [begin, end) (offsets in
  // whole records); the last one's frames may run past end. Before the first Next.
  bool SetRange(long begin, long end);
  // The next detection; false at the end of the file, a short read or an abort.
  bool Next();

  FeatureRecord header, statistics;
  // The header's weight (value 9) as the frames count it; one no feeder writes (not
  // finite, below 0 or past 2^30) counts as 1.
  float Weight() const;
  int FrameCount() const { return static_cast<int>(used_ / dims_); }
  const float *Frames() const { return frames_.data(); }

private:
  bool Read(FeatureRecord *r);
  bool ReadUntilHeader();

  ClusterModel &model_;
  const Batch *batch_;
  ClusterJobStatus *progress_;
  float share_;
  int dims_;
  FILE *file_;
  long length_ = 0, last_ = 0;
  long position_ = 0;  // bytes handed out
  long end_ = -1;      // no header at or past this offset is taken (-1: none)
  long pendingAt_ = 0;
  FeatureRecord pending_;
  bool havePending_ = false;
  std::vector<float> frames_;  // up to kMaxRecords records' frames
  size_t used_ = 0;
  // Records are read a block at a time: a locked stdio call per 48-byte record showed
  // in every training round.
  static constexpr size_t kBlock = 256;
  std::vector<FeatureRecord> block_;
  size_t next_ = 0, filled_ = 0;
};

class ClusterVectorReader {
public:
  // As above; vectorSize is V, the floats after each header.
  ClusterVectorReader(FILE *file, const Batch *batch, ClusterJobStatus *progress, float share, int vectorSize);
  ~ClusterVectorReader();
  ClusterVectorReader(const ClusterVectorReader &) = delete;
  ClusterVectorReader &operator=(const ClusterVectorReader &) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  bool Next();

  FeatureRecord header;
  const float *Vector() const { return vector_.data(); }

private:
  const Batch *batch_;
  ClusterJobStatus *progress_;
  float share_;
  FILE *file_;
  long length_ = 0, last_ = 0;
  std::vector<float> vector_;
};

// Adds (position - *last) / length x share to *progress (none when null); *last := position.
void AddClusterProgress(ClusterJobStatus *progress, long position, long length, float share, long *last);
