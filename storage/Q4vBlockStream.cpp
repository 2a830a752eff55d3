#include "storage/Q4vBlockStream.h"

#include "foundation/VirtualFile.h"
#include "storage/Q4vCodec.h"

#include <algorithm>
#include <cstring>

Q4vBlockStream::Q4vBlockStream(Q4vBlockBuffers *lent) : lent_(lent) {
  if (!lent_) return;
  ReaderBuffers::Borrow(words_, &lent_->words);
  ReaderBuffers::Borrow(decoded_, &lent_->decoded);
  ReaderBuffers::Borrow(scratch_, &lent_->scratch);
}

Q4vBlockStream::~Q4vBlockStream() {
  if (!lent_) return;
  ReaderBuffers::GiveBack(words_, &lent_->words);
  ReaderBuffers::GiveBack(decoded_, &lent_->decoded);
  ReaderBuffers::GiveBack(scratch_, &lent_->scratch);
}

bool Q4vBlockStream::SetLayout(int channels, unsigned align, uint32_t byteRate, uint32_t rate) {
  channels_ = channels;
  blockBytes_ = static_cast<int>(align / channels);
  const int64_t n = byteRate == 0 ? 0 : static_cast<int64_t>(channels) * blockBytes_ * rate / byteRate;
  const int64_t b8 = 8ll * blockBytes_ - 64;
  const int64_t codeBits = n >= 2 && b8 > 0 ? b8 / (n - 1) : 0;
  if (n < 2 || n > kQ4vMaxSamples || blockBytes_ % 4 != 0 || codeBits < kQ4vMinBits || codeBits > kQ4vMaxBits ||
      Q4vBlockBytes(static_cast<int>(codeBits), static_cast<int>(n)) > blockBytes_)
    return false;
  blockSamples_ = static_cast<int>(n);
  codeBits_ = static_cast<int>(codeBits);
  return true;
}

void Q4vBlockStream::Start(int64_t firstBlock, int64_t samplesPerChannel, int64_t fileLength) {
  firstBlock_ = firstBlock;
  next_ = firstBlock;
  decodedPos_ = decodedLeft_ = pendingLeft_ = 0;
  silentLeft_ = 0;
  // A "fact" count can promise far more than the file holds; nothing past its end
  // can be a block.
  // The last block counts when the count ends inside it.
  const int64_t blocks = (samplesPerChannel + blockSamples_ - 1) / blockSamples_;
  end_ = std::min(firstBlock + GetBlockBytes() * blocks, fileLength);
  words_.assign(static_cast<size_t>(GetBlockBytes() / 4), 0);
  decoded_.assign(static_cast<size_t>(channels_) * blockSamples_, 0);
  if (!ChannelsDecodedApart()) return;
  scratch_.assign(static_cast<size_t>(blockSamples_), 0);
}

bool Q4vBlockStream::HasIntactBlock(VirtualFile &file) {
  const size_t k = static_cast<size_t>(GetBlockBytes());
  bool found = false;
  if (file.Seek(firstBlock_)) {
    for (int64_t at = firstBlock_; at + static_cast<int64_t>(k) <= end_ && !found; at += static_cast<int64_t>(k)) {
      if (!file.ReadFully(words_.data(), k)) break;
      found = Intact(reinterpret_cast<const uint8_t *>(words_.data()));
    }
  }
  return file.Seek(firstBlock_) && found;
}

size_t Q4vBlockStream::Read(VirtualFile &file, int16_t *out, size_t want, wxString *error) {
  size_t got = 0;
  while (got < want) {
    if (silentLeft_ > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(silentLeft_, static_cast<int64_t>(want - got)));
      std::memset(out + got, 0, n * sizeof(int16_t));
      silentLeft_ -= static_cast<int64_t>(n);
      got += n;
      if (silentLeft_ == 0) std::swap(decodedLeft_, pendingLeft_);
      continue;
    }
    if (decodedLeft_ == 0 && !Refill(file, error)) break;
    const size_t n = std::min(decodedLeft_, want - got);
    std::memcpy(out + got, decoded_.data() + decodedPos_, n * sizeof(int16_t));
    decodedPos_ += n;
    decodedLeft_ -= n;
    got += n;
  }
  return got;
}

