// The abstract reader of one recording.
//
// A recording is seen only as frames of 256 interleaved 16-bit samples
// (GetFrameLength() samples per channel, channel 0 first) with a channel
// mask, a GPS position and a tag, plus its metadata (meta, info) and a few
// format-specific queries. Readers never print and never throw: after
// construction the owner asks IsOk(); false means the input is unreadable
// and GetError() says why. Every other operation is for readers that are ok.
//
// A reader is created on the heap by its one user thread and deleted through
// the virtual destructor.
#pragma once

#include "foundation/Digests.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>

class FileBase {
public:
  // Readers pass 0, 0 and answer the queries from their own fields.
  FileBase(int sampleRate, int sampleCount);
  virtual ~FileBase();

  FileBase(const FileBase &) = delete;
  FileBase &operator=(const FileBase &) = delete;

  // Samples per channel of the delivered audio.
  virtual int GetSampleCount() const;
  // Hz of the delivered audio (real time: a time-expanded file reports the
  // stored rate times the expansion factor).
  virtual int GetSampleRate() const;
  // 1 or 2; GetChannels() * GetFrameLength() == 256.
  virtual int GetChannels() const;
  virtual int GetFrameLength() const;

  // The next frame, or nullptr at the end (and on every later call) or
  // after a read error. The samples belong to the reader and stay valid
  // until the next call. channelMask: bit i set when channel i carries
  // sound in this frame. latitude/longitude: degrees * 100,000, both 0 when
  // there is no position. tag: 0..15, 0 when the format has none.
  virtual const int16_t *ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag);

  virtual bool IsOk() const;
  virtual wxString GetError() const;
  // What a reader that is ok took on trust and the user should know (a header its
  // writer never finished, read to the end of the file): one line without the path,
  // empty when there is nothing to say. The owner says it, naming the input.
  const wxString &GetWarning() const { return warning_; }
  // The remarks added after the warning was `said` characters long (what a reader met
  // while reading, when the owner said the rest at opening).
  wxString WarningSince(size_t said) const;
  // The file itself could not be read: the object store did not hand it over, or a
  // read of its bytes failed (the store's answer after its retries, an I/O error);
  // not a file that ends early or whose content the reader refuses. The recording
  // is then lost rather than analysed in part; GetError() names the cause.
  virtual bool HasReadFailure() const;
  // Full path of the input (its name, also when a local copy is read).
  virtual wxString GetPath() const;
  // Bytes of the input consumed so far; drives the batch progress.
  virtual int64_t GetBytePosition() const;

  virtual bool IsZeroCrossing() const;
  // True for recordings made on a trigger (noise analysis is off for them).
  virtual bool IsTriggered() const;
  virtual bool IsQbc() const;

  // Zero-crossing readers only.
  virtual int GetDivRatio() const;
  virtual const uint8_t *GetRawData() const;
  virtual int GetRawLength() const;
  // Crossing times in microseconds, GetPointCount() of them.
  virtual const double *GetTimes() const;
  virtual int GetPointCount() const;
  // Writes nothing here; zero-crossing readers write zeros without a date.
  virtual void GetDateTime(int *year, int *month, int *day, int *hour, int *minute, int *second,
                           int *millisecond) const;
  virtual int GetCallCount() const;

  // Frame index in frames of 256 interleaved samples.
  virtual void SeekToFrame(int frame);
  // Writable readers: rename the input (the reader keeps reading it under
  // the new name). Returns false when nothing was moved; the file then
  // stays readable under its old name.
  virtual bool MoveTo(const wxFileName &name);
  // Copies the input into folder under its own name; reading goes on.
  virtual bool CopyToDirectory(const wxString &folder);

  // MD5 of the recording's audio as the reader defines it (16 bytes); valid
  // once ReadFrame has returned nullptr, nullptr before or when unsupported.
  virtual const uint8_t *GetAudioDigest() const;
  virtual bool HasGuano() const;
  virtual void SetIdAndNote(const wxString &manualId, const wxString &note);
  virtual bool IsWritable() const;
  // A recording whose time expansion was not given (by the settings or its metadata)
  // and was taken as ten from its low rate, as bat recorders store expanded sound.
  virtual bool IsTimeExpansionAssumed() const;
  virtual void FilterRange(double startSeconds, double endSeconds, double low, double high);

protected:
  // Adds a remark to the warning ("; " between several).
  void Warn(const wxString &remark);
  // Adds 16-bit samples to an audio digest as little-endian bytes, so that
  // fingerprints are the same on every host.
  static void HashSamples(Md5Context *md5, const int16_t *samples, size_t count);

public:
  // The recorder's own metadata as the reader found it.
  RecordingInfo info;
  // The recording's GUANO keys, read and completed by the reader (every
  // reader adds "QB|*NCHANNELS").
  GuanoMetadata meta;
  int sampleRate;
  int sampleCount;

private:
  wxString warning_;
};
