#pragma once
// How a Worker sees its outputs. Each output of the chain (detector, auto-ID, WAV,
// zero-crossing, GPS, noise analyser, cluster feeder) is wrapped in a WorkerStage that
// maps the worker's calls onto the output's own operations, so the worker's segment
// logic is written once for all of them and can be driven with fakes in tests.

#include <cstdint>
#include <memory>

#include <wx/string.h>

class FileBase;
class GuanoMetadata;
class InputFile;
struct ReaderBuffers;
class Worker;
struct BatchSettings;

// Chain slots in construction order; the worker builds them in this order, each only
// after the previous one was built (or is not part of this program yet).
enum WorkerStageSlot {
  kStageDetector = 0,
  kStageAutoId,
  kStageWav,
  kStageZc,
  kStageGps,
  kStageNoise,
  kStageCluster,
  kStageCount
};

// Display names of the slots, for messages.
const char *WorkerStageName(int slot);

class WorkerStage {
public:
  virtual ~WorkerStage() {}
  // The detector reports whether it could be built, and after BeginFile whether it can
  // analyse the recording; the other stages are always ok.
  virtual bool IsOk() const { return true; }
  // A new recording; the reader is open and ok.
  virtual void BeginFile(InputFile *input, FileBase *reader) {}
  // The recording's metadata is filled (its start time known), before the first frame.
  virtual void RecordingReady(InputFile *input, const GuanoMetadata &metadata) {}
  // One frame with its mask, tag and position (degrees x 100,000; 0 = none).
  virtual void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) {}
  // Ends a channel's segment on the worker's order: at the length limit and at the end
  // of the recording.
  virtual void EndChannel(int channel) {}
  // The worker is being destroyed: everything still open is ended.
  virtual void EndAll() {}
};

// Reader kinds chosen by extension.
enum InputKind { kInputUnknown = 0, kInputWav, kInputQbc, kInputZc };

// Extension (compared exactly) to reader kind.
int InputKindForExtension(const wxString &extension);

// What a worker is built from: its chain of outputs and its readers. The program uses
// DefaultWorkerParts(); tests hand in scripted readers and recording outputs.
class WorkerParts {
public:
  enum Build { kBuilt, kNotAvailable, kFailed };
  virtual ~WorkerParts() {}
  // Builds the output of one slot for the worker. kNotAvailable: this program has no such
  // output, the chain goes on without it; kFailed: the chain stops, the worker is not ok.
  virtual Build BuildStage(int slot, Worker *worker, const BatchSettings &settings,
                           std::unique_ptr<WorkerStage> *stage) = 0;
  // Whether BuildStage can ever build the slot.
  virtual bool IsAvailable(int slot) const = 0;
  // Opens the reader for the input (never null; a reader that failed reports !IsOk).
  // Null only for a kind without a reader in this program. buffers: the calling worker's,
  // lent to the reader until it is deleted (one reader of a worker is alive at a time).
  virtual FileBase *OpenReader(InputFile *input, int kind, const BatchSettings &settings,
                               ReaderBuffers *buffers) = 0;
};

// The program's own outputs and readers.
WorkerParts *DefaultWorkerParts();