int64_t Q4vBlockStream::PlaceAt(int64_t sample) {
  decodedLeft_ = pendingLeft_ = 0;
  silentLeft_ = 0;
  next_ = firstBlock_ + GetBlockBytes() * (sample / SamplesPerBlock());
  return next_;
}

bool Q4vBlockStream::DecodeFrom(VirtualFile &file, int64_t sample, wxString *error) {
  if (!Refill(file, error)) return false;
  const size_t skip = static_cast<size_t>(std::min<int64_t>(sample % SamplesPerBlock(), decodedLeft_));
  decodedPos_ += skip;
  decodedLeft_ -= skip;
  return true;
}

bool Q4vBlockStream::ChannelsDecodedApart() const { return blockBytes_ != Q4vBlockBytes(codeBits_, blockSamples_); }

bool Q4vBlockStream::DecodeWords() {
  Q4vWordsFromLE(words_.data(), words_.size());
  if (!ChannelsDecodedApart()) {
    if (!Q4vDecodeBlock(words_.data(), decoded_.data(), codeBits_, blockSamples_, channels_)) return false;
  } else {
    for (int c = 0; c < channels_; ++c) {
      if (!Q4vDecodeBlock(words_.data() + static_cast<size_t>(c) * blockBytes_ / 4, scratch_.data(), codeBits_,
                          blockSamples_, 1))
        return false;
      for (int k = 0; k < blockSamples_; ++k) decoded_[static_cast<size_t>(k) * channels_ + c] = scratch_[k];
    }
  }
  decodedPos_ = 0;
  decodedLeft_ = static_cast<size_t>(SamplesPerBlock());
  return true;
}

bool Q4vBlockStream::Intact(const uint8_t *block) const {
  for (int c = 0; c < channels_; ++c) {
    const uint8_t *b = block + static_cast<size_t>(c) * blockBytes_;
    if (b[4] != 0 || b[5] != 0) return false;
  }
  return true;
}

bool Q4vBlockStream::Refill(VirtualFile &file, wxString *error) {
  const size_t bytes = static_cast<size_t>(GetBlockBytes());
  // Blocks follow each other: the file already stands at this one (opening,
  // seeking and resynchronising all leave it there).
  const int64_t start = next_;
  if (start >= end_) return false;  // past the last block: the end, not a failed read
  if (!file.ReadFully(words_.data(), bytes)) {
    *error = "Unable to read compressed samples";
    return false;
  }
  next_ = start + static_cast<int64_t>(bytes);
  if (Intact(reinterpret_cast<const uint8_t *>(words_.data()))) return DecodeWords();
  return Resync(file, start, error);
}

// Whether the block at `at` and the one after it (unless it is the last) have their
// reserved words clear: one clear word could be codes, two a block's length apart
// seldom are. The block at `at` is left in words_.
bool Q4vBlockStream::ConfirmedAt(VirtualFile &file, int64_t at, bool *readFailed) {
  const size_t k = static_cast<size_t>(GetBlockBytes());
  *readFailed = false;
  if (at + static_cast<int64_t>(k) > end_) return false;
  if (!file.Seek(at) || !file.ReadFully(words_.data(), k)) {
    *readFailed = true;
    return false;
  }
  if (!Intact(reinterpret_cast<const uint8_t *>(words_.data()))) return false;
  if (at + 2 * static_cast<int64_t>(k) > end_) return true;
  // Only the next block's reserved words are looked at, each in its channel block.
  for (int c = 0; c < channels_; ++c) {
    uint8_t probe[2];
    if (!file.Seek(at + static_cast<int64_t>(k) + static_cast<int64_t>(c) * blockBytes_ + 4) ||
        !file.ReadFully(probe, sizeof probe)) {
      *readFailed = true;
      return false;
    }
    if (probe[0] != 0 || probe[1] != 0) return false;
  }
  return true;
}

