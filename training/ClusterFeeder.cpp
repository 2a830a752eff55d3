/*
 * Turns the records a worker's analysis publishes into whole detections and passes them on to the
 * shared cluster job. BeginFile records a mark of the counts, sums and temp-file position, then
 * ProcessBlock starts and ends channels as the mask changes and drains their records. DrainPulses
 * groups the records under each header, and FinishDetection either adds the detection to the sums
 * and the temp file (modes 1 and 2) or classifies it and writes its cluster rows (modes 3 and 4).
 * DropInput rolls everything back to the mark. The destructor hands the tallies, statistics and
 * byte count to the job, so it must run after the last file.
 */
#include "training/ClusterFeeder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>

#include "analysis/OutputAnalysis.h"
#include "analysis/ZcPulseSegmenter.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/SharedLock.h"
#include "batch/Worker.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/Timestamp.h"
#include "storage/FileBase.h"
#include "training/ClusterJob.h"

ClusterFeeder::ClusterFeeder(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, ClusterJob *job,
                             int workerIndex)
    : worker_(worker),
      settings_(settings),
      analysis_(analysis),
      job_(job),
      mode_(job ? settings->clusterMode : 0),
      workerIndex_(workerIndex),
      ultrasonic_(job && job->Settings().globalMode == 0) {
  if (mode_ == 0) return;
  // The held buffer has room for a header, a statistics record and kMaxRecords data records, and
  // DrainPulses stops appending at kMaxRecords, so index 2 + heldCount_ stays inside it.
  held_.resize(kMaxRecords + 2);
  lookup_ = mode_ == 2 || settings->clusterFilter;
  if (lookup_ && job_) manualIds_ = job_->ManualIds();
  // One flag per table row; the job ORs these flags across feeders, so a row counts as used if any
  // worker matched it.
  if (manualIds_) rowsUsed_.assign(manualIds_->TableRows(), 0);
  // Whatever can run short of memory comes before the temp file is opened: a
  // constructor that throws would leave the file open.
  if (ultrasonic_) {
    const ZcSegmenterLimits limits = ZcSegmenterLimitsFromBatch(*settings);
    // One segmenter per channel; only the first two channels are handled, because BeginFile caps
    // channelCount_ at 2.
    for (auto &s : segmenters_) s.reset(new ZcPulseSegmenter(limits));
  }
  if (mode_ == 1 || mode_ == 2) {
    tempPath_ = job_->TempPath(workerIndex, false);
    // Cleared so the failure report gets fopen's own errno; when it is 0, ReportWriteFailure
    // reports EIO instead.
    errno = 0;
    temp_ = fopen(tempPath_.fn_str(), "wb");
    if (!temp_) {
      writeFailed_ = true;
      if (job_) job_->ReportWriteFailure(tempPath_, errno);
    }
  }
}

ClusterFeeder::~ClusterFeeder() {
  if (mode_ == 0) return;
  // Finishes any detection still open, so it is written and summed before the statistics leave.
  EndAll();
  if (lookup_ && job_) job_->AddMatches(seen_, perClass_, rowsUsed_);
  if ((mode_ == 1 || mode_ == 2) && job_) {
    ClusterJob::Statistics sums;
    sums.detections = detectionCount_;
    sums.frames = frameCount_;
    std::copy(detectionSums_, detectionSums_ + 11, sums.detectionSums);
    std::copy(detectionSquares_, detectionSquares_ + 11, sums.detectionSquares);
    std::copy(frameSums_, frameSums_ + 12, sums.frameSums);
    std::copy(frameSquares_, frameSquares_ + 12, sums.frameSquares);
    // AddWorkerStatistics requires its callers to hold the process-wide shared lock.
    wxMutexLocker hold(SharedLock());
    job_->AddWorkerStatistics(workerIndex_, sums);
  }
  errno = 0;
  // A failed close counts as a write failure, so the stages do not trust a byte count that may not
  // be on disk.
  if (temp_ && fclose(temp_) != 0 && !writeFailed_ && job_) {
    writeFailed_ = true;
    job_->ReportWriteFailure(tempPath_, errno);
  }
  // The stages hold the file to what went into it.
  if (temp_ && job_ && !writeFailed_) job_->SetWrittenBytes(workerIndex_, false, tempBytes_);
}

