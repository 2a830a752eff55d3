#pragma once
// One batch processing thread. It builds its chain of outputs, then takes inputs from
// the Batch one after another, opens each with the reader for its extension, fills the
// recording's metadata, drives every output frame by frame, cuts each channel into
// detection segments (at a mask drop or at "/output/max" seconds) and writes the rows of
// every segment and recording through the Batch.
//
// The per-channel state below is what the outputs read, from the worker's own thread:
// the recorder record and metadata of the open segment, the metadata handed to the WAV
// and zero-crossing outputs when it ends, and the segment's output base names.
//
// A joinable thread: when its body ends it finishes its outputs and releases its slot
// in the Batch, which is how the batch learns that it has ended; the Batch then joins
// and deletes it, so that no worker thread outlives the batch when the process exits.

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
class OutputAnalysis;
class OutputID;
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
  FileBase *GetReader() const { return reader_; }

  // The detector of this worker, for the outputs built after it (null when absent).
  OutputAnalysis *GetAnalysis() const { return analysis_; }
  void SetAnalysis(OutputAnalysis *analysis) { analysis_ = analysis; }
  // The auto-ID output, for the WAV, zero-crossing and GPS outputs (null when absent).
  OutputID *GetAutoId() const { return autoId_; }
  void SetAutoId(OutputID *autoId) { autoId_ = autoId; }
  // A stage of the chain, or null when it was not built.
  WorkerStage *GetStage(int slot) const { return stages_[slot].get(); }

  // A path as the path table and the rows store it: "/@/..." (or "\@\...") names the
  // signed-in account's folder explicitly, with forward slashes; any other path as it is.
  static wxString StoredPath(const wxString &path);

  // Base names of the open segment's output files (copies).
  wxString GetChannelOutputName(int channel) const { return channelName_[Ch(channel)]; }
  wxString GetChannelOutputAltName(int channel) const { return channelAltName_[Ch(channel)]; }
  wxString GetOutputName(int channel) const { return fileName_[Ch(channel)]; }
  wxString GetOutputAltName(int channel) const { return fileAltName_[Ch(channel)]; }

  // The recorder record and metadata of a channel's segment (outputs add their results).
  RecordingInfo &GetRecorderRecord(int channel) { return recorder_[Ch(channel)]; }
  GuanoMetadata &GetSegmentMetadata(int channel) { return segment_[Ch(channel)]; }
  // Copies of the segment metadata handed to the WAV and zero-crossing outputs at the
  // segment end; each output adds its file's keys, and the worker writes their rows.
  GuanoMetadata &GetWavMetadata(int channel) { return wavMeta_[Ch(channel)]; }
  GuanoMetadata &GetZcMetadata(int channel) { return zcMeta_[Ch(channel)]; }

  // Scan modes: the cluster statistics of a channel's detection and its rows, timed at
  // offset seconds into the recording.
  void SetClusterStatistics(int channel, const wxString &json, double offset);

  // The thread body; public so that a test can run a worker on its own thread.
  ExitCode Entry() override;

private:
  // Deletes the reader, ends and deletes the outputs, then releases the slot; once.
  void Finish();
  static int Ch(int channel) { return channel == 1 ? 1 : 0; }
  bool FillGroup();
  void DeleteGroupCopies();
  // True when the input was read to its end or refused; false when the batch stopped
  // it part-way.
  bool ProcessInput(InputFile *input);
  void FillRecordingMetadata(GuanoMetadata &meta);
  void StartSegment(int channel, int tag, int latitude, int longitude, GuanoMetadata &recording);
  void SetSegmentLength(int channel);
  void EndSegmentExplicitly(int channel, bool endOfFile);
  void WriteSegmentRows(int channel);
  bool StageOn(int slot) const { return stages_[slot] && on_[slot]; }

  Batch *batch_;
  int index_;
  const BatchSettings *settings_;
  WorkerParts *parts_;
  bool ok_ = false;
  bool finished_ = false;
  InputFile *input_ = nullptr;
  FileBase *reader_ = nullptr;
  // Lent to each input's reader in turn; outlives every reader (Finish deletes the last).
  std::unique_ptr<ReaderBuffers> readerBuffers_;
  OutputAnalysis *analysis_ = nullptr;
  OutputID *autoId_ = nullptr;
  std::unique_ptr<WorkerStage> stages_[kStageCount];

  // The current group of inputs and the temp copies made for it.
  std::vector<InputFile *> group_;
  size_t groupNext_ = 0;

  // Per input.
  bool on_[kStageCount] = {};
  bool zeroCrossing_ = false;
  int channels_ = 1;
  int rate_ = 0;
  int frameLength_ = 256;
  int64_t frameCount_ = 0;
  int64_t segmentFrames_[kMaxChannels] = {};
  bool segmentStarted_[kMaxChannels] = {};
  bool idRowWritten_[kMaxChannels] = {};  // zero-crossing input: its one auto-ID row is out

  RecordingInfo recorder_[kMaxChannels];
  GuanoMetadata segment_[kMaxChannels];
  GuanoMetadata wavMeta_[kMaxChannels];
  GuanoMetadata zcMeta_[kMaxChannels];
  wxString channelName_[kMaxChannels], channelAltName_[kMaxChannels];
  wxString fileName_[kMaxChannels], fileAltName_[kMaxChannels];
};
