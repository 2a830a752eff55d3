#pragma once
// Scripted readers and recording outputs for driving a real Batch and its Workers
// without recordings: each fake output logs every call the worker makes, and the WAV
// and zero-crossing fakes record the metadata the worker hands them at each segment end.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <wx/arrstr.h>

#include "app/ProgramWorkerParts.h"
#include "autoid/ClassifierBase.h"
#include "batch/BatchSeams.h"
#include "batch/BatchSettings.h"
#include "batch/WorkerStage.h"
#include "fixtures/ProcessState.h"
#include "storage/FileBase.h"

class Batch;

namespace batchtest {

struct ScriptFrame {
  unsigned mask = 1;
  int tag = 0;
  int latitude = 0;
  int longitude = 0;
};

struct ReaderScript {
  bool ok = true;
  int rate = 256000;
  int channels = 1;
  bool zeroCrossing = false;
  bool triggered = false;
  std::vector<ScriptFrame> frames;
  std::vector<double> times;  // zero-crossing times, us
  int callCount = 0;          // a zero-crossing file's count of calls
  int divRatio = 8;
  std::map<std::string, std::string> meta;
  // The frame whose read fails (the file layer's failure, not the end): -1 never, 0
  // already at opening. The failure's cause is the reader's error.
  int failAt = -1;
  std::string failure = "the object store refused the request: status 503, SlowDown (5 attempts)";
};

// count frames with the same mask and tag.
void AddFrames(ReaderScript *script, int count, unsigned mask, int tag = 0);

class FakeReader : public FileBase {
public:
  explicit FakeReader(const ReaderScript &script);
  int GetSampleCount() const override;
  int GetSampleRate() const override { return script_.rate; }
  int GetChannels() const override { return script_.channels; }
  int GetFrameLength() const override { return 256 / script_.channels; }
  const int16_t *ReadFrame(int *mask, int *latitude, int *longitude, int *tag) override;
  bool IsOk() const override { return script_.ok && !failed_; }
  bool HasReadFailure() const override { return failed_; }
  wxString GetError() const override { return failed_ ? wxString::FromUTF8(script_.failure) : wxString(); }
  int64_t GetBytePosition() const override { return static_cast<int64_t>(next_) * 512; }
  bool IsZeroCrossing() const override { return script_.zeroCrossing; }
  bool IsTriggered() const override { return script_.triggered; }
  const double *GetTimes() const override { return script_.times.empty() ? nullptr : script_.times.data(); }
  int GetPointCount() const override { return static_cast<int>(script_.times.size()); }
  int GetCallCount() const override { return script_.callCount; }
  int GetDivRatio() const override { return script_.divRatio; }
  const uint8_t *GetAudioDigest() const override;

private:
  ReaderScript script_;
  size_t next_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  int16_t samples_[256] = {};
  uint8_t digest_[16] = {};
};

// What an output saw at one segment end.
struct SegmentRecord {
  int channel = 0;
  bool explicitEnd = false;  // ended by the worker, not by a mask drop
  std::string offset;        // "QB|*OFFSET"
  std::string alsoOffset;    // "QB|Noctivagrant|Offset"
  std::string length;        // "Length"
  std::string timestamp;     // "Timestamp"
  std::string name;          // the worker's channel output name
};

// Everything the fakes of one batch record, shared by its workers.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> calls;  // "detector:begin", "wav:frame", "noise:end0", ...
  std::vector<SegmentRecord> wavSegments, zcSegments;
  std::vector<std::string> notes;                                  // "Note" at RecordingReady
  std::vector<std::string> timestamps;                             // "Timestamp" at RecordingReady
  std::vector<std::pair<int, std::string>> opened;                 // worker index, input name
  std::vector<std::string> localCopies;                            // the input's copy ahead, per open
  std::vector<std::pair<std::string, RecordingKind>> readerKinds;  // input name, kind asked for, per open
  void Add(const std::string &call);
};

// Fakes in place of every stage of the program's chain, each with the program's turns,
// hand-over and decision traits and its rule of which inputs it takes.
class FakeParts : public WorkerParts {
public:
  explicit FakeParts(Recorder *recorder) : recorder_(recorder) {}
  bool BuildChain(Worker *worker, const BatchSettings &settings, WorkerChain *chain) override;
  std::unique_ptr<FileBase> OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                       ReaderBuffers *buffers) override;

  // Scripts by input file name (name and extension); others get `fallback`.
  std::map<std::string, ReaderScript> scripts;
  ReaderScript fallback;
  // Slots that report a failed build, and a detector that fails to begin a file.
  std::vector<bool> failSlot = std::vector<bool>(ProgramStageCount());
  bool detectorFailsOnBegin = false;
  // What the detector throws at its first frame, as a stage that runs out of memory or
  // fails in another way would.
  enum Throw { kNoThrow, kThrowBadAlloc, kThrowRuntimeError, kThrowInt };
  Throw detectorThrowsOnFrame = kNoThrow;

private:
  Recorder *recorder_;
};

// A configured classifier with no classes, so the auto-ID stage is on.
class FakeClassifier : public ClassifierBase {
public:
  bool IsOk() override { return true; }
  bool IsConfigured() override { return true; }
  int GetVersion() override { return 1; }
};

// A temp folder with "in", "out" and "tmp" below it; g_tempDir points at "tmp" and
// "--dbout" is empty while it lives, and every process-wide value a test sets meanwhile
// (the classifier, "--dbout", the mode) is restored afterwards.
class BatchFolder {
public:
  BatchFolder();
  ~BatchFolder();

private:
  fixtures::ProcessStateScope state_;  // first: made before, restored after the rest

public:
  std::string root, in, out, tmp;
};

// Settings for a batch over folder: bat mode, the detector on, nothing else.
BatchSettings BasicSettings(const BatchFolder &folder);

// The program's cluster pipeline (never set up) and finishing steps around parts (null:
// the program's own chain and readers), for a batch of a test; they outlive every batch.
BatchSeams TestSeams(WorkerParts *parts);

// Runs a Batch with the process's context to its end (Finish true) and returns it.
std::unique_ptr<Batch> RunToEnd(const wxArrayString &inputs, const BatchSettings &settings, int threads,
                                WorkerParts *parts);

// The decompressed bytes of a batch database file, by the system's gzip.
std::string Decompressed(const std::string &path);
// Its lines, each with its line end; the checksum line (no line end) last.
std::vector<std::string> Lines(const std::string &text);
// "!!" + Base64 of SHA-256 over the seed and the text, computed by Python's hashlib.
std::string ChecksumLineByPython(const std::string &textBeforeChecksum);

// "python3 -c script args..."'s standard output; a run that does not exit 0 fails the test.
std::string Python(const char *script, const std::vector<std::string> &args);

}  // namespace batchtest
