#include "output/OutputWav.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "analysis/OutputAnalysis.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/Worker.h"
#include "foundation/GuanoMetadata.h"
#include "storage/FileBase.h"
#include "storage/Q4vCodec.h"
#include "storage/VirtualTempFile.h"

namespace {

constexpr int kPcmHeaderBytes = 44;
constexpr int kQ4vHeaderBytes = 58;
constexpr int64_t kRiffSizeOffset = 4;
constexpr int64_t kPcmDataSizeOffset = 40;
constexpr int64_t kQ4vTotalOffset = 46;
constexpr int64_t kQ4vDataSizeOffset = 54;
// RIFF sizes are 32 bits; the metadata chunks still have to fit after the samples.
constexpr int64_t kMaxDataBytes = 0xFFFFFFFFLL - (64LL << 20);

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndianHost = true;
#else
constexpr bool kBigEndianHost = false;
#endif

void PutU16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

wxString Int(long value) { return wxString::Format("%ld", value); }

// Said once a batch, however many files it concerns.
const char kMetadataShortened[] =
    "Warning: some detections' GUANO or recorder metadata is longer than the %llu bytes the program reads "
    "from a WAV chunk; in their files the longest texts (the note first) are shortened, the tables keep them whole";

}  // namespace

OutputWav::OutputWav(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, OutputID *id,
                     size_t stage)
    : worker_(worker),
      settings_(settings),
      analysis_(analysis),
      id_(id),
      stage_(stage),
      filer_(worker, settings, "FS") {
  for (Slot &slot : slots_) {
    slot.buffer.reserve(kWriteBuffer);
    Md5Init(&slot.md5);
  }
  scratch_.assign((256 + 8) * kMaxChannels, 0);
}

OutputWav::~OutputWav() {
  for (int c = 0; c < kMaxChannels; ++c) CloseFile(c);
  // An uncommitted temp file is discarded with its slot.
  for (Slot &slot : slots_) slot.out.file.reset();
}

bool OutputWav::CanWrite(const BatchSettings &settings, const FileBase &reader, wxString *reason) {
  const int te = std::max(settings.wavTimeExpansion, 1);
  if (reader.IsZeroCrossing() || reader.GetSampleRate() / te >= 1) return true;
  *reason = wxString::Format("sample rate %d Hz divided by the WAV time expansion %d is below 1 Hz",
                             reader.GetSampleRate(), te);
  return false;
}

void OutputWav::BeginFile(InputFile *input, FileBase *reader) {
  for (int c = 0; c < kMaxChannels; ++c) CloseFile(c);
  filer_.StartInput();
  input_ = input;
  channels_ = reader->GetChannels() >= 2 ? 2 : 1;
  rate_ = reader->GetSampleRate();
  frameLength_ = std::max(1, std::min(reader->GetFrameLength(), 256 / channels_));
  zeroCrossing_ = reader->IsZeroCrossing();
  qbc_ = reader->IsQbc();
  active_ = 0;
  tag_ = 0;
  frameCount_ = 0;
  for (Slot &slot : slots_) Md5Init(&slot.md5);

  split_ = settings_->wavSplit != 0;
  // A factor below 1 would divide the rate by zero or turn it negative.
  timeExpansion_ = std::max(settings_->wavTimeExpansion, 1);
  codeBits_ = settings_->wavCompress;
  const int blockChannels = split_ ? 1 : channels_;
  codeBitsValid_ = codeBits_ == 0 || Q4vValidParameters(codeBits_, frameLength_, blockChannels);
  if (codeBits_ != 0 && codeBitsValid_) {
    q4vWords_.assign(static_cast<size_t>(channels_) * Q4vBlockBytes(codeBits_, frameLength_) / 4, 0);
  }
  scratch_.assign(static_cast<size_t>(frameLength_ + 8) * channels_, 0);
}

void OutputWav::ProcessBlock(const int16_t *samples, unsigned mask, int tag, int, int) {
  if (tag != 0) tag_ = tag;
  mask &= channels_ == 2 ? 3u : 1u;
  if (mask != active_) {
    // Openings first: an interleaved file then runs on while one channel hands over
    // to the other in the same frame.
    for (int c = 0; c < channels_; ++c) {
      const unsigned bit = 1u << c;
      if ((mask & bit) && !(active_ & bit)) {
        tag_ = tag;
        OpenFile(c, tag);
      }
    }
    for (int c = 0; c < channels_; ++c) {
      const unsigned bit = 1u << c;
      if (!(mask & bit) && (active_ & bit)) CloseFile(c);
    }
  }
  ++frameCount_;
  if (active_ == 0) return;

  if (channels_ == 1 || !split_) {
    Slot &slot = slots_[0];
    if (slot.out.file) WriteSamples(slot, samples, frameLength_, channels_);
    return;
  }
  for (int c = 0; c < channels_; ++c) {
    Slot &slot = slots_[c];
    if (!(active_ & (1u << c)) || !slot.out.file) continue;
    int16_t *out = scratch_.data();
    for (int k = 0; k < frameLength_; ++k) out[k] = samples[k * channels_ + c];
    WriteSamples(slot, out, frameLength_, 1);
  }
}

