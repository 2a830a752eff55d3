#pragma once
// The WAV output of one worker: every detection segment becomes a 16-bit PCM WAV file
// or a Q4V file, one per channel (split) or one interleaved file for all channels, with
// the recorder chunk "qbmd" and the GUANO chunk "guan" after the samples. A segment is
// streamed into a temp file and appears under its final name only when it is committed;
// one judged noise is discarded or moved into a "NOISE" folder beside its final place.
// Every file written or dropped gets its log line, and a kept file's path identifiers
// go into the metadata from which the worker writes its rows.
//
// Output names are claimed in the batch's path table when a file is opened, so an
// output never replaces another output of the same batch: a second segment that maps
// to a name already taken is logged "DUPLICATE? : " and kept under a "_dupA" name.

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "analysis/OutputBase.h"
#include "foundation/Digests.h"
#include "foundation/RecordingInfo.h"
#include "output/OutputFiler.h"

class FileBase;
class GuanoMetadata;
class InputFile;
class OutputAnalysis;
class OutputID;
class VirtualTempFile;
class Worker;
struct BatchSettings;

class OutputWav : public OutputBase {
public:
  static constexpr int kMaxChannels = 2;
  // Samples are gathered into writes of this size: the local temp file is unbuffered.
  static constexpr size_t kWriteBuffer = 65536;

  // analysis: the worker's detector (its valid-pulse counts decide noise; may be null,
  // then every count reads 0). id: the worker's auto-ID output, may be null. stage: the
  // chain position whose segment hand-over records (Worker::GetHandedMetadata) this
  // output's files add their keys to.
  OutputWav(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, OutputID *id, size_t stage);
  ~OutputWav() override;
  OutputWav(const OutputWav &) = delete;
  OutputWav &operator=(const OutputWav &) = delete;

  // Whether the output can write the segments of a recording the reader opened; the
  // reason when it cannot: a time expansion that takes the rate below 1 Hz would write
  // files that claim 0 Hz. A zero-crossing recording is written at its own rate.
  static bool CanWrite(const BatchSettings &settings, const FileBase &reader, wxString *reason);

  // Ends every open segment of the previous input, then takes the reader's format.
  void BeginFile(InputFile *input, FileBase *reader) override;
  using OutputBase::ProcessBlock;
  // One frame of interleaved samples; a rising mask bit opens the channel's file, a
  // falling one ends it. Latitude and longitude are not used.
  void ProcessBlock(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude);
  // Ends the channel's segment: writes the metadata chunks, patches the header, then
  // discards, moves or commits the file. Does nothing for a channel that is not open.
  void CloseFile(int channel);

  // The input could not be read: its open files are discarded and the files kept for
  // it removed.
  void DropInput();

private:
  // One file being written: slot = channel in split mode, slot 0 when interleaved.
  struct Slot {
    FiledOutput out;        // the file, its names and its claim
    bool ok = true;         // every write so far succeeded
    bool overflow = false;  // the samples would not fit a RIFF file
    Md5Context md5;
    uint32_t q4vTotal = 0;
    int fileChannels = 1;
    int64_t position = 0;  // bytes written or buffered so far
    int64_t dataEnd = 0;   // end of the samples
    std::vector<uint8_t> buffer;
    // Interleaved files: the channel that opened it, its segment's start keys and
    // recorder record, and whether any channel that ended in it held calls.
    int opener = 0;
    wxString openerTimestamp, openerOffset, openerAlsoOffset, openerPosition;
    RecordingInfo openerRecord;
    bool callsSeen = false;
    int64_t frames = 0;
  };

  void OpenFile(int channel, int tag);
  void WriteHeader(Slot &slot, int rate);
  void WriteSamples(Slot &slot, const int16_t *samples, int perChannel, int channels);
  void Append(Slot &slot, const void *bytes, size_t n);
  void Flush(Slot &slot);
  void WriteAt(Slot &slot, int64_t offset, uint32_t value);
  bool ChannelIsNoise(int channel) const;
  void Finish(Slot &slot, int channel);

  Worker *worker_;
  const BatchSettings *settings_;
  OutputAnalysis *analysis_;
  [[maybe_unused]] OutputID *id_;
  size_t stage_;
  OutputFiler filer_;

  InputFile *input_ = nullptr;
  int channels_ = 1;
  int rate_ = 0;
  int frameLength_ = 256;
  bool zeroCrossing_ = false;
  bool qbc_ = false;
  int codeBits_ = 0;
  bool codeBitsValid_ = true;
  int timeExpansion_ = 1;
  bool split_ = true;

  unsigned active_ = 0;
  int tag_ = 0;
  int64_t frameCount_ = 0;
  Slot slots_[kMaxChannels];

  std::vector<uint32_t> q4vWords_;
  std::vector<int16_t> scratch_;
};
