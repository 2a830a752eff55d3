// Reader of RIFF/WAVE (8- and 16-bit PCM under the plain or the extensible format
// header, and Q4V blocks under format tag 0x5142; also in the 64-bit RF64 form) and
// FORM/AIFF recordings, mono or stereo.
//
// The constructor walks the whole chunk structure (tolerating what
// recorders leave behind: a RIFF size past the end, a "data" chunk cut short,
// metadata before or after the audio, foreign RIFF chunks in front), reads
// the "guan" and "qbmd" metadata chunks and decides the time-expansion
// factor. Frames then come from a 65,536-sample buffer, filled by the one PCM
// conversion of both containers or by the Q4V block stream; the MD5 of every
// sample read in order (the final partial frame included) is the digest. A
// writable reader rewrites the metadata chunks through WavMetadataRewriter.
#pragma once

#include "foundation/Digests.h"
#include "foundation/GeoPosition.h"
#include "storage/DcRemover.h"
#include "storage/FileBase.h"
#include "storage/Q4vBlockStream.h"
#include "storage/ReaderBuffers.h"
#include "storage/WavMetadataRewriter.h"

#include <wx/filename.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>
#include <memory>
#include <vector>

struct ReaderSettings;
class VirtualFile;

class FileWav : public FileBase {
public:
  // teOverride: the "/input/wav/te" setting (0 = decide from the file).
  // localCopy, when not empty, is the file actually read (a local copy of
  // a cloud input); name stays the input's name for GetPath and metadata.
  FileWav(const wxFileName &name, const ReaderSettings &settings, int teOverride, bool writable = false,
          const wxString &localCopy = wxEmptyString);
  // Reads an already opened file (such as bytes held in memory), read-only.
  FileWav(const wxFileName &name, std::unique_ptr<VirtualFile> opened, const ReaderSettings &settings, int teOverride);
  ~FileWav() override;

  int GetSampleCount() const override;
  int GetSampleRate() const override;
  int GetChannels() const override { return channels_; }
  int GetFrameLength() const override { return 256 / (channels_ > 0 ? channels_ : 1); }
  const int16_t *ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag) override;
  bool IsOk() const override { return ok_; }
  wxString GetError() const override { return error_; }
  bool HasReadFailure() const override { return readFailed_; }
  wxString GetPath() const override { return name_.GetFullPath(); }
  int64_t GetBytePosition() const override { return bytePosition_; }
  void SeekToFrame(int frame) override;
  bool MoveTo(const wxFileName &name) override;
  bool CopyToDirectory(const wxString &folder) override;
  const uint8_t *GetAudioDigest() const override { return digestDone_ ? digest_ : nullptr; }
  bool HasGuano() const override { return hasGuano_; }
  void SetIdAndNote(const wxString &manualId, const wxString &note) override;
  bool IsWritable() const override { return writable_; }
  bool IsTimeExpansionAssumed() const override { return ok_ && timeExpansionAssumed_; }

  // The time-expansion factor decided at opening (1 or more when ok).
  int GetTimeExpansion() const { return timeExpansion_; }
  // The rate stored in the file, before time expansion.
  int GetStoredSampleRate() const { return storedRate_; }
  bool IsQ4v() const { return q4v_; }
  // Q4V block geometry (0 for PCM).
  int GetQ4vCodeBits() const { return q4vStream_.GetCodeBits(); }
  int GetQ4vBlockSamples() const { return q4vStream_.GetBlockSamples(); }

