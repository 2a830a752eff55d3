// The Q4V blocks of a WAVE data chunk (storage/Q4vCodec.h) read as a stream of
// interleaved samples: each block is read and decoded when the reader needs its
// samples, and a damaged block (a cut card write, a lost sector) is passed over by
// finding where the next intact one starts, so that the rest of the recording still
// plays; blocks passed over in place are silence, so later times stay true. The block layout comes from the format
// chunk (SetLayout).
//
// FileWav owns the file and hands it in on every call (it reopens it when the input
// moves); this owns the block cursor and the block buffers, borrowed from the thread's
// Q4vBlockBuffers. Once started it allocates nothing. Failures come back as false (or
// a short read) with the cause in *error; the stream never prints.
#pragma once

#include "storage/ReaderBuffers.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class VirtualFile;

class Q4vBlockStream {
public:
  // lent: the thread's buffers (null: its own), borrowed empty here and given back
  // on deletion.
  explicit Q4vBlockStream(Q4vBlockBuffers *lent);
  ~Q4vBlockStream();
  Q4vBlockStream(const Q4vBlockStream &) = delete;
  Q4vBlockStream &operator=(const Q4vBlockStream &) = delete;

  // The layout a format chunk of `channels` (1 or 2) channels declares with its block
  // align, byte rate and sample rate. False when it cannot be decoded: a crafted header
  // can ask for words wider than the decoder's arithmetic, blocks too small to hold
  // their codes, or channel blocks off the 32-bit grid. The geometry stays unset then.
  bool SetLayout(int channels, unsigned align, uint32_t byteRate, uint32_t rate);
  // 0 until a layout was accepted.
  int GetCodeBits() const { return codeBits_; }
  int GetBlockSamples() const { return blockSamples_; }  // per channel
  // Bytes of one block, every channel's.
  int64_t GetBlockBytes() const { return static_cast<int64_t>(channels_) * blockBytes_; }

  // Starts at the data's first block, at file position firstBlock, for
  // samplesPerChannel samples in a file of fileLength bytes; makes the buffers.
  void Start(int64_t firstBlock, int64_t samplesPerChannel, int64_t fileLength);

  // Whether any block after Start has its reserved words clear (the first one, as a
  // rule); the file stands at the first block again after it.
  bool HasIntactBlock(VirtualFile &file);

  // Up to want interleaved samples into out, reading on from file, which stands at the
  // next block. Fewer when a block could not be read or no intact block follows a
  // damaged one; *error then says why (it stays empty for a block the decoder refused).
  size_t Read(VirtualFile &file, int16_t *out, size_t want, wxString *error);

  // One line on the damage met so far (samples per channel at `rate` Hz), empty
  // without any.
  wxString LossRemark(int rate) const;

  // Makes the block that holds interleaved sample `sample` the next one, with nothing
  // decoded, and returns its file position.
  int64_t PlaceAt(int64_t sample);
  // With file standing at the block PlaceAt chose: decodes it and skips to `sample`.
  // False when it could not be decoded (*error says why, as for Read).
  bool DecodeFrom(VirtualFile &file, int64_t sample, wxString *error);

private:
  // Interleaved samples of one block, every channel's.
  int64_t SamplesPerBlock() const { return static_cast<int64_t>(blockSamples_) * channels_; }
  // Channel blocks declared longer than their codes need: each starts at its own
  // block-align offset, so they are decoded one by one through scratch_.
  bool ChannelsDecodedApart() const;
  bool Refill(VirtualFile &file, wxString *error);
  bool DecodeWords();
  // Whether every channel block of the block at `block` has its reserved word clear.
  bool Intact(const uint8_t *block) const;
  bool ConfirmedAt(VirtualFile &file, int64_t at, bool *readFailed);
  bool Resync(VirtualFile &file, int64_t badBlockStart, wxString *error);
  void NoteLoss(int64_t at, int64_t silentSamples);

  Q4vBlockBuffers *lent_ = nullptr;  // where the buffers below go back to, if anywhere
  int channels_ = 0;
  int blockBytes_ = 0;    // per channel
  int blockSamples_ = 0;  // per channel
  int codeBits_ = 0;
  int64_t firstBlock_ = 0;
  int64_t end_ = 0;   // no block starts at or past this
  int64_t next_ = 0;  // file position of the next block

  std::vector<uint32_t> words_;
  std::vector<int16_t> decoded_;
  std::vector<int16_t> scratch_;
  size_t decodedPos_ = 0;
  size_t decodedLeft_ = 0;
  // Interleaved samples of silence owed for blocks passed over, handed out before the
  // pendingLeft_ samples of the block found after them.
  int64_t silentLeft_ = 0;
  size_t pendingLeft_ = 0;

  // Damage met so far.
  int losses_ = 0;
  int64_t firstLossAt_ = 0;
  int64_t lostSamples_ = 0;  // interleaved
  bool lostToEnd_ = false;
};