void OutputWav::OpenFile(int channel, int tag) {
  const unsigned bit = 1u << channel;
  const bool othersOpen = (active_ & ~bit) != 0;
  active_ |= bit;
  if (!split_ && othersOpen) return;  // the open file takes this channel too

  Slot &slot = slots_[split_ ? channel : 0];
  Md5Init(&slot.md5);
  wxString base, alt;
  if (split_) {
    base = worker_->GetChannelOutputName(channel);
    alt = worker_->GetChannelOutputAltName(channel);
    slot.fileChannels = 1;
  } else {
    // The names of the channel that opens the file: the other channel's may be stale.
    base = worker_->GetOutputName(channel);
    alt = worker_->GetOutputAltName(channel);
    slot.fileChannels = channels_;
  }
  const wxString extension = codeBits_ != 0 ? ".q4v" : ".wav";
  const wxString sep = wxFileName::GetPathSeparator();
  const wxString folder = settings_->outputDirectory + sep + input_->relativeFolder + sep;

  slot.ok = true;
  slot.overflow = false;
  slot.position = 0;
  slot.dataEnd = 0;
  slot.q4vTotal = 0;
  slot.frames = 0;
  slot.callsSeen = false;
  slot.buffer.clear();
  slot.opener = channel;
  if (!split_) {
    GuanoMetadata &segment = worker_->GetSegmentMetadata(channel);
    slot.openerTimestamp = segment.Get("Timestamp");
    slot.openerOffset = segment.Get("QB|*OFFSET");
    slot.openerAlsoOffset = segment.Get("QB|Noctivagrant|Offset");
    slot.openerPosition = segment.Get("Loc Position");
    slot.openerRecord = worker_->GetRecorderRecord(channel);
  }

  // A file that does not open leaves the channel marked open without a file until its
  // segment ends: a retry at every frame would log (and claim a name) at every frame.
  const wxString refusal =
      codeBitsValid_
          ? wxString()
          : wxString::Format("Q4V compression of %d bits cannot code frames of %d samples", codeBits_, frameLength_);
  if (!filer_.Open(&slot.out, input_, folder, base, alt, extension, refusal)) return;
  WriteHeader(slot, rate_ / timeExpansion_);
}

void OutputWav::WriteHeader(Slot &slot, int rate) {
  const int channels = slot.fileChannels;
  uint8_t h[kQ4vHeaderBytes] = {};
  memcpy(h, "RIFF", 4);
  memcpy(h + 8, "WAVEfmt ", 8);
  PutU16(h + 22, static_cast<unsigned>(channels));
  PutU32(h + 24, static_cast<uint32_t>(rate));
  PutU16(h + 34, 16);
  if (codeBits_ == 0) {
    PutU32(h + 16, 16);
    PutU16(h + 20, 1);
    PutU32(h + 28, static_cast<uint32_t>(static_cast<int64_t>(rate) * channels * 2));
    PutU16(h + 32, static_cast<unsigned>(channels * 2));
    memcpy(h + 36, "data", 4);
    Append(slot, h, kPcmHeaderBytes);
    return;
  }
  // One frame per block.
  const int blockBytes = Q4vBlockBytes(codeBits_, frameLength_);
  PutU32(h + 16, 18);
  PutU16(h + 20, 0x5142);
  PutU32(h + 28, static_cast<uint32_t>(static_cast<int64_t>(rate) * blockBytes * channels / frameLength_));
  PutU16(h + 32, static_cast<unsigned>(channels * blockBytes));
  memcpy(h + 38, "fact", 4);
  PutU32(h + 42, 4);
  memcpy(h + 50, "data", 4);
  Append(slot, h, kQ4vHeaderBytes);
}

