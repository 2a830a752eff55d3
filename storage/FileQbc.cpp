#include "storage/FileQbc.h"

#include "foundation/ByteView.h"
#include "foundation/GeoPosition.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/VirtualFile.h"
#include "storage/ReaderSettings.h"
#include "storage/Vfs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr size_t kInputBytes = 0x40000;
constexpr int kBufferFrames = 256;
constexpr int kQbcFrameSamples = 256;
// Seek-table blocks looked at, from the last one inside the file back, before the
// frames present are counted from the stream's start: a damaged table costs a few
// small reads, never a walk over every entry.
constexpr int kSeekProbes = 8;

inline int SignExtend(uint32_t v, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int>(v ^ sign) - static_cast<int>(sign);
}

// Degrees * 100,000 after rounding to the fuzz step; rounded, so that a stored
// 40.12300 does not come back as 40.12299. The stream's 25 and 26 bits hold values
// past the poles and the date line: those are no position (both 0).
GeoPosition FramePosition(int latitude, int longitude, double fuzz) {
  return GeoPosition::FromFixed(latitude, longitude).Rounded(fuzz);
}

}  // namespace

FileQbc::FileQbc(const wxFileName &name, const ReaderSettings &settings, const wxString &localCopy)
    : FileQbc(name, settings, std::unique_ptr<VirtualFile>()) {
  Open(localCopy.empty() ? name.GetFullPath() : localCopy);
}

FileQbc::FileQbc(const wxFileName &name, std::unique_ptr<VirtualFile> opened, const ReaderSettings &settings)
    : FileQbc(name, settings, std::move(opened)) {
  if (!file_ || !file_->IsOpened()) {
    readFailed_ = file_ && file_->IsCloud();
    Fail(file_ && file_->IsCloud() ? "open failed: " + file_->GetLastError() : wxString("open failed"));
    return;
  }
  ReadHeader();
}

FileQbc::FileQbc(const wxFileName &name, const ReaderSettings &settings, std::unique_ptr<VirtualFile> file)
    : FileBase(0, 0),
      lent_(settings.buffers ? &settings.buffers->qbc : nullptr),
      name_(name),
      file_(std::move(file)),
      gpsFuzz_(settings.gpsFuzz),
      removeDc_(settings.removeDc) {
  BorrowBuffers();
  Md5Init(&md5_);
}

FileQbc::~FileQbc() {
  if (!lent_) return;
  ReaderBuffers::GiveBack(seekTable_, &lent_->seekTable);
  ReaderBuffers::GiveBack(input_, &lent_->input);
  ReaderBuffers::GiveBack(buffer_, &lent_->frames);
}

void FileQbc::BorrowBuffers() {
  if (!lent_) return;
  ReaderBuffers::Borrow(seekTable_, &lent_->seekTable);
  ReaderBuffers::Borrow(input_, &lent_->input);
  ReaderBuffers::Borrow(buffer_, &lent_->frames);
}

int FileQbc::GetSampleCount() const { return static_cast<int>(std::min<uint32_t>(sampleCount_, INT_MAX)); }

void FileQbc::Open(const wxString &path) {
  if (!VfsFileExists(wxFileName(path))) {
    Fail("file not found");
    return;
  }
  file_.reset(new VirtualFile(path, "rb"));
  if (!file_->IsOpened()) {
    // An object the store did not hand over is a read that failed, with its cause.
    readFailed_ = file_->IsCloud();
    Fail(file_->IsCloud() ? "open failed: " + file_->GetLastError() : wxString("open failed"));
    return;
  }
  ReadHeader();
}

void FileQbc::NoteReadFailure(const char *what) {
  end_ = true;
  if (readFailed_) return;
  readFailed_ = true;
  Fail(wxString(what) + ": " + file_->GetLastError());
}

