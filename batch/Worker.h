#pragma once
// One batch processing thread. It builds its chain of outputs, then takes inputs from
// the Batch one after another, opens each with the reader for its extension, fills the
// recording's metadata, drives every output frame by frame, cuts each channel into
// detection segments (at a mask drop or at "/output/max" seconds) and writes the rows of
// every segment and recording through the Batch.
//
// The per-channel state below is what the outputs read, from the worker's own thread:
// the recorder record and metadata of the open segment, the metadata handed to each
// stage that writes a file per segment when it ends, and the segment's output base names.
//
// A joinable thread: when its body ends it finishes its outputs and releases its slot
// in the Batch, which is how the batch learns that it has ended; the Batch then joins
// and deletes it, so that no worker thread outlives the batch when the process exits.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "batch/WorkerStage.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"

class Batch;
class FileBase;
class InputFile;
struct ReaderBuffers;
struct BatchSettings;

class Worker : public wxThread {
public:
  static constexpr int kMaxChannels = 2;
  // Small cloud inputs are copied to local temp files ahead, in groups of at most this
  // many inputs below kGroupBytes in total.
  static constexpr int kGroupInputs = 16;
  static constexpr uint64_t kGroupBytes = 1048576;

  // Builds the chain of outputs; IsOk is false when one of them could not be built.
  Worker(Batch *batch, int index, const BatchSettings *settings, WorkerParts *parts);
  // Finishes the worker when its body never ran.
  ~Worker() override;

  bool IsOk() const { return ok_; }
  int GetIndex() const { return index_; }
  Batch *GetBatch() const { return batch_; }
  const BatchSettings *GetSettings() const { return settings_; }
  InputFile *GetInput() const { return input_; }

  // A path as the path table and the rows store it: "/@/..." (or "\@\...") names the
  // signed-in account's folder explicitly, with forward slashes; any other path as it is.
  wxString StoredPath(const wxString &path) const;

  // Base names of the open segment's output files (copies).
  wxString GetChannelOutputName(int channel) const { return channelName_[Ch(channel)]; }
  wxString GetChannelOutputAltName(int channel) const { return channelAltName_[Ch(channel)]; }
  wxString GetOutputName(int channel) const { return fileName_[Ch(channel)]; }
  wxString GetOutputAltName(int channel) const { return fileAltName_[Ch(channel)]; }

  // The recorder record and metadata of a channel's segment (outputs add their results).
  RecordingInfo &GetRecorderRecord(int channel) { return recorder_[Ch(channel)]; }
  GuanoMetadata &GetSegmentMetadata(int channel) { return segment_[Ch(channel)]; }
  // The copy of a channel's segment metadata handed to the chain's stage at the given
  // position (one that writes a file per segment) as the segment ends: its output adds
  // its file's keys, and the worker writes the file's rows from it. Empty from the start
  // of each segment until it ends. There for every stage the chain built, from the end
  // of the build for the worker's life.
  GuanoMetadata &GetHandedMetadata(size_t stage, int channel);

  // The thread body; public so that a test can run a worker on its own thread.
  ExitCode Entry() override;

private:
  // Hands a failure's line to the batch; a line that finds no memory is left unsaid.
  template <typename Text>
  void SayFailure(const Text &text, bool outOfMemory);
  // Deletes the reader, ends and deletes the outputs, then releases the slot; once.
  void Finish();
  static int Ch(int channel) { return channel == 1 ? 1 : 0; }
  bool FillGroup();
  void DeleteGroupCopies();
  // True when the input was read to its end or refused; false when the batch stopped
  // it part-way.
  bool ProcessInput(InputFile *input);
  // The steps of an input once its reader is open and ok. Whether every stage can
  // handle what the reader gives (the first refusal's reason when not).
  bool StagesCanTake(wxString *reason) const;
  // Begins the input on the stages in their order and settles which take it; false when
  // one is not ok after it (the batch is then aborted).
  bool BeginStages(InputFile *input);
  // The recording's frame geometry and filled metadata, handed to the stages that take it.
  void StartRecording(InputFile *input, GuanoMetadata &meta);
  // Drives the stages frame by frame, cutting each channel into segments. True when the
  // reader reached the end; false when it failed or the batch stopped it.
  bool ReadFrames(InputFile *input, GuanoMetadata &meta);
  // Ends the segments still open at the end of the recording, with their rows.
  void EndRecording(GuanoMetadata &meta);
  void FillRecordingMetadata(GuanoMetadata &meta);
  // The recording's start: the metadata's time given (after the project form) when it
  // reads, else the name's, else a zero-crossing header's. False when it has none.
  static bool RecordingStart(const InputFile &input, FileBase &reader, const wxString &given, Timestamp *parsed);
  // Its length in ms as far as its names can reach, -1 when it cannot be told.
  static int64_t RecordingLengthMs(const InputFile &input, FileBase &reader);
  // In the modes of fixed slices, publishes the name span of every recording of this
  // worker's slice from its header before the first is read.
  void PeekSlice();
  void StartSegment(int channel, int tag, int latitude, int longitude, GuanoMetadata &recording);
  void SetSegmentLength(int channel);
  // The segment's metadata to every stage that takes the input and writes a file per
  // segment, as the segment ends in a frame.
  void HandOver(int channel);
  void EndSegmentExplicitly(int channel, bool endOfFile);
  // The input could not be read: lost, with its cause, and nothing of it kept.
  void LoseInput(InputFile *input, const wxString &path, const wxString &cause);
  void WriteSegmentRows(int channel);
  // Positions of the stages in the order of one pass, from their turns (a stage with
  // kNone takes no part).
  std::vector<size_t> InTurns(int StageTurns::*turn) const;

  Batch *batch_;
  int index_;
  const BatchSettings *settings_;
  WorkerParts *parts_;
  bool ok_ = false;
  bool finished_ = false;
  InputFile *input_ = nullptr;
  // Lent to each input's reader in turn; outlives every reader (Finish deletes the last,
  // and the reader is declared after it, so it would go first in any case).
  std::unique_ptr<ReaderBuffers> readerBuffers_;
  std::unique_ptr<FileBase> reader_;
  WorkerChain chain_;
  // Per stage of the chain, in chain order.
  struct StageState {
    std::array<GuanoMetadata, kMaxChannels> handed;  // the segment hand-over records
    bool taking = false;                             // takes the current input
    // A zero-crossing input has one decision per channel, so one row however it was cut.
    std::array<bool, kMaxChannels> decisionRowOut{};
  };
  std::vector<StageState> state_;

  // The current group of inputs and the temp copies made for it.
  std::vector<InputFile *> group_;
  size_t groupNext_ = 0;

  // The orders of the passes over every stage, and per input over those that take it.
  std::vector<size_t> beginOrder_, frameOrder_, endOrder_;
  std::vector<size_t> framesBefore_, framesAfter_, ends_;
  bool writesFiles_ = false;  // a stage that takes the input writes a file per segment
  bool zeroCrossing_ = false;
  int channels_ = 1;
  int rate_ = 0;
  int frameLength_ = 256;
  int64_t frameCount_ = 0;
  int64_t maxFrames_ = 0;  // the segment length limit in frames (0: none)
  int64_t segmentFrames_[kMaxChannels] = {};
  bool segmentStarted_[kMaxChannels] = {};

  RecordingInfo recorder_[kMaxChannels];
  GuanoMetadata segment_[kMaxChannels];
  wxString channelName_[kMaxChannels], channelAltName_[kMaxChannels];
  wxString fileName_[kMaxChannels], fileAltName_[kMaxChannels];
};
