/*
 * Reads the cluster stages' worker files: ClusterTempReader splits a temp file into detections (a
 * header record, a statistics record, then records unpacked into normalised frames), and
 * ClusterVectorReader reads header-plus-vector entries. Read hands out records a block at a time
 * and counts the bytes handed out. ReadUntilHeader and the one-record lookahead in pending_ let
 * Next see where a detection ends. SetRange limits reading to headers in a byte window, and both
 * readers report progress through AddClusterProgress.
 */
#include "training/ClusterTempReader.h"

#include <algorithm>

#include "batch/Batch.h"
#include "cluster/ClusterModel.h"
#include "training/ClusterJobStatus.h"

namespace {

// The size in bytes, with the position rewound to the start. It is 0 for a null or unseekable
// file, which turns progress off for its reader.
long FileLength(FILE *file) {
  if (!file || fseek(file, 0, SEEK_END) != 0) return 0;
  const long length = ftell(file);
  fseek(file, 0, SEEK_SET);
  return length > 0 ? length : 0;
}

}  // namespace

// Adds only the growth since the last call, so the calls add up to share by the end. For example,
// length 4800, share 0.5, *last 0 and position 480 add 0.05.
void AddClusterProgress(ClusterJobStatus *progress, long position, long length, float share, long *last) {
  if (!progress || share <= 0.0f || length <= 0) return;
  // An atomic add rather than the shared lock, which every worker and the progress
  // display also take: the stage threads add once per detection.
  progress->AddProgress(static_cast<float>(static_cast<double>(position - *last) / length * share));
  *last = position;
}

ClusterTempReader::ClusterTempReader(ClusterModel &model, FILE *file, const Batch *batch, ClusterJobStatus *progress,
                                     float share)
    : model_(model), batch_(batch), progress_(progress), share_(share), dims_(model.FrameDims()), file_(file) {
  length_ = FileLength(file_);
  block_.resize(kBlock);
}

ClusterTempReader::~ClusterTempReader() {
  if (file_) fclose(file_);
}

bool ClusterTempReader::Read(FeatureRecord *r) {
  if (batch_ && batch_->IsStopping()) return false;
  if (next_ == filled_) {
    next_ = 0;
    // fread counts whole records only, so a trailing partial record is never handed out.
    filled_ = fread(block_.data(), sizeof(FeatureRecord), kBlock, file_);
    if (filled_ == 0) return false;
  }
  *r = block_[next_++];
  // Counts the records handed out, not the file position, which may be up to a block ahead; range
  // checks and progress both use this count.
  position_ += static_cast<long>(sizeof(FeatureRecord));
  return true;
}

bool ClusterTempReader::ReadUntilHeader() {
  // Skips records until a header, such as the frames of a detection cut by SetRange's begin.
  while (Read(&pending_))
    if (pending_.IsHeader()) {
      pendingAt_ = position_ - static_cast<long>(sizeof(FeatureRecord));
      return true;
    }
  return false;
}

bool ClusterTempReader::SetRange(long begin, long end) {
  if (!file_ || fseek(file_, begin, SEEK_SET) != 0) return false;
  position_ = begin;
  end_ = end;
  // The block and the lookahead both belong to the old position.
  next_ = filled_ = 0;
  havePending_ = false;
  return true;
}

float ClusterTempReader::Weight() const {
  const float w = header.v[9];
  // Comparisons with NaN are false, so a NaN weight also counts as 1.
  return w >= 0.0f && w <= 1073741824.0f ? w : 1.0f;
}

bool ClusterTempReader::Next() {
  if (!file_) return false;
  if (!havePending_ && !ReadUntilHeader()) return false;
  // A header at or past end_ ends the range even though it has already been read.
  if (end_ >= 0 && pendingAt_ >= end_) return false;
  header = pending_;
  havePending_ = false;
  if (!Read(&statistics)) return false;
  used_ = 0;
  int records = 0;
  FeatureRecord r;
  while (Read(&r)) {
    if (r.IsHeader()) {
      pending_ = r;
      pendingAt_ = position_ - static_cast<long>(sizeof(FeatureRecord));
      havePending_ = true;
      break;
    }
    // A feeder never writes more; a damaged file does not grow the buffer.
    if (records == kMaxRecords) continue;
    ++records;
    // Audible: the record is one frame; bat: up to six points, to the first empty one.
    for (int p = 0; p < FeatureRecord::kValues / dims_; ++p) {
      // In two-value frames, a zero first value marks the first empty point and ends the record.
      if (dims_ == 2 && r.v[2 * p] == 0.0f) break;
      // Doubles from 4096 floats, capped at kMaxRecords records' worth. used_ restarts for each
      // detection, but the buffer is kept.
      if (used_ + dims_ > frames_.size())  // grows to the longest detection, then stays
        frames_.resize(std::min(static_cast<size_t>(kMaxRecords) * FeatureRecord::kValues,
                                std::max(frames_.size() * 2, static_cast<size_t>(4096))));
      float *frame = frames_.data() + used_;
      for (int k = 0; k < dims_; ++k) frame[k] = r.v[p * dims_ + k];
      model_.NormalizeFrame(frame);
      used_ += dims_;
    }
  }
  if (share_ > 0.0f && length_ > 0) {
    // The lookahead header has already been read, so it is left out here and counts toward the
    // next detection.
    const long at = position_ - (havePending_ ? static_cast<long>(sizeof(FeatureRecord)) : 0);
    AddClusterProgress(progress_, at, length_, share_, &last_);
  }
  return true;
}

ClusterVectorReader::ClusterVectorReader(FILE *file, const Batch *batch, ClusterJobStatus *progress, float share,
                                         int vectorSize)
    : batch_(batch), progress_(progress), share_(share), file_(file), vector_(vectorSize > 0 ? vectorSize : 0) {
  length_ = FileLength(file_);
}

ClusterVectorReader::~ClusterVectorReader() {
  if (file_) fclose(file_);
}

bool ClusterVectorReader::Next() {
  if (!file_ || (batch_ && batch_->IsStopping())) return false;
  if (fread(&header, sizeof header, 1, file_) != 1 ||
      fread(vector_.data(), sizeof(float), vector_.size(), file_) != vector_.size())
    return false;
  // Without its own buffering, ftell is the offset of the entry's end.
  AddClusterProgress(progress_, ftell(file_), length_, share_, &last_);
  return true;
}