// A damaged block is one overwritten in place (its reserved word set) or one where
// bytes went missing (a lost sector), which shifts every later block. Looked for, in
// this order: a shift by a multiple of 512 bytes, at the positions where the next
// block would start, confirmed by the block after it; then the blocks in place after
// the damaged one. The blocks passed over in place are silence, so that later times
// stay true; bytes that went missing are no time the file still holds.
bool Q4vBlockStream::Resync(VirtualFile &file, int64_t s, wxString *error) {
  const int64_t k1 = GetBlockBytes();
  // Every candidate lies in [s, s + k1), at s + (-512 k mod k1); these
  // repeat after k1 / gcd(512, k1) steps, so a scan that found nothing by
  // then would only revisit the same bytes until it reached the end.
  int64_t g = 512, h = k1;
  while (h != 0) {
    const int64_t t = g % h;
    g = h;
    h = t;
  }
  const int64_t period = k1 / g;
  bool failed = false;
  for (int64_t k = 1; k <= period; ++k) {
    const int64_t lost = 512 * k;
    const int64_t e = s + (lost + k1 - 1) / k1 * k1;  // first block step at or past s + lost
    if (e >= end_) break;
    const int64_t candidate = e - lost;  // never before s
    if (candidate == s) continue;        // the damaged block itself
    if (!file.Seek(candidate + 4)) {
      *error = "Unable to seek compressed samples (resynch)";
      return false;
    }
    uint8_t probe[4];
    if (!file.ReadFully(probe, sizeof probe)) {
      *error = "Unable to read compressed samples (resynch)";
      return false;
    }
    if (probe[0] | probe[1] | probe[2] | probe[3]) continue;
    if (!ConfirmedAt(file, candidate, &failed)) {
      if (failed) {
        *error = "Unable to read compressed samples";
        return false;
      }
      continue;
    }
    NoteLoss(s, 0);
    next_ = candidate + k1;
    if (!file.Seek(next_)) {
      *error = "Unable to seek compressed samples (resynch)";
      return false;
    }
    return DecodeWords();
  }
  for (int64_t at = s + k1; at + k1 <= end_; at += k1) {
    if (!ConfirmedAt(file, at, &failed)) {
      if (failed) {
        *error = "Unable to read compressed samples";
        return false;
      }
      continue;
    }
    NoteLoss(s, (at - s) / k1 * SamplesPerBlock());
    next_ = at + k1;
    if (!file.Seek(next_)) {
      *error = "Unable to seek compressed samples (resynch)";
      return false;
    }
    // The silence of the blocks passed over comes first, then this block.
    if (!DecodeWords()) return false;
    pendingLeft_ = decodedLeft_;
    decodedLeft_ = 0;
    return true;
  }
  // No intact block follows: the blocks to the end are silence too, so that the
  // recording is as long as the blocks the file holds.
  const int64_t rest = (end_ - s) / k1 * SamplesPerBlock();
  if (rest <= 0) {
    *error = "Unable to seek compressed samples (resynch eof)";
    return false;
  }
  lostToEnd_ = true;
  NoteLoss(s, rest);
  next_ = end_;
  decodedLeft_ = pendingLeft_ = 0;
  return true;
}

void Q4vBlockStream::NoteLoss(int64_t at, int64_t silentSamples) {
  if (losses_++ == 0) firstLossAt_ = at;
  silentLeft_ += silentSamples;
  lostSamples_ += silentSamples;
}

wxString Q4vBlockStream::LossRemark(int rate) const {
  if (losses_ == 0) return wxString();
  const int64_t at = firstLossAt_;
  wxString remark =
      losses_ > 1 ? wxString::Format("%d damaged blocks, the first at byte %lld", losses_, static_cast<long long>(at))
                  : wxString::Format("damaged block at byte %lld", static_cast<long long>(at));
  wxString what;
  const int64_t perChannel = lostSamples_ / channels_;
  if (perChannel > 0)
    what = wxString::Format("%lld samples (%.3f s) lost and read as silence", static_cast<long long>(perChannel),
                            rate > 0 ? static_cast<double>(perChannel) / rate : 0.0);
  else
    what = "bytes lost before the next block";
  if (lostToEnd_) what += " (no intact block follows the last damage)";
  return remark + ": " + what;
}