void ClusterFeeder::BeginFile(InputFile *input, FileBase *reader) {
  // Ends the previous file's channels before the mark is taken, so the mark already includes that
  // file's detections.
  EndAll();
  mark_.detectionCount = detectionCount_;
  mark_.frameCount = frameCount_;
  std::copy(std::begin(detectionSums_), std::end(detectionSums_), mark_.detectionSums);
  std::copy(std::begin(detectionSquares_), std::end(detectionSquares_), mark_.detectionSquares);
  std::copy(std::begin(frameSums_), std::end(frameSums_), mark_.frameSums);
  std::copy(std::begin(frameSquares_), std::end(frameSquares_), mark_.frameSquares);
  // -1 when there is no usable file; DropInput then leaves the file untouched.
  mark_.tempAt = temp_ && !writeFailed_ ? ftell(temp_) : -1;
  input_ = input;
  reader_ = reader;
  channelCount_ = reader->GetChannels() >= 2 ? 2 : 1;
  sampleRate_ = reader->GetSampleRate();
  frameLength_ = reader->GetFrameLength();
  zcInput_ = reader->IsZeroCrossing();
  zcFed_ = false;
  blockCount_ = 0;
  activeMask_ = 0;
  // The folder is the one the rows of cluster.csv carry, made when the input was listed.
  manualRows_ =
      lookup_ && manualIds_ && input ? manualIds_->Find(input->relativeFolder, input->name.GetFullName()) : nullptr;
  // Match advances these cursors through the recording's rows, so each file starts again from its
  // first row.
  cursor_[0] = cursor_[1] = 0;
}

// The samples are not read; only the channel mask and the block count drive the feeder. Example:
// with channel 0 active and a mask of 2, channel 0 ends and channel 1 begins.
void ClusterFeeder::ProcessBlock(const int16_t *, unsigned mask, int) {
  if (mask != activeMask_) {
    for (int c = 0; c < channelCount_; ++c) {
      const unsigned bit = 1u << c;
      if ((mask & bit) && !(activeMask_ & bit))
        BeginChannel(c);
      else if (!(mask & bit) && (activeMask_ & bit))
        EndChannel(c);
    }
  }
  // Counted after the channel changes, so a channel that begins here starts at the time of the
  // blocks already counted.
  ++blockCount_;
  // Zero-crossing input gives all of its times at BeginChannel, and a segmenter yields records
  // only once finished, so there is nothing to drain per block.
  if (activeMask_ == 0 || zcInput_) return;
  for (int c = 0; c < channelCount_; ++c)
    if (activeMask_ & (1u << c)) DrainPulses(c);
}

void ClusterFeeder::EndChannel(int c) {
  // Out-of-range or inactive channels are ignored, so calling EndAll more than once is harmless.
  if (c < 0 || c > 1 || !(activeMask_ & (1u << c))) return;
  activeMask_ &= ~(1u << c);
  DrainPulses(c);
  if (ultrasonic_) {
    // NextRecord returns a segmenter's records only after Finish, so the second drain collects the
    // pulses the first could not.
    segmenters_[c]->Finish();
    DrainPulses(c);
  }
}

void ClusterFeeder::EndAll() {
  for (int c = 0; c < channelCount_; ++c) EndChannel(c);
}

void ClusterFeeder::DropInput() {
  if (mode_ == 0) return;
  activeMask_ = 0;
  // Drops the detection under way without writing or counting it.
  holding_ = false;
  detectionCount_ = mark_.detectionCount;
  frameCount_ = mark_.frameCount;
  std::copy(std::begin(mark_.detectionSums), std::end(mark_.detectionSums), detectionSums_);
  std::copy(std::begin(mark_.detectionSquares), std::end(mark_.detectionSquares), detectionSquares_);
  std::copy(std::begin(mark_.frameSums), std::end(mark_.frameSums), frameSums_);
  std::copy(std::begin(mark_.frameSquares), std::end(mark_.frameSquares), frameSquares_);
  if (!temp_ || writeFailed_ || mark_.tempAt < 0) return;
  // Whole records only were written: the file ends again where the input began.
  if (fflush(temp_) != 0 || ftruncate(fileno(temp_), static_cast<off_t>(mark_.tempAt)) != 0 ||
      fseek(temp_, mark_.tempAt, SEEK_SET) != 0) {
    writeFailed_ = true;
    if (job_) job_->ReportWriteFailure(tempPath_, errno);
    return;
  }
  // The stages check the file against what its feeder says it wrote.
  tempBytes_ = mark_.tempAt;
}

void ClusterFeeder::BeginChannel(int c) {
  activeMask_ |= 1u << c;
  // In seconds. Example: 100 blocks of 512 frames at 48000 Hz give a start of 1.0667 s.
  channelStart_[c] =
      static_cast<float>(static_cast<double>(blockCount_) * frameLength_ / (sampleRate_ > 0 ? sampleRate_ : 1));
  if (!ultrasonic_) return;
  ZcPulseSegmenter &s = *segmenters_[c];
  const int position = input_ ? input_->index : 0;
  // The division ratio comes from the recording for zero-crossing input and from the batch
  // settings otherwise.
  s.Reset(zcInput_ ? reader_->GetDivRatio() : settings_->zcDivRatio, position);
  // A zero-crossing file is one stream of times: a later segment of it (a cut at the
  // length limit) must not add its detections a second time.
  if (zcInput_ && !zcFed_) {
    zcFed_ = true;
    const double *times = reader_->GetTimes();
    const int n = reader_->GetPointCount();
    for (int i = 0; times && i < n; ++i) s.AddCrossing(times[i]);
  }
}