void FileQbc::ReadHeader() {
  uint8_t h[24];
  if (!file_->ReadFully(h, sizeof h)) {
    if (file_->Error())
      NoteReadFailure("read failed");
    else
      Fail("read failed");
    return;
  }
  const ByteView v(h, sizeof h);
  bool ok = true;
  if (std::memcmp(h, "QBac", 4) != 0) {
    Fail("bad header");
    return;
  }
  version_ = h[4];
  channels_ = h[5];
  frameSize_ = ReadU16LE(v, 6, &ok);
  framesPerBlock_ = ReadU16LE(v, 8, &ok);
  flags_ = ReadU16LE(v, 10, &ok);
  rate_ = ReadU32LE(v, 12, &ok);
  sampleCount_ = ReadU32LE(v, 16, &ok);
  seekInterval_ = ReadU16LE(v, 20, &ok);
  const int entries = ReadU16LE(v, 22, &ok);
  if (version_ >= 5) {
    Fail(wxString::Format("unsupported version %d", version_));
    return;
  }
  if (channels_ * frameSize_ != kQbcFrameSamples) {
    Fail(wxString::Format("Unsupported frame size %d x %d", channels_, frameSize_));
    return;
  }
  if (channels_ > 2) {
    Fail(wxString::Format("Unsupported channel count %d", channels_));
    return;
  }
  if (framesPerBlock_ == 0) {
    Fail("Unsupported block size: 0 frames per block");
    return;
  }
  if ((flags_ & 0x20) != 0 && seekInterval_ == 0) {
    Fail("GPS positions with a seek interval of 0");
    return;
  }
  if (rate_ < 1 || rate_ > INT_MAX) {
    Fail(wxString::Format("Unsupported sample rate %u", rate_));
    return;
  }
  std::vector<uint8_t> table(4 * static_cast<size_t>(entries));
  if (!file_->ReadFully(table.data(), table.size())) {
    if (file_->Error())
      NoteReadFailure("read failed");
    else
      Fail("read failed");
    return;
  }
  seekTable_.resize(entries);
  const ByteView t(table.data(), table.size());
  for (int i = 0; i < entries; ++i) seekTable_[i] = static_cast<int32_t>(ReadU32LE(t, 4 * i, &ok));
  consumed_ = 24 + static_cast<int64_t>(table.size());

  // An input buffer no larger than the file needs: a short file (a clip, a
  // damaged card) is not worth a quarter megabyte of zeroes on every open.
  const int64_t length = file_->Length();
  inputBytes_ = kInputBytes;
  if (length >= consumed_ && static_cast<uint64_t>(length - consumed_) < kInputBytes)
    inputBytes_ = std::max<size_t>(2, static_cast<size_t>(length - consumed_));
  input_.assign(inputBytes_ + 1, 0);
  buffer_.assign(static_cast<size_t>(kBufferFrames) * kQbcFrameSamples, 0);

  // The header's count is written when recording starts or by a recorder that
  // pre-allocates; a card pulled early leaves fewer frames. The recording is as
  // long as the frames the stream holds, and never longer than its count.
  if (!CapCountByStream()) return;

  meta.Set("Make", "Quellbrook");
  meta.Set("Length", wxString::Format("%.6f", static_cast<double>(sampleCount_) / rate_));
  meta.Set("Samplerate", wxString::Format("%d", static_cast<int>(rate_)));
  meta.Set("Original Filename", name_.GetFullName());
  meta.Set("QB|*NCHANNELS", wxString::Format("%d", channels_));
  ok_ = true;
}

int64_t FileQbc::CountFrames() const { return (static_cast<int64_t>(sampleCount_) + frameSize_ - 1) / frameSize_; }

bool FileQbc::BlockHeaderAt(int64_t at, int64_t block) {
  uint8_t h[8];
  if (!file_->Seek(at) || !file_->ReadFully(h, sizeof h)) return false;
  const ByteView v(h, sizeof h);
  bool ok = true;
  return ReadU16LE(v, 0, &ok) == 0x8000 && ReadU16LE(v, 2, &ok) == 1 && ReadU16LE(v, 4, &ok) == (block & 0xFFFF) &&
         ReadU16LE(v, 6, &ok) == ((block >> 16) & 0xFFFF);
}

