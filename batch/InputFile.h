#pragma once
// One input recording of a batch: what its name and the file system say about it,
// what the worker learns when it opens it, the counters its outputs raise (summed by
// the batch progress), its GPS points and, in cluster modes, its cluster-row fields.
//
// The counters are written by the worker that owns the input (and its outputs) and
// read by the main thread for the progress text, so they are atomics.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "batch/GpsPoint.h"
#include "foundation/Timestamp.h"
#include "storage/RecordingKinds.h"

struct BatchSettings;
class GuanoMetadata;

class InputFile {
public:
  // path: the input's full path; settings: the running batch's (not owned).
  InputFile(const wxString &path, const BatchSettings *settings, int index);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Base name of an output cut from this input at offsetMs: channel -1 means no channel
  // digit, tag 0..15 or 60 for the "|" placeholder letter. The out pointers may be null;
  // they receive the segment's start date and time (0 without a start time).
  wxString OutputName(long offsetMs, int channel, int tag, int *year = nullptr, int *month = nullptr,
                      int *day = nullptr, int *hour = nullptr, int *minute = nullptr, int *second = nullptr,
                      int *millisecond = nullptr) const;

  // The name carries a time, or its metadata (a zero-crossing header) dated it.
  bool HasStartTime() const;

  // Whether this input (an earlier one of the batch) could still open a file named as the
  // later input names the one of its segment at laterOffsetMs: the same folder and either
  // names of one time (the same name before the time, or 8.3 zero-crossing names) and a
  // time within this one's span it has not read past, or stems one of which continues the
  // other. Before this input's start time and length are known, any input of its folder
  // could.
  bool MayShareOutputNames(const InputFile &later, long laterOffsetMs) const;
  // Where its output names lie, from its header or once its worker read its metadata:
  // whether it has a start time and that time (ms, as Timestamp::totalMs), its length
  // (-1: cannot be told), and its frames of frameLength samples at rate. Any thread may
  // publish it (the values are the recording's), any read it.
  void PublishNameSpan(bool timed, double startMs, int64_t lengthMs, int rate, int frameLength);
  // Every segment starting before this frame has opened its files (claimed their names),
  // and none will start before it: its worker's progress, past which a later input need
  // not wait for names.
  void PublishOpenedFrames(int64_t frames) { openedFrames_.store(frames, std::memory_order_release); }

  wxFileName name;
  int sampleRate = 0;  // set by the worker; 0 for zero-crossing input
  int channels = 0;    // set by the worker; 1 for zero-crossing input
  // Folder part relative to the input folder. Never climbs out of it: ".." steps of an
  // input listed from outside are dropped, so its outputs stay in the output folder.
  wxString relativeFolder;
  wxString firstFolder;  // first component of relativeFolder, empty when none
  int depth = 0;         // folder components between the input folder and the file
  uint64_t size = 0;     // 0 when it cannot be known
  std::atomic<uint64_t> bytesRead{0};
  bool nameTimestamp = false;
  bool zeroCrossing = false;
  Timestamp startTime;  // 1970-01-01 00:00:00.000 when unknown
  wxString prefix;      // the name before its timestamp
  wxString suffix;      // trailing non-digits of the name, before the extension
  const BatchSettings *settings;
  int index;
  wxString localCopy;  // temp copy made ahead of reading, empty when none
  // Why the copy made ahead of reading failed (the input is then lost); empty when none.
  wxString copyFailure;
  // Its file could not be read to its end: nothing of it is kept (its points are left
  // out of the GPS table). Written by its worker, read once the workers have ended.
  bool lost = false;
  // Why the input is refused without being opened (a FIFO or device would block the
  // reader for ever, a folder is not a recording); empty when it may be opened.
  wxString refusal;

  // Openings of the input as each kind of recording, by the kinds table's index.
  std::array<std::atomic<int>, kRecordingKindCount> inputsOfKind{};
  std::atomic<int> errors{0};
  std::atomic<int> wavOutputs{0}, zcOutputs{0};
  std::atomic<int> wavScrubbed{0}, zcScrubbed{0};
  std::atomic<int> detections{0};
  std::atomic<int> classified{0}, unknown{0}, noise{0};

  // Every output file of the input has its final name (its worker is through with it):
  // a later input's files may take the names it left free.
  std::atomic<bool> namesSettled{false};

  std::vector<GpsPoint> gpsPoints;
  // The files kept for detection points, below the output folder and without their
  // extension (GpsPoint::written).
  std::vector<wxString> gpsFileNames;

  // Only in cluster modes (else null): the recording's "nv_clusters" and "cluster.csv"
  // fields, copied at the start of the input.
  std::unique_ptr<GuanoMetadata> clusterDbSource;
  std::unique_ptr<GuanoMetadata> clusterTableSource;

private:
  std::atomic<bool> spanKnown_{false};
  std::atomic<bool> spanTimed_{false};
  std::atomic<double> spanStartMs_{0};
  std::atomic<int64_t> lengthMs_{-1};
  std::atomic<int> rate_{0}, frameLength_{0};
  std::atomic<int64_t> openedFrames_{0};

  void CheckFileType();
  void ReadNameTimestamp();
  void ComputeRelativeFolder();
};