bool ClusterFeeder::NextRecord(int c, FeatureRecord *record) {
  if (!ultrasonic_) return analysis_ && analysis_->PopFeatureRecord(c, record);
  ZcPulseSegmenter &s = *segmenters_[c];
  // Nothing is read from a segmenter until it has finished.
  if (!s.IsFinished() || s.ReadIndex() >= s.WriteIndex()) return false;
  *record = s.Records()[s.ReadIndex()];
  s.SetReadIndex(s.ReadIndex() + 1);
  return true;
}

// In the record stream a header starts a detection, the next record is taken at once as its
// statistics, and data records follow; data records that arrive while nothing is being held are
// dropped.
void ClusterFeeder::DrainPulses(int c) {
  if (ultrasonic_ && !zcInput_ && analysis_) {
    double t = 0;
    while (analysis_->PopZeroCrossing(c, OutputAnalysis::kZcReaderAnalysis, &t)) segmenters_[c]->AddCrossing(t);
  }
  FeatureRecord r;
  while (NextRecord(c, &r)) {
    if (!r.IsHeader()) {
      if (holding_ && heldCount_ < kMaxRecords) held_[2 + heldCount_++] = r;
      continue;
    }
    // The previous detection is finished before its header slot is overwritten.
    FinishDetection(c);
    // Moves the start time from channel time to recording time.
    r.v[FeatureRecord::kStartTime] = static_cast<float>(r.v[FeatureRecord::kStartTime] + channelStart_[c]);
    r.v[FeatureRecord::kChannel] = static_cast<float>(c);
    int classIndex = 0;
    if (lookup_) {
      // Starts out of range, so a row is marked used only when Match sets one.
      size_t row = rowsUsed_.size();
      // A recording with no rows in the table gets class -1, which stops its detection from being
      // held.
      classIndex = manualRows_ ? ManualIdTable::Match(*manualRows_, c, r.v[FeatureRecord::kStartTime],
                                                      r.v[FeatureRecord::kDuration], &cursor_[c], &row)
                               : -1;
      // Every header is counted as seen, whether or not it matched.
      ++seen_;
      if (row < rowsUsed_.size()) rowsUsed_[row] = 1;
      if (classIndex >= 0) {
        if (perClass_.size() <= static_cast<size_t>(classIndex)) perClass_.resize(classIndex + 1, 0);
        ++perClass_[classIndex];
      }
    }
    r.v[FeatureRecord::kClassIndex] = static_cast<float>(classIndex);
    Batch *batch = worker_ ? worker_->GetBatch() : nullptr;
    // A class outside the batch's classes, including -1, or the absence of a batch, gives a weight
    // of 1.
    r.v[9] = batch && classIndex >= 0 && classIndex < batch->GetClassCount() ? batch->GetClassWeight(classIndex) : 1.0f;
    held_[0] = r;
    // When no statistics record is available yet, a cleared one takes its place.
    if (!NextRecord(c, &held_[1])) held_[1].Clear();
    heldCount_ = 0;
    // Without a manual ID its records are passed over up to the next header.
    holding_ = classIndex >= 0;
  }
  FinishDetection(c);
}

bool ClusterFeeder::HeldIsFinite() const {
  for (int i = 0; i < heldCount_ + 2; ++i)
    for (float x : held_[i].v)
      if (!std::isfinite(x)) return false;
  return true;
}

