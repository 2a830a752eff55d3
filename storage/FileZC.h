// Reader of zero-crossing files (versions 129 to 132): a recording kept as
// the intervals between successive crossings of the frequency-divided signal.
//
// The whole file is held in memory and decoded at once into cumulative
// crossing times (GetTimes), which the zero-crossing paths of the outputs use
// directly; a smoothness heuristic counts the calls. With WAV output on, the
// crossings are turned back into 16-bit audio by a ZcSoundSynthesiser, so that
// the file flows through the frame pipeline like a recording. Its buffers are
// the thread's ZcReaderBuffers, transform pair included.
//
// Error texts carry no path. A file with no interval is an empty, readable
// input; one whose times reach past kMaxSpanSeconds is refused.
#pragma once

#include "foundation/Digests.h"
#include "storage/FileBase.h"
#include "storage/ReaderBuffers.h"
#include "storage/ZcSoundSynthesiser.h"

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

struct ReaderSettings;
class VirtualFile;

class FileZC : public FileBase {
public:
  // writable: keep the file open for SetIdAndNote, FilterRange and MoveTo.
  // stripFilterBytes: drop the status codes from the data in memory.
  // localCopy, when not empty, is the file actually read.
  FileZC(const wxFileName &name, const ReaderSettings &settings, bool writable, bool stripFilterBytes,
         const wxString &localCopy = wxEmptyString);
  // Reads an already opened file (such as bytes held in memory), read-only.
  FileZC(const wxFileName &name, std::unique_ptr<VirtualFile> opened, const ReaderSettings &settings,
         bool stripFilterBytes = false);
  ~FileZC() override;

  int GetSampleCount() const override;
  int GetSampleRate() const override { return synth_.GetRate(); }
  int GetChannels() const override { return 1; }
  int GetFrameLength() const override { return kFrame; }
  const int16_t *ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag) override;
  bool IsOk() const override { return ok_; }
  bool HasReadFailure() const override { return readFailed_; }
  wxString GetError() const override { return error_; }
  wxString GetPath() const override { return name_.GetFullPath(); }
  int64_t GetBytePosition() const override { return length_; }
  bool IsZeroCrossing() const override { return true; }
  int GetDivRatio() const override { return divRatio_; }
  const uint8_t *GetRawData() const override { return buffer_.empty() ? nullptr : buffer_.data(); }
  int GetRawLength() const override;
  const double *GetTimes() const override { return times_.empty() ? nullptr : times_.data(); }
  int GetPointCount() const override;
  void GetDateTime(int *year, int *month, int *day, int *hour, int *minute, int *second,
                   int *millisecond) const override;
  int GetCallCount() const override { return callCount_; }
  bool MoveTo(const wxFileName &name) override;
  bool CopyToDirectory(const wxString &folder) override;
  const uint8_t *GetAudioDigest() const override { return ok_ ? digest_ : nullptr; }
  bool HasGuano() const override { return hasGuano_; }
  void SetIdAndNote(const wxString &manualId, const wxString &note) override;
  bool IsWritable() const override { return writable_; }
  void FilterRange(double startSeconds, double endSeconds, double, double) override;

  int GetVersion() const { return version_; }
  int GetResolution() const { return resolution_; }
  int GetDataOffset() const { return static_cast<int>(dataOffset_); }
  // The synthesised sample count before it is cut to an int.
  int64_t GetSampleCount64() const { return synth_.GetSampleCount(); }

  static constexpr int kFrame = ZcSoundSynthesiser::kFrame;
  // Recorders close a zero-crossing file after some seconds (15 s is usual), so
  // five minutes is far above any real file. One damaged 29-bit code alone
  // stands for 537 s (155 days at resolution 1), and with WAV output on every
  // second of span becomes 768 KB of audio: a file reaching past the limit, in
  // either direction, is refused while it is decoded.
  static constexpr int kMaxSpanSeconds = 300;
  // Within that span, at division ratio 8, a 250 kHz call gives one interval every
  // 16 µs: 19 million intervals of a byte or two for five minutes of nothing but
  // calls. Real files hold a few hundred kilobytes; a larger file than this is refused
  // before it is read, as that input alone. Held in memory it costs itself and eight
  // bytes per interval.
  static constexpr int64_t kMaxFileBytes = int64_t(32) << 20;
  // Two crossings a microsecond apart at most make a zero-length interval now and then;
  // a run this long of them is no recording (a file of zeros): its crossings make no
  // progress, and the file is refused there.
  static constexpr int kMaxStillIntervals = 1000;

private:
  // What both openings share: the settings taken and the buffers borrowed; nothing is
  // read yet.
  FileZC(const wxFileName &name, const ReaderSettings &settings, bool stripFilterBytes, const wxString &openPath,
         std::unique_ptr<VirtualFile> file);
  void Decode();
  // One pass over the codes from the data offset: with store false it only counts them
  // (*count) and checks the span and the still runs, refusing the file as they say.
  bool DecodePass(bool store, size_t *count);
  bool DecodeNext(double *interval);
  void Fail(const wxString &message);
  void BorrowBuffers();
  bool SetUpSynthesis();
  bool ReadHeader();
  void ReadSpecies(const wxString &text);
  void ReadPosition();
  void DateFromName();
  void CheckDate();
  void CountCall();
  bool WriteBack();
  bool Reopen();

  ZcReaderBuffers *lent_ = nullptr;  // where the buffers below go back to, if anywhere
  wxFileName name_;
  wxString openPath_;
  std::unique_ptr<VirtualFile> file_;
  wxString error_;
  double gpsFuzz_ = 0;
  bool writable_ = false;
  bool strip_ = false;
  bool wavOn_ = false;
  bool audible_ = false;
  double minFrequency_ = 0;
  double minDuration_ = 0;  // ms

  // The file, mirrored in memory from byte 0.
  std::vector<uint8_t> buffer_;
  int64_t length_ = 0;  // bytes of the file in the buffer
  int64_t dataOffset_ = 0;
  int headerSize_ = 288;
  int version_ = 0;
  int resolution_ = 0;
  int divRatio_ = 0;
  int date_[7] = {};  // year, month, day, hour, minute, second, ms
  int latitude_ = 0;  // degrees * 100,000 after the fuzz step
  int longitude_ = 0;
  bool hasGuano_ = false;
  uint8_t digest_[16] = {};

  // Decoding.
  int64_t cursor_ = 0;
  int64_t write_ = 0;                 // where kept codes go when status codes are stripped
  int64_t previous_ = 0;              // the interval value differences apply to
  int64_t pending_ = 0;               // status counts not yet spent
  std::vector<double> times_;         // cumulative end time of each interval, µs
  std::vector<int64_t> codeOffsets_;  // file offset of each interval's code (writable readers)
  int callCount_ = 0;
  double recent_[5] = {};  // newest cumulative times, [0] the newest
  int recentCount_ = 0;
  bool inRun_ = false;
  double runStart_ = 0;
  int runLength_ = 0;

  bool firstFrameDone_ = false;  // the one silent frame without WAV output
  ZcSoundSynthesiser synth_;

  bool ok_ = false;
  bool readFailed_ = false;
};