void OutputWav::WriteSamples(Slot &slot, const int16_t *samples, int perChannel, int channels) {
  if (slot.overflow) return;
  const size_t count = static_cast<size_t>(perChannel) * channels;
  const int headerBytes = codeBits_ != 0 ? kQ4vHeaderBytes : kPcmHeaderBytes;
  const size_t fileBytes =
      codeBits_ != 0 ? static_cast<size_t>(channels) * Q4vBlockBytes(codeBits_, perChannel) : count * 2;
  if (slot.position - headerBytes + static_cast<int64_t>(fileBytes) > kMaxDataBytes) {
    // The segment no longer fits a RIFF file: it fails rather than wrap its sizes.
    slot.overflow = true;
    slot.ok = false;
    slot.out.failure = "the segment is too long for a WAV file (4 GB)";
    return;
  }
  const int16_t *little = samples;
  int16_t swapped[256];
  if (kBigEndianHost) {
    for (size_t i = 0; i < count; ++i) {
      const uint16_t v = static_cast<uint16_t>(samples[i]);
      swapped[i] = static_cast<int16_t>((v >> 8) | (v << 8));
    }
    little = swapped;
  }
  // The fingerprint is of the samples themselves, before any compression.
  Md5Update(&slot.md5, little, count * 2);
  ++slot.frames;
  if (codeBits_ == 0) {
    Append(slot, little, count * 2);
    return;
  }
  slot.q4vTotal += static_cast<uint32_t>(count);
  uint32_t *words = q4vWords_.data();
  bool encoded;
  if (codeBits_ == 4 || codeBits_ == 6 || codeBits_ == 8) {
    encoded = Q4vEncodeBlockPacked(samples, words, codeBits_, perChannel, channels) != nullptr;
  } else {
    uint32_t *cursor = words;
    encoded = Q4vEncodeBlock(samples, &cursor, codeBits_, perChannel, channels);
  }
  if (!encoded && slot.ok) {
    slot.ok = false;
    slot.out.failure = "Q4V encoding failed";
  }
  Q4vWordsToLE(words, fileBytes / 4);
  Append(slot, words, fileBytes);
}

void OutputWav::Append(Slot &slot, const void *bytes, size_t n) {
  // A file that failed is dropped at its end: nothing more is written into it.
  if (n == 0 || !slot.ok) return;
  slot.position += static_cast<int64_t>(n);
  if (slot.buffer.size() + n > kWriteBuffer) Flush(slot);
  if (n >= kWriteBuffer) {
    if (!filer_.WroteAll(slot.out, slot.out.file->Write(bytes, n), n)) slot.ok = false;
    return;
  }
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  slot.buffer.insert(slot.buffer.end(), p, p + n);
}

void OutputWav::Flush(Slot &slot) {
  if (!slot.ok) slot.buffer.clear();
  if (slot.buffer.empty()) return;
  if (!filer_.WroteAll(slot.out, slot.out.file->Write(slot.buffer.data(), slot.buffer.size()), slot.buffer.size())) {
    slot.ok = false;
  }
  slot.buffer.clear();
}

void OutputWav::WriteAt(Slot &slot, int64_t offset, uint32_t value) {
  if (!slot.ok) return;
  uint8_t bytes[4];
  PutU32(bytes, value);
  if (!slot.out.file->Seek(offset) || !filer_.WroteAll(slot.out, slot.out.file->Write(bytes, 4), 4)) slot.ok = false;
}

bool OutputWav::ChannelIsNoise(int channel) const {
  return filer_.IsNoise(analysis_ ? analysis_->GetValidPulseCount(channel) : 0, channel);
}

void OutputWav::DropInput() {
  active_ = 0;
  for (Slot &slot : slots_) {
    OutputFiler::Discard(&slot.out);
    slot.buffer.clear();
  }
  filer_.WithdrawKept(input_);
}

void OutputWav::CloseFile(int channel) {
  if (channel < 0 || channel >= kMaxChannels) return;
  const unsigned bit = 1u << channel;
  if (!(active_ & bit)) return;
  active_ &= ~bit;
  Slot &slot = slots_[split_ ? channel : 0];
  if (!slot.out.file) return;
  // Judged per channel as each one ends: in an interleaved file a detection on
  // channel 1 alone counts by channel 1's pulses.
  if (!ChannelIsNoise(channel)) slot.callsSeen = true;
  if (!split_ && active_ != 0) return;
  Finish(slot, channel);
}

