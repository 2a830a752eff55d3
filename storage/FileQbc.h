// Reader of QBC files, the recorders' own lossless compressed audio.
//
// A 24-byte header and a seek table, then a bit stream (most significant
// bit first, in 16-bit little-endian words) of blocks of frames. Each frame
// carries per channel a code width (0 = the channel is off in this frame:
// triggered or channel-selective recording, reported through the channel
// mask) and variable-length coded differences; blocks carry the GPS
// position and a tag. A cut stream ends the recording at the last complete
// frame, without an error: cards pulled mid-write are common. A damaged block
// header costs only its block: reading goes on at the next block header the
// stream holds, the frames of the blocks passed over are delivered as silence
// (every channel off) so that later times stay true, and the damage is said in
// one warning line. The header's sample count ends the recording too, and is
// itself capped by the frames the stream holds, so the length reported is that
// of the frames delivered.
//
// Error texts start with the input's full path and ": ".
#pragma once

#include "foundation/Digests.h"
#include "storage/DcRemover.h"
#include "storage/FileBase.h"
#include "storage/ReaderBuffers.h"

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

struct ReaderSettings;
class VirtualFile;

class FileQbc : public FileBase {
public:
  // localCopy, when not empty, is the file actually read.
  FileQbc(const wxFileName &name, const ReaderSettings &settings, const wxString &localCopy = wxEmptyString);
  // Reads an already opened file (such as bytes held in memory).
  FileQbc(const wxFileName &name, std::unique_ptr<VirtualFile> opened, const ReaderSettings &settings);
  ~FileQbc() override;

  int GetSampleCount() const override;
  int GetSampleRate() const override { return static_cast<int>(rate_); }
  int GetChannels() const override { return channels_ > 0 ? channels_ : 1; }
  int GetFrameLength() const override { return frameSize_ > 0 ? frameSize_ : 256; }
  const int16_t *ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag) override;
  bool IsOk() const override { return ok_; }
  bool HasReadFailure() const override { return readFailed_; }
  // Empty while nothing went wrong; otherwise the full path, ": " and the
  // messages.
  wxString GetError() const override { return error_.empty() ? wxString() : name_.GetFullPath() + ": " + error_; }
  wxString GetPath() const override { return name_.GetFullPath(); }
  int64_t GetBytePosition() const override { return consumed_; }
  bool IsTriggered() const override { return (flags_ & 0x10) != 0; }
  bool IsQbc() const override { return true; }
  void SeekToFrame(int frame) override;
  bool MoveTo(const wxFileName &) override { return false; }
  const uint8_t *GetAudioDigest() const override { return digestDone_ ? digest_ : nullptr; }

  // Decodes the next frame (and the block header when a block starts) into
  // out (256 interleaved samples). False when the stream ended or a block
  // header was wrong; the frame is then incomplete and the outputs are
  // not to be used.
  bool DecodeBlock(int16_t *out, int *mask, int *latitude, int *longitude, int *tag);
  // n (0..32) bits of the stream, most significant first; 0 (and the end
  // flag) once the stream is used up.
  uint32_t ReadBits(int n);

private:
  // What both openings share: the settings taken and the buffers borrowed; nothing is
  // read yet.
  FileQbc(const wxFileName &name, const ReaderSettings &settings, std::unique_ptr<VirtualFile> file);
  void BorrowBuffers();
  void Open(const wxString &path);
  void ReadHeader();
  void Fail(const wxString &message) { error_ += (error_.empty() ? "" : "; ") + message; }
  // The file layer failed to deliver (not the end of the file): said once, with the
  // layer's cause after what; nothing more is decoded.
  void NoteReadFailure(const char *what);
  bool NextWord();
  // The four header words of block `block`; false at the end of the stream or, with
  // *damaged set, when they are not those.
  bool ReadBlockHeader(int64_t block, bool *damaged);
  // The GPS position and tag after a block's header, when the flags say so.
  void ReadBlockExtras(int64_t block);
  // After a damaged header at byte `from` where block `block` was due: positions the
  // stream at the next block header found and owes the frames of the blocks passed
  // over as silence. False when no block follows; *blankTail then tells whether the
  // rest of the file is erased or never written (where a recorder stopped, no damage).
  bool Resync(int64_t from, int64_t block, bool *blankTail);
  // One line on the damage met so far, empty without any.
  wxString LossRemark() const;
  // The digest finished and the damage said, once the stream has ended.
  void FinishStream();
  void ResetStream();
  bool DecodeBuffer();
  // Frames the header's count reaches into.
  int64_t CountFrames() const;
  // Whether the 16-bit words at byte `at` are the header of block `block`.
  bool BlockHeaderAt(int64_t at, int64_t block);
  // Lowers the count to the frames the stream holds and rewinds; false when the
  // stream's start cannot be found again, or when read from there no frame decodes.
  // The frames are counted from the last block the seek table places in the file:
  // damage before it costs only the frames of the damaged blocks, which are
  // delivered as silence, so every frame before that block is delivered.
  bool CapCountByStream();

  QbcReaderBuffers *lent_ = nullptr;  // where the buffers below go back to, if anywhere
  wxFileName name_;
  std::unique_ptr<VirtualFile> file_;
  wxString error_;
  double gpsFuzz_ = 0;
  bool removeDc_ = false;

  // Header.
  int version_ = 0;
  int channels_ = 0;
  int frameSize_ = 0;
  int framesPerBlock_ = 0;
  unsigned flags_ = 0;
  uint32_t rate_ = 0;
  uint32_t sampleCount_ = 0;  // per channel: the header's, capped by the frames present
  int seekInterval_ = 0;
  std::vector<int32_t> seekTable_;

  // Stream.
  std::vector<uint8_t> input_;
  size_t inputBytes_ = 0;  // input_ holds one byte more
  size_t inputFill_ = 0;
  size_t inputPos_ = 0;
  uint32_t word_ = 0;
  int bitsLeft_ = 0;
  int64_t consumed_ = 0;
  int64_t frameIndex_ = 0;  // frames decoded from the stream
  int latitude_ = 0;        // 1/100,000 degree, as stored
  int longitude_ = 0;
  int tag_ = 0;
  int64_t limitFrames_ = 0;  // no block starts at or past this frame
  int64_t silentLeft_ = 0;   // frames of lost blocks still to hand out as silence

  // Damage met while reading, said once the stream has ended.
  int losses_ = 0;
  int64_t firstLossAt_ = 0;
  int64_t lostFrames_ = 0;
  int64_t skippedBytes_ = 0;
  bool lostToEnd_ = false;
  int64_t lostToEndAt_ = 0;
  bool lossSaid_ = false;

  // Decoded frames.
  std::vector<int16_t> buffer_;
  int masks_[256] = {};
  int latitudes_[256] = {};
  int longitudes_[256] = {};
  int tags_[256] = {};
  int fill_ = 0;             // frames in the buffer
  int readIndex_ = 0;        // next frame to hand out
  int64_t bufferStart_ = 0;  // frame index of buffer frame 0
  int16_t frame_[256] = {};  // remove-DC output

  Md5Context md5_;
  int64_t hashFrame_ = 0;  // next frame index the digest takes
  uint8_t digest_[16] = {};
  bool digestDone_ = false;

  DcRemover dc_;

  bool end_ = false;
  bool ok_ = false;
  bool readFailed_ = false;
};