private:
  enum class Walk { kGoOn, kStop };

  // What both openings share: the settings taken, the time-expansion override, the
  // buffers borrowed; nothing is read yet.
  FileWav(const wxFileName &name, const ReaderSettings &settings, int teOverride, const wxString &openPath,
          std::unique_ptr<VirtualFile> file);
  void BorrowBuffers();
  void Open(bool writable);
  void ReadStructure();
  void Fail(const wxString &message);
  // The file layer failed to deliver (not the end of the file): said once, with the
  // layer's cause after what.
  void NoteReadFailure(const char *what);
  bool ReadExact(void *buffer, size_t n);
  bool SeekTo(int64_t position);
  int64_t BytesLeft() const;

  void WalkChunks(int64_t headerPosition, uint32_t containerSize);
  Walk HandleChunk(const char id[4], uint32_t size, int64_t start, int index);
  void ReadFmt(uint32_t size);
  // The format chunk's bytes after its first 16 (empty when they could not be read).
  std::vector<uint8_t> ReadFmtExtension(uint32_t size);
  // The time-expansion value and note some recorders hide in the extension.
  void ReadHiddenText(const std::vector<uint8_t> &ext);
  Walk ReadComm();
  Walk ReadData(uint32_t size32, int64_t dataStart);
  // Whether the 8 bytes at position read as a chunk header: a printable id and a size
  // that fits in the file.
  bool ChunkHeaderAt(int64_t position);
  // A PCM data chunk that is the file's last chunk and holds more than its 32-bit size
  // could ever say, with a size that cannot be true (the placeholder 0xFFFFFFFF, or
  // the real length wrapped round): read to the end of the file.
  void TakeAudioPast32Bits();
  Walk ReadSsnd(uint32_t size, int64_t dataStart);
  bool CompleteMetadata();

  void Fill();
  // Up to bytes sample bytes from the file; fewer at its end or on a read error.
  size_t ReadSampleBytes(uint8_t *out, size_t bytes);
  size_t FillPcm16(size_t want);
  size_t FillPcm8(size_t want);
  size_t FillQ4v(size_t want);

  bool Reopen();
  bool WriteMetadataChunks();

  WavReaderBuffers *lent_ = nullptr;  // where the buffers below go back to, if anywhere
  wxFileName name_;
  wxString openPath_;  // the file read: the input or its local copy
  wxString openMode_;
  std::unique_ptr<VirtualFile> file_;
  int64_t fileLength_ = 0;
  wxString error_;
  wxMutex lock_;
  double gpsFuzz_ = 0;
  bool audible_ = false;
  bool removeDc_ = false;

  // Format.
  int formatChunks_ = 0;
  int factChunks_ = 0;
  bool formatValid_ = false;
  int channels_ = 0;
  int storedRate_ = 0;
  int bytesPerSample_ = 0;
  bool aiff_ = false;
  bool rf64_ = false;          // "RF64" or "BW64": 64-bit sizes in "ds64"
  int64_t ds64DataSize_ = -1;  // the data size "ds64" gave
  bool q4v_ = false;
  bool writable_ = false;
  uint32_t aiffFrames_ = 0;
  uint32_t factTotal_ = 0;
  int64_t samplesPerChannel_ = 0;
  int timeExpansion_ = 0;

  Q4vBlockStream q4vStream_;  // its layout is set by the format chunk

  // The audio chunk taken: its declared size (-1 when a size of 0 was read as the
  // rest of the file), and the chunks the walk found after it.
  int64_t audioDeclared_ = -1;
  int chunksAfterAudio_ = 0;

  // Where the frames say the recording was made.
  GeoPosition position_;

  // Positions in the file.
  int64_t firstSamplePos_ = 0;
  int64_t bytePosition_ = 0;
  WavMetadataRewriter metadata_;  // where the walk found the metadata chunks

  // What a recorder hid in the format chunk's extension.
  int fmtTimeExpansion_ = 0;
  bool timeExpansionAssumed_ = false;
  wxString fmtNote_;

  // Sample buffer (interleaved, host order).
  std::vector<int16_t> buffer_;
  std::vector<uint8_t> raw_;  // 8-bit fills
  size_t fill_ = 0;
  size_t readIndex_ = 0;
  int64_t samplesRead_ = 0;    // from the file, interleaved
  int64_t totalBuffered_ = 0;  // interleaved samples buffered so far
  int64_t bufferStart_ = 0;    // interleaved index of buffer_[0]
  int16_t frame_[256] = {};    // remove-DC output

  Md5Context md5_;
  int64_t hashed_ = 0;
  uint8_t digest_[16] = {};
  bool digestDone_ = false;

  DcRemover dc_;

  bool hasGuano_ = false;
  bool lossSaid_ = false;
  bool end_ = false;
  bool firstSampleFound_ = false;
  bool ok_ = false;
  bool readFailed_ = false;
};