void OutputWav::Finish(Slot &slot, int channel) {
  // The worker writes the rows of the channel that ended from this metadata: for an
  // interleaved file that is the channel whose end closes it.
  GuanoMetadata &meta = worker_->GetHandedMetadata(stage_, channel);
  RecordingInfo &record = split_ ? worker_->GetRecorderRecord(channel) : slot.openerRecord;
  if (!split_) {
    // The file starts with the segment that opened it and lasts as long as it ran.
    if (!slot.openerTimestamp.empty()) meta.Set("Timestamp", slot.openerTimestamp);
    meta.Set("QB|*OFFSET", slot.openerOffset);
    meta.Set("QB|Noctivagrant|Offset", slot.openerAlsoOffset);
    if (!slot.openerPosition.empty()) meta.Set("Loc Position", slot.openerPosition);
    if (rate_ > 0) {
      char length[64];
      snprintf(length, sizeof length, "%.06f", static_cast<double>(slot.frames) * frameLength_ / rate_);
      meta.Set("Length", wxString::FromUTF8(length));
    }
  }

  record.timeExpansion = timeExpansion_;
  meta.Set("Samplerate", Int(rate_));
  meta.Set("QB|*NCHANNELS", Int(slot.fileChannels));
  // The output's own factor, never one copied from the input (that would misstate the
  // file); a file in real time has none, so its profile is the input's.
  meta.Set("TE", timeExpansion_ > 1 ? Int(timeExpansion_) : wxString());
  if (split_ && channel <= 1) {
    meta.Set("QB|Cricketbox|Audio settings", meta.Get(channel == 0 ? "QB|*SETTINGS0" : "QB|*SETTINGS1"));
  }
  uint8_t digest[16];
  Md5Final(digest, &slot.md5);
  meta.Set("QB|Noctivagrant|Fingerprint", Base64Encode(digest, 16));

  slot.dataEnd = slot.position;
  const uint8_t zero = 0;
  // A chunk the program's own reader would skip loses the detection's metadata: the
  // longest texts give way in the file instead (the tables keep them whole).
  std::vector<wxString> shortened;
  bool fitted = record.ComposeQbmdWithin(GuanoMetadata::kMaxChunkBytes, &shortened) && shortened.empty();
  std::vector<uint8_t> chunk = record.composed;
  record.AppendVoiceNoteBytes(chunk);
  Append(slot, chunk.data(), chunk.size());
  if (slot.position & 1) Append(slot, &zero, 1);

  meta.Set("QB|Noctivagrant|Conversion", zeroCrossing_ ? "ZC to WAV" : qbc_ ? "QBC to WAV" : "");
  if (split_ && channels_ > 1) meta.Set("QB|Noctivagrant|Channel", Int(channel));
  if (codeBits_ != 0) meta.Set("QB|Noctivagrant|Compression", wxString::Format("Q4V-%d", codeBits_));
  fitted = meta.ComposeWithin(GuanoMetadata::kMaxChunkBytes, &shortened) && shortened.empty() && fitted;
  if (!fitted) {
    worker_->GetBatch()->SayOnce(
        wxString::Format(kMetadataShortened, static_cast<unsigned long long>(GuanoMetadata::kMaxChunkBytes)));
  }
  if (meta.ComposedLength() > 0) {
    uint8_t head[8];
    memcpy(head, "guan", 4);
    PutU32(head + 4, static_cast<uint32_t>(meta.ComposedLength()));
    Append(slot, head, 8);
    Append(slot, meta.ComposedText(), meta.ComposedLength());
    if (slot.position & 1) Append(slot, &zero, 1);
  }

  Flush(slot);
  WriteAt(slot, kRiffSizeOffset, static_cast<uint32_t>(slot.position - 8));
  if (codeBits_ != 0) {
    WriteAt(slot, kQ4vTotalOffset, slot.q4vTotal);
    WriteAt(slot, kQ4vDataSizeOffset, static_cast<uint32_t>(slot.dataEnd - kQ4vHeaderBytes));
  } else {
    WriteAt(slot, kPcmDataSizeOffset, static_cast<uint32_t>(slot.dataEnd - kPcmHeaderBytes));
  }

  const bool noise = !zeroCrossing_ && settings_->noiseOutput >= 1 && tag_ == 0 && !slot.callsSeen;
  const OutputFiler::Fate fate = !slot.ok                      ? OutputFiler::kFailed
                                 : !noise                      ? OutputFiler::kKeep
                                 : settings_->noiseOutput == 2 ? OutputFiler::kMoveToNoise
                                                               : OutputFiler::kDropAsNoise;
  filer_.Settle(&slot.out, fate, tag_, channel, input_, meta, input_->wavOutputs, input_->wavScrubbed);
}
