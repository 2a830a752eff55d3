#pragma once
// How a Worker sees its chain of outputs. Each output (in the program: the detector,
// auto-ID, WAV, zero-crossing and GPS outputs, the noise analyser, the cluster feeder)
// is wrapped in a WorkerStage that maps the worker's calls onto the output's own
// operations and says what the worker needs to know of it: which inputs it takes (and
// which it cannot handle), its turn in each of the worker's passes over the chain, and
// whether it writes a file or a decision per segment. The worker's segment logic is written once for all of them,
// names none of them, and can be driven with fakes in tests.

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/RecordingKinds.h"

class FileBase;
class GuanoMetadata;
class InputFile;
struct ReaderBuffers;
class Worker;
struct BatchSettings;

// A stage's turn in each pass of the worker over its chain: lower turns go first, equal
// turns in chain order. The orders differ from pass to pass because the stages read each
// other (the detector's pulses, the auto-ID decision, the kept WAV file's name) and write
// into the same log and tables, whose line order is part of the outputs.
struct StageTurns {
  static constexpr int kNone = -1;
  // Frame turns from here on come after the worker has settled the segments that end in
  // the frame: a file writer that closes its file at a mask drop finds the segment's
  // length in the metadata handed to it.
  static constexpr int kAfterSegmentEnds = 100;

  int begin;     // BeginFile of each input
  int frame;     // every frame
  int end;       // the worker's own segment ends: the length limit, the end of the input
  int finish;    // EndAll as the worker finishes, before any stage is torn down (kNone: none)
  int teardown;  // deletion
};

class WorkerStage {
public:
  virtual ~WorkerStage() {}

  virtual StageTurns Turns() const = 0;

  // The detector reports whether it could be built, and after BeginFile whether it can
  // analyse the recording; a stage that is not ok after BeginFile aborts the batch.
  virtual bool IsOk() const { return true; }
  // Asked once the reader is open and ok, before the input is logged or begun on any
  // stage: false, with the reason, when the stage would take the input but cannot
  // handle what the reader gives. The input is then named as failed and not begun.
  virtual bool CanTake(const FileBase &reader, wxString *reason) const { return true; }
  // A new recording; the reader is open and ok. Whether the stage takes this input's
  // recording metadata, frames and segment ends.
  virtual bool BeginFile(InputFile *input, FileBase *reader) = 0;
  // The recording's metadata is filled (its start time known) and its rows are written,
  // before the first frame: the stage adds what its later rows carry.
  virtual void RecordingReady(InputFile *input, GuanoMetadata &metadata) {}
  // One frame with its mask, tag and position (degrees x 100,000; 0 = none).
  virtual void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) {}
  // Ends a channel's segment on the worker's order: at the length limit and at the end
  // of the recording.
  virtual void EndChannel(int channel) {}
  // The worker is finishing: everything still open is ended.
  virtual void EndAll() {}
  // The input's file could not be read to its end (InputFile::lost is set): nothing of
  // it may stay. Segments under way are dropped without being ended, and what the stage
  // already kept of the input (its files, its records) is withdrawn. The worker drops
  // the input's rows itself.
  virtual void DropFile() {}

  // A stage that writes one file per segment gets the segment's metadata as the segment
  // ends, in the worker's hand-over record of that stage (Worker::GetHandedMetadata); the
  // worker writes the file's rows from that record once the segment is settled.
  virtual bool WritesSegmentFiles() const { return false; }
  // Such a stage writes a zero-crossing input as one file: only the end of the input
  // ends it, whatever the length limit cuts.
  virtual bool KeepsZeroCrossingInputWhole() const { return false; }
  // The longest segment, in seconds, a file of this stage can hold for the recording the
  // reader gives (0: any). The worker cuts every segment at the shortest of those of the
  // stages that take the input, as at "/output/max", so that no file is longer than its
  // reader takes.
  virtual int LongestSegmentSeconds(const FileBase &reader) const { return 0; }
  // A stage that decides every segment (auto-ID): the worker writes the decision's rows
  // after the files' rows, once per zero-crossing input.
  virtual bool DecidesSegments() const { return false; }
};

using WorkerChain = std::vector<std::unique_ptr<WorkerStage>>;

// What a worker is built from: its chain of outputs and its readers. The program hands
// in its own; tests hand in scripted readers and recording outputs.
class WorkerParts {
public:
  virtual ~WorkerParts() {}
  // Builds the worker's chain in chain order, each stage only after the previous one was
  // built and is ok. False when one could not be built: the worker is then not ok.
  virtual bool BuildChain(Worker *worker, const BatchSettings &settings, WorkerChain *chain) = 0;
  // Opens the reader for the input, of the kind its extension names (never null; a
  // reader that failed reports !IsOk). worker: the one that reads it (its settings and
  // its batch's context); buffers: that worker's, lent to the reader until it is
  // deleted (one reader of a worker is alive at a time).
  virtual std::unique_ptr<FileBase> OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                               ReaderBuffers *buffers) = 0;
};
