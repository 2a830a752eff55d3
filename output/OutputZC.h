#pragma once
// The zero-crossing output of one worker: every detection segment of a channel becomes
// a version 132 zero-crossing file built from the crossing times the detector publishes
// (its ring, read with this output's own index), or, for zero-crossing input, the input
// file passed through with new header texts and a new GUANO block. A file is assembled
// in memory and written in one piece when its segment ends; then it is committed,
// moved into "NOISE" or discarded like a WAV output's file (OutputFiler), with the
// same log lines, and a kept file's path keys go into the worker's "...ZC" metadata.
//
// Times are rounded to whole microseconds with the remainder carried, so a file's
// cumulative times stay within half a microsecond of the events however long it is.

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "analysis/OutputBase.h"
#include "foundation/Digests.h"
#include "output/OutputFiler.h"
#include "storage/FileZC.h"
#include "storage/ZcLayout.h"

class FileBase;
class InputFile;
class OutputAnalysis;
class OutputID;
class Worker;
struct BatchSettings;

class OutputZC : public OutputBase {
public:
  static constexpr int kMaxChannels = 2;
  // The longest detection one file holds: the span the zero-crossing reader takes, so
  // that every file written is one the program reads back (a longer detection goes on
  // in a new file, as at "/output/max").
  static constexpr int kLongestFileSeconds = FileZC::kMaxSpanSeconds;

  // analysis: the worker's detector (its event rings and valid-pulse counts; may be
  // null, then no events arrive and every count reads 0). id: the worker's auto-ID
  // output, may be null. stage: the chain position whose segment hand-over records
  // (Worker::GetHandedMetadata) this output's files add their keys to.
  OutputZC(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, OutputID *id, size_t stage);
  ~OutputZC() override;
  OutputZC(const OutputZC &) = delete;
  OutputZC &operator=(const OutputZC &) = delete;

  // Ends every open segment of the previous input, then takes the reader's values (and
  // a zero-crossing input's whole file).
  void BeginFile(InputFile *input, FileBase *reader) override;
  using OutputBase::ProcessBlock;
  // One frame: a rising mask bit opens the channel's file at the frame's position
  // (degrees x 100,000), a falling one ends it; the channels' new events are encoded.
  void ProcessBlock(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude);
  // Ends the channel's segment and settles its file. Nothing for a channel not open.
  void CloseFile(int channel);

  // The input could not be read: its open files are discarded and the files kept for
  // it removed.
  void DropInput();

  // Whether the file kept at keptPath for a segment starting at segmentStart (its
  // metadata's "Timestamp") has its 8.3 name, which sits in the input's folder without
  // the date folder (a long name stands where an 8.3 one was taken).
  static bool KeptShortName(const BatchSettings &settings, const wxString &segmentStart, const wxString &keptPath);

private:
  struct Channel {
    std::vector<uint8_t> buffer;  // header, then interval codes (audio input)
    ZcIntervalWriter codes;
    FiledOutput out;
  };

  void OpenFile(int channel, int tag, int latitude, int longitude);
  void DrainZeroCrossings(int channel);
  // The file's header and codes as written: for audio input the channel's buffer, for
  // zero-crossing input the input file's header and codes.
  void ComposeFile(int channel, std::vector<uint8_t> *file, uint8_t digest[16]);
  wxString SpeciesField(int channel) const;
  bool IsNoise(int channel, int64_t points) const;

  Worker *worker_;
  const BatchSettings *settings_;
  OutputAnalysis *analysis_;
  OutputID *id_;
  size_t stage_;
  OutputFiler filer_;

  InputFile *input_ = nullptr;
  int inputChannels_ = 1;
  bool zeroCrossing_ = false;
  bool qbc_ = false;
  int divRatio_ = 8;

  // Zero-crossing input: its file, header size, data offset, digest and counts.
  std::vector<uint8_t> passThrough_;
  size_t passHeader_ = 0;
  size_t passData_ = 0;
  uint8_t passDigest_[16] = {};
  int passPoints_ = 0;
  int passCalls_ = 0;

  unsigned active_ = 0;
  int tag_ = 0;
  Channel channels_[kMaxChannels];
};