bool FileQbc::CapCountByStream() {
  // A count of 0 is a header its writer never finished: the frames the stream holds
  // are the recording (none: no recording).
  const bool uncounted = sampleCount_ == 0;
  // Without a count, as many frames as a 32-bit count could hold.
  const int64_t wanted = uncounted ? static_cast<int64_t>(UINT32_MAX) / frameSize_ : CountFrames();
  int64_t streamStart = consumed_;
  // A header that miscounts its seek entries puts the stream's start a few words off;
  // the table's first entry, when block 0's header is there, says where it is.
  if (!seekTable_.empty() && seekTable_[0] >= 12 && static_cast<int64_t>(seekTable_[0]) * 2 != streamStart &&
      BlockHeaderAt(static_cast<int64_t>(seekTable_[0]) * 2, 0))
    streamStart = static_cast<int64_t>(seekTable_[0]) * 2;
  const int64_t length = file_->Length();
  // Decoding starts at the last block the seek table places inside the file, so
  // a whole recording costs one seek interval of decoding; without a usable
  // table, at the stream's start.
  int64_t startFrame = 0;
  int64_t startByte = streamStart;
  int probes = 0;
  for (int64_t j = static_cast<int64_t>(seekTable_.size()) - 1; j >= 0 && probes < kSeekProbes; --j) {
    const int64_t at = static_cast<int64_t>(seekTable_[j]) * 2;
    if (seekTable_[j] < 0 || at < streamStart || at + 8 > length) continue;
    ++probes;
    const int64_t block = j * seekInterval_;
    if (!BlockHeaderAt(at, block)) continue;
    if (block * framesPerBlock_ >= wanted) {
      startFrame = wanted;  // a block at or past the count is there: the count holds
    } else {
      startFrame = block * framesPerBlock_;
      startByte = at;
    }
    break;
  }
  int64_t present = startFrame;
  int64_t decoded = 0;  // frames of audio, not the silence of a lost block
  wxString lossAtStart;
  limitFrames_ = wanted;
  if (present < wanted) {
    const wxString error = error_;  // what the stream holds is said when it is read
    if (file_->Seek(startByte)) {
      ResetStream();
      consumed_ = startByte;
      frameIndex_ = startFrame;
      int mask, latitude, longitude, tag;
      while (present < wanted && DecodeBlock(buffer_.data(), &mask, &latitude, &longitude, &tag)) {
        ++present;
        if (silentLeft_ == 0 && mask != 0) ++decoded;
      }
    }
    if (!readFailed_) error_ = error;
    // Read from the stream's start, a stream without a frame of audio is no recording.
    if (startFrame == 0 && decoded == 0) lossAtStart = LossRemark();
    // Damage before the end is said when it is read; the count stops the reading
    // before damage that ends the stream, which is said from here.
    losses_ = 0;
    lostFrames_ = skippedBytes_ = silentLeft_ = 0;
  }
  // A stream the file layer could not deliver has no count to trust.
  if (readFailed_) return false;
  if (!lossAtStart.empty()) {
    Fail("no frame of the stream decodes: " + lossAtStart);
    return false;
  }
  if (present < wanted || uncounted) sampleCount_ = static_cast<uint32_t>(present * frameSize_);
  if (uncounted) {
    if (present == 0) {
      Fail("sample count 0 and no frames in the stream");
      return false;
    }
    Warn(wxString::Format("sample count 0: the %lld frames in the stream are read", static_cast<long long>(present)));
  }
  limitFrames_ = CountFrames();
  ResetStream();
  end_ = false;
  frameIndex_ = 0;
  bufferStart_ = 0;
  latitude_ = longitude_ = tag_ = 0;
  consumed_ = streamStart;
  if (!file_->Seek(streamStart)) {
    Fail("Seek to sample failed");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- bit stream

bool FileQbc::NextWord() {
  if (inputFill_ - inputPos_ < 2) {
    // An odd byte left over from a short fetch starts the next fill.
    const size_t carry = inputFill_ - inputPos_;
    if (carry) input_[0] = input_[inputPos_];
    inputPos_ = 0;
    inputFill_ = carry;
    while (inputFill_ < inputBytes_) {
      const int64_t r = file_ ? file_->Read(input_.data() + inputFill_, inputBytes_ - inputFill_) : 0;
      if (r < 0 || (file_ && file_->Error())) {
        // Not the end of the recording: the rest of it could not be read.
        NoteReadFailure("Read of samples failed");
        return false;
      }
      if (r <= 0) break;
      inputFill_ += static_cast<size_t>(r);
    }
    if (inputFill_ < 2) {
      end_ = true;
      return false;
    }
  }
  word_ = static_cast<uint32_t>(input_[inputPos_]) | (static_cast<uint32_t>(input_[inputPos_ + 1]) << 8);
  inputPos_ += 2;
  bitsLeft_ = 16;
  consumed_ += 2;
  return true;
}

uint32_t FileQbc::ReadBits(int n) {
  uint32_t value = 0;
  while (n > 0) {
    if (bitsLeft_ == 0 && !NextWord()) return 0;
    const int take = std::min(n, bitsLeft_);
    value = (value << take) | ((word_ >> (bitsLeft_ - take)) & ((1u << take) - 1));
    bitsLeft_ -= take;
    n -= take;
  }
  return value;
}

void FileQbc::ResetStream() {
  silentLeft_ = 0;
  inputFill_ = 0;
  inputPos_ = 0;
  bitsLeft_ = 0;
  fill_ = 0;
  readIndex_ = 0;
}

// ---------------------------------------------------------------- frames

bool FileQbc::ReadBlockHeader(int64_t block, bool *damaged) {
  const uint32_t expected[4] = {0x8000, 1, static_cast<uint32_t>(block & 0xFFFF),
                                static_cast<uint32_t>((block >> 16) & 0xFFFF)};
  *damaged = false;
  for (uint32_t e : expected) {
    bitsLeft_ = 0;  // each header word starts on a word boundary
    const uint32_t w = ReadBits(16);
    if (end_) return false;
    if (w != e) {
      *damaged = true;
      return false;
    }
  }
  return true;
}

void FileQbc::ReadBlockExtras(int64_t block) {
  // Not word-aligned: the position follows the header bits directly.
  if ((flags_ & 0x20) != 0 && block % seekInterval_ == 0) {
    const uint32_t latHigh = ReadBits(9);
    latitude_ = SignExtend((latHigh << 16) | ReadBits(16), 25);
    const uint32_t lonHigh = ReadBits(10);
    longitude_ = SignExtend((lonHigh << 16) | ReadBits(16), 26);
  }
  if ((flags_ & 0x40) != 0) tag_ = static_cast<int>(ReadBits(4));
}

bool FileQbc::Resync(int64_t from, int64_t block, bool *blankTail) {
  *blankTail = false;
  // The first header after the damage of a block at or after the one expected and
  // within the count, whose index is no further on than the bytes passed could hold
  // (a block takes at least its 8 header bytes): a header-like word pair in the audio
  // is seldom followed by such an index.
  const int64_t lastBlock = (limitFrames_ - 1) / framesPerBlock_;
  if (block > lastBlock) return false;
  uint8_t *scan = input_.data();
  const size_t room = inputBytes_ & ~static_cast<size_t>(1);
  if (room < 8) return false;
  int64_t at = from + 2;
  // Bytes all erased (0xFF) or never written (0) to the end are where the recorder
  // stopped, not damage.
  bool erased = true, unwritten = true;
  for (;;) {
    if (!file_->Seek(at)) return false;
    size_t got = 0;
    while (got < room) {
      const int64_t r = file_->Read(scan + got, room - got);
      if (r < 0 || file_->Error()) {
        NoteReadFailure("Read of samples failed");
        return false;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    if (erased || unwritten) {
      const size_t fresh = at == from + 2 ? 0 : 6;  // the overlap was looked at already
      for (size_t i = fresh; i < got && (erased || unwritten); ++i) {
        erased = erased && scan[i] == 0xFF;
        unwritten = unwritten && scan[i] == 0;
      }
    }
    if (got < 8) {
      *blankTail = erased || unwritten;
      return false;
    }
    for (size_t i = 0; i + 8 <= got; i += 2) {
      if (scan[i] != 0x00 || scan[i + 1] != 0x80 || scan[i + 2] != 0x01 || scan[i + 3] != 0x00) continue;
      const int64_t found = static_cast<int64_t>(scan[i + 4] | scan[i + 5] << 8) |
                            static_cast<int64_t>(scan[i + 6] | scan[i + 7] << 8) << 16;
      const int64_t position = at + static_cast<int64_t>(i);
      if (found < block || found > lastBlock || found - block > (position - from) / 8 + 1) continue;
      if (!file_->Seek(position)) return false;
      inputFill_ = inputPos_ = 0;
      bitsLeft_ = 0;
      consumed_ = position;
      silentLeft_ = (found - block) * framesPerBlock_;
      if (losses_++ == 0) firstLossAt_ = from;
      lostFrames_ += silentLeft_;
      skippedBytes_ += position - from;
      return true;
    }
    if (got < room) {
      *blankTail = erased || unwritten;
      return false;
    }
    at += static_cast<int64_t>(got) - 6;  // a header across the two reads is still found
  }
}

wxString FileQbc::LossRemark() const {
  if (losses_ == 0 && !lostToEnd_) return wxString();
  const int64_t at = losses_ > 0 ? firstLossAt_ : lostToEndAt_;
  wxString remark =
      losses_ > 1 ? wxString::Format("%d damaged blocks, the first at byte %lld", losses_, static_cast<long long>(at))
                  : wxString::Format("damaged block at byte %lld", static_cast<long long>(at));
  wxString what;
  if (lostFrames_ > 0)
    what = wxString::Format("%lld frames (%.3f s) lost and read as silence", static_cast<long long>(lostFrames_),
                            static_cast<double>(lostFrames_) * frameSize_ / rate_);
  else if (losses_ > 0)
    what = wxString::Format("%lld bytes that are no block passed over", static_cast<long long>(skippedBytes_));
  if (lostToEnd_) {
    if (!what.empty()) what += ", ";
    what += wxString::Format("no block follows the damage at byte %lld: the recording ends there",
                             static_cast<long long>(lostToEndAt_));
  }
  return remark + ": " + what;
}

bool FileQbc::DecodeBlock(int16_t *out, int *mask, int *latitude, int *longitude, int *tag) {
  if (silentLeft_ == 0 && frameIndex_ % framesPerBlock_ == 0) {
    const int64_t block = frameIndex_ / framesPerBlock_;
    const int64_t headerAt = consumed_;  // the next word's place in the file
    bool damaged = false;
    if (!ReadBlockHeader(block, &damaged)) {
      if (!damaged) return false;  // the stream ended
      // A damaged block costs only its own frames: reading goes on at the next block
      // header the stream holds, and the frames in between are silence.
      bool blankTail = false;
      if (!Resync(headerAt, block, &blankTail)) {
        if (!lostToEnd_ && !blankTail) {
          lostToEnd_ = true;
          lostToEndAt_ = headerAt;
        }
        end_ = true;
        return false;
      }
      if (silentLeft_ == 0 && (!ReadBlockHeader(block, &damaged) || damaged)) {
        end_ = true;
        return false;
      }
    }
    if (silentLeft_ == 0) ReadBlockExtras(block);
  }
  if (silentLeft_ > 0) {
    // A frame of a lost block: every channel off, as between triggers.
    --silentLeft_;
    *latitude = latitude_;
    *longitude = longitude_;
    *tag = tag_;
    ++frameIndex_;
    *mask = 0;
    std::memset(out, 0, kQbcFrameSamples * sizeof(int16_t));
    return true;
  }
  *latitude = latitude_;
  *longitude = longitude_;
  *tag = tag_;
  ++frameIndex_;

  int width[2] = {0, 0};
  *mask = 0;
  for (int c = 0; c < channels_; ++c) {
    width[c] = static_cast<int>(ReadBits(4));
    if (width[c] != 0) *mask |= 1 << c;
  }
  std::memset(out, 0, kQbcFrameSamples * sizeof(int16_t));
  if (*mask == 0) return !end_;

  const int shift = static_cast<int>(flags_ & 0xF);
  uint16_t predictor[2] = {0, 0};
  for (int k = 0; k < frameSize_; ++k) {
    for (int c = 0; c < channels_; ++c) {
      const int w = width[c];
      if (w == 0) continue;
      // w bits, then continuation bits that alternate; the first bit
      // equal to the expected value ends the code.
      uint32_t h = ReadBits(w);
      unsigned e = (h & 1) == 0 ? 1 : 0;
      while (ReadBits(1) != e && !end_) {
        h += 1u << w;
        e ^= 1;
      }
      h &= 0xFFFF;
      const int v = (h & 1) == 0 ? static_cast<int>(h / 2) : -static_cast<int>((h + 1) / 2);
      predictor[c] = static_cast<uint16_t>(predictor[c] + v);
      out[k * channels_ + c] = static_cast<int16_t>(static_cast<uint16_t>(predictor[c] << shift));
    }
    if (end_) return false;
  }
  return !end_;
}

bool FileQbc::DecodeBuffer() {
  bufferStart_ = frameIndex_;
  readIndex_ = 0;
  fill_ = 0;
  const int64_t count = CountFrames();
  // Decoding stops at the header's count: whatever follows (the erased flash after
  // a partly filled last block) is no audio the recorder counted.
  while (fill_ < kBufferFrames && !end_ && frameIndex_ < count) {
    int16_t *out = buffer_.data() + static_cast<size_t>(fill_) * kQbcFrameSamples;
    if (!DecodeBlock(out, &masks_[fill_], &latitudes_[fill_], &longitudes_[fill_], &tags_[fill_])) break;
    ++fill_;
  }
  // Frames where every channel is off carry no audio and stay out of the
  // digest.
  for (int f = 0; f < fill_; ++f) {
    if (bufferStart_ + f != hashFrame_ || digestDone_) continue;
    if (masks_[f] != 0) {
      HashSamples(&md5_, buffer_.data() + static_cast<size_t>(f) * kQbcFrameSamples, kQbcFrameSamples);
    }
    ++hashFrame_;
  }
  if (end_) FinishStream();
  return fill_ > 0;
}

void FileQbc::FinishStream() {
  if (!digestDone_) {
    Md5Final(digest_, &md5_);
    digestDone_ = true;
  }
  if (lossSaid_) return;
  const wxString remark = LossRemark();
  if (remark.empty()) return;
  lossSaid_ = true;
  Warn(remark);
}

const int16_t *FileQbc::ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag) {
  if (!ok_) return nullptr;
  if (readIndex_ >= fill_) {
    if (end_) return nullptr;
    if (frameIndex_ >= CountFrames()) {
      end_ = true;
      FinishStream();
      return nullptr;
    }
    const bool decoded = DecodeBuffer();
    // Frames decoded before a failed read are not handed out: the recording is lost.
    if (readFailed_) ok_ = false;
    if (!decoded || !ok_) return nullptr;
  }
  const int f = readIndex_++;
  const int16_t *samples = buffer_.data() + static_cast<size_t>(f) * kQbcFrameSamples;
  if (channelMask) *channelMask = masks_[f];
  const GeoPosition position = FramePosition(latitudes_[f], longitudes_[f], gpsFuzz_);
  if (latitude) *latitude = position.FixedLatitude();
  if (longitude) *longitude = position.FixedLongitude();
  if (tag) *tag = tags_[f];
  if (!removeDc_) return samples;
  dc_.Apply(samples, channels_, frame_);
  return frame_;
}

void FileQbc::SeekToFrame(int frame) {
  if (!ok_) return;
  end_ = false;
  const int64_t wanted = std::max(frame, 0);
  if (wanted >= bufferStart_ && wanted < bufferStart_ + fill_) {
    readIndex_ = static_cast<int>(wanted - bufferStart_);
    return;
  }
  const int64_t entry = seekInterval_ > 0 ? wanted / framesPerBlock_ / seekInterval_ : -1;
  if (entry < 0 || entry >= static_cast<int64_t>(seekTable_.size()) || seekTable_[entry] < 0) {
    // Nothing of the buffer may stand in for the frame asked for.
    readIndex_ = fill_;
    end_ = true;
    return;
  }
  const int64_t at = static_cast<int64_t>(seekTable_[entry]) * 2;
  if (!file_->Seek(at)) {
    Fail("Seek to sample failed");
    readIndex_ = fill_;
    end_ = true;
    return;
  }
  ResetStream();
  consumed_ = at;
  frameIndex_ = static_cast<int64_t>(framesPerBlock_) * seekInterval_ * entry;
  bufferStart_ = frameIndex_;
  // Decode buffer after buffer until the wanted frame is in one.
  while (DecodeBuffer()) {
    if (wanted < bufferStart_ + fill_) {
      readIndex_ = static_cast<int>(wanted - bufferStart_);
      return;
    }
    if (end_) break;
  }
  readIndex_ = fill_;
}