// A detection with no data records, or with a non-finite value anywhere in its held records, is
// dropped: it is not counted, written or classified.
void ClusterFeeder::FinishDetection(int c) {
  if (!holding_) return;
  holding_ = false;
  if (heldCount_ == 0 || !HeldIsFinite()) return;
  const FeatureRecord &header = held_[0];
  const FeatureRecord &stats = held_[1];
  if (mode_ == 1 || mode_ == 2) {
    ++detectionCount_;
    for (int i = 0; i < 11; ++i) {
      // The first feature comes from the statistics record in bat mode and from the header's
      // duration otherwise; the remaining features come from the statistics record.
      const float x = i == 0 ? (ultrasonic_ ? stats.v[11] : header.v[FeatureRecord::kDuration]) : stats.v[i];
      detectionSums_[i] += x;
      detectionSquares_[i] += x * x;
    }
    for (int k = 0; k < heldCount_; ++k) {
      const float *v = held_[2 + k].v;
      if (!ultrasonic_) {
        ++frameCount_;
        for (int d = 0; d < 12; ++d) {
          frameSums_[d] += v[d];
          frameSquares_[d] += v[d] * v[d];
        }
        continue;
      }
      // In bat mode a data record holds up to six pairs, and a pair counts as a frame only if its
      // first value is positive. Example: first values of 3, 0 and 2 give two frames, summed into
      // the first two slots.
      for (int p = 0; p < 6; ++p) {
        if (!(v[2 * p] > 0)) continue;
        ++frameCount_;
        for (int d = 0; d < 2; ++d) {
          frameSums_[d] += v[2 * p + d];
          frameSquares_[d] += v[2 * p + d] * v[2 * p + d];
        }
      }
    }
    WriteHeld();
  }
  // The input's detection count grows in every mode once a detection passes the checks.
  if (input_) input_->detections.fetch_add(1);
  if (mode_ == 3 || mode_ == 4) AssignCluster(c);
}

void ClusterFeeder::WriteHeld() {
  if (!temp_ || writeFailed_) return;
  const size_t n = static_cast<size_t>(heldCount_) + 2;
  errno = 0;
  // The header, statistics and data records go out as one block, so the file holds only whole
  // detections and tempBytes_ stays at a detection boundary.
  if (fwrite(held_.data(), sizeof(FeatureRecord), n, temp_) != n) {
    writeFailed_ = true;
    if (job_) job_->ReportWriteFailure(tempPath_, errno);
    return;
  }
  tempBytes_ += static_cast<int64_t>(n * sizeof(FeatureRecord));
}

// Keeps up to three nearest results; slots left at class -1 keep empty names and zero distances.
void ClusterFeeder::AssignCluster(int c) {
  int classes[3] = {-1, -1, -1}, clusters[3] = {0, 0, 0};
  float distances[3] = {0, 0, 0};
  wxString names[3];
  const FeatureRecord &header = held_[0];
  if (mode_ == 4) {
    classes[0] = 0;
    names[0] = "nocluster";
  } else if (job_) {
    const ClusterModel &model = job_->Model();
    model.Classify(classes, clusters, distances, heldCount_, held_[2].v, header.v[FeatureRecord::kDuration],
                   held_[1].v);
    const bool suffix = settings_->clusterOutputCluster || settings_->clusterAutoIdCalls ||
                        settings_->clusterAutoIdPass ||
                        (!settings_->clusterAutoIdRoc.empty() && settings_->clusterAutoIdRoc != "none");
    for (int i = 0; i < 3; ++i) {
      if (classes[i] < 0) continue;
      // A labelled model names its results by class, an unlabelled one by cluster.
      names[i] = model.HasPairwise() ? model.GetName(classes[i]) : model.GetName(clusters[i]);
      // The best class carries its cluster number when cluster output or training is asked for.
      // Example: class "Myo" in cluster 3 becomes "Myo.3".
      if (i == 0 && model.HasPairwise() && suffix) names[i] += wxString::Format(".%d", clusters[0]);
    }
  }
  // A nearest cluster without an enabled class is no result, as in the stages' rows.
  if (classes[0] < 0 || !(settings_->clusterMaxDistScan > distances[0]) || !worker_) return;
  // The comparison fails for a NaN distance as well, so such a detection writes no row.
  const wxString text = ClusterStatisticsText(
      header.v[FeatureRecord::kStartTime], header.v[FeatureRecord::kDuration], header.v[FeatureRecord::kMinFrequency],
      header.v[FeatureRecord::kMaxFrequency], header.v[FeatureRecord::kMeanFrequency], names, distances);
  WriteClusterRows(c, text, header.v[FeatureRecord::kStartTime]);
}

void ClusterFeeder::WriteClusterRows(int c, const wxString &json, double offset) {
  // A copy: the segment's own "Timestamp" stays that of the segment for its later rows.
  GuanoMetadata meta = worker_->GetSegmentMetadata(c);
  const InputFile *input = worker_->GetInput();
  // Only a recording with a start time gets a shifted Timestamp; otherwise the segment's own one
  // is kept.
  if (input && input->HasStartTime()) {
    Timestamp t = input->startTime;
    const double whole = std::floor(offset);
    // Example: an offset of 2.25 adds 2 seconds and 250 milliseconds.
    t.AddSeconds(static_cast<int64_t>(whole), (offset - whole) * 1000.0);
    meta.Set("Timestamp", t.IsoString());
  }
  meta.Set("QB|Noctivagrant|Cluster|Statistics", json);
  // The same metadata goes both to the database record and to the CSV row.
  worker_->GetBatch()->WriteClusterDbRecord(meta);
  worker_->GetBatch()->WriteClusterCsvRow(meta);
}
