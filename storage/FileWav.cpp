#include "storage/FileWav.h"

#include "foundation/ByteView.h"
#include "foundation/VirtualFile.h"
#include "storage/ReaderSettings.h"
#include "storage/Vfs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kBufferSamples = 65536;
constexpr int kFrameSamples = 256;
constexpr uint32_t kMaxExtensionKept = 65536;  // a format extension is never near this
constexpr uint16_t kQ4vTag = 0x5142;
constexpr uint16_t kExtensibleTag = 0xFFFE;

// What a format tag (or an extensible header's sub-format) holds, in words; empty for
// one this reader has no name for.
wxString SampleFormatName(unsigned tag) {
  switch (tag) {
    case 1: return "PCM samples";
    case 2: return "ADPCM samples";
    case 3: return "floating-point samples";
    case 6: return "A-law samples";
    case 7: return "mu-law samples";
    case 0x11: return "IMA ADPCM samples";
    case 0x50: return "MPEG audio";
    case 0x55: return "MP3 audio";
    default: return wxString();
  }
}

// Why an extensible format chunk is not read, empty when it holds 8- or 16-bit PCM:
// its extension is the 2-byte size, the valid bits, the channel mask and the
// sub-format's GUID, whose last 14 bytes are those of every tag-derived sub-format.
wxString ExtensibleRefusal(const std::vector<uint8_t> &ext, unsigned bits) {
  static const uint8_t kBase[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  if (ext.size() < 24) return "Unsupported WAV format: an extensible header without its sub-format";
  const ByteView v(ext.data(), ext.size());
  bool ok = true;
  const unsigned validBits = ReadU16LE(v, 2, &ok);
  const unsigned sub = ReadU16LE(v, 8, &ok);
  if (std::memcmp(ext.data() + 10, kBase, sizeof kBase) != 0)
    return "extensible WAV with a sub-format this program does not know is not supported";
  if (sub != 1) {
    const wxString name = SampleFormatName(sub);
    if (sub == 3) return wxString::Format("extensible WAV with %u-bit floating-point samples is not supported", bits);
    return "extensible WAV with " + (name.empty() ? wxString("a sub-format this program does not know") : name) +
           " is not supported";
  }
  if (bits != 8 && bits != 16) return wxString::Format("extensible WAV with %u-bit samples is not supported", bits);
  // 0 is what some writers leave for "all of them".
  if (validBits != bits && validBits != 0)
    return wxString::Format("extensible WAV with %u valid bits in %u-bit samples is not supported", validBits, bits);
  return wxString();
}

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

void SwapSamples(int16_t *s, size_t n) {
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(Swap16(static_cast<uint16_t>(s[i])));
}

bool SameId(const char *id, const char *what) { return std::memcmp(id, what, 4) == 0; }

// Chunk ids are four printable characters; audio bytes seldom are.
bool IsChunkId(const char *id) {
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Leading decimal digits of a text, saturating at INT_MAX.
int LeadingNumber(const wxString &text) {
  long long v = 0;
  for (wxUniChar c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

}  // namespace

FileWav::FileWav(const wxFileName &name, const ReaderSettings &settings, int teOverride, bool writable,
                 const wxString &localCopy)
    : FileWav(name, settings, teOverride, localCopy.empty() ? name.GetFullPath() : localCopy,
              std::unique_ptr<VirtualFile>()) {
  Open(writable);
}

FileWav::FileWav(const wxFileName &name, std::unique_ptr<VirtualFile> opened, const ReaderSettings &settings,
                 int teOverride)
    : FileWav(name, settings, teOverride, name.GetFullPath(), std::move(opened)) {
  openMode_ = "rb";
  if (!file_ || !file_->IsOpened()) {
    // An object the store did not hand over is a read that failed.
    readFailed_ = file_ && file_->IsCloud();
    Fail("open failed: " + (file_ ? file_->GetLastError() : wxString("no file")));
    file_.reset();
    return;
  }
  ReadStructure();
}

FileWav::FileWav(const wxFileName &name, const ReaderSettings &settings, int teOverride, const wxString &openPath,
                 std::unique_ptr<VirtualFile> file)
    : FileBase(0, 0),
      lent_(settings.buffers ? &settings.buffers->wav : nullptr),
      name_(name),
      openPath_(openPath),
      file_(std::move(file)),
      gpsFuzz_(settings.gpsFuzz),
      audible_(settings.globalMode != 0),
      removeDc_(settings.removeDc),
      q4vStream_(lent_ ? &lent_->q4v : nullptr) {
  BorrowBuffers();
  Md5Init(&md5_);
  timeExpansion_ = std::max(teOverride, 0);
  if (audible_ && timeExpansion_ == 0) timeExpansion_ = 1;
}

FileWav::~FileWav() {
  if (!lent_) return;
  ReaderBuffers::GiveBack(buffer_, &lent_->samples);
  ReaderBuffers::GiveBack(raw_, &lent_->bytes);
}

void FileWav::BorrowBuffers() {
  if (!lent_) return;
  ReaderBuffers::Borrow(buffer_, &lent_->samples);
  ReaderBuffers::Borrow(raw_, &lent_->bytes);
}

int FileWav::GetSampleCount() const { return static_cast<int>(std::min<int64_t>(samplesPerChannel_, INT_MAX)); }

int FileWav::GetSampleRate() const {
  const int64_t rate = static_cast<int64_t>(storedRate_) * std::max(timeExpansion_, 1);
  return static_cast<int>(std::min<int64_t>(rate, INT_MAX));
}

void FileWav::Fail(const wxString &message) {
  if (!error_.empty()) error_ += "; ";
  error_ += message;
}

void FileWav::NoteReadFailure(const char *what) {
  if (readFailed_) return;
  readFailed_ = true;
  Fail(wxString(what) + ": " + (file_ ? file_->GetLastError() : wxString("no file")));
}

bool FileWav::ReadExact(void *buffer, size_t n) {
  if (file_ && file_->ReadFully(buffer, n)) return true;
  if (file_ && file_->Error()) NoteReadFailure("read failed");
  return false;
}

bool FileWav::SeekTo(int64_t position) { return file_ && position >= 0 && file_->Seek(position); }

int64_t FileWav::BytesLeft() const {
  const int64_t at = file_ ? file_->Tell() : -1;
  return at < 0 || at > fileLength_ ? 0 : fileLength_ - at;
}

// ---------------------------------------------------------------- opening

void FileWav::Open(bool writable) {
  writable_ = writable && wxFileName::IsFileWritable(openPath_);
  openMode_ = writable_ ? "r+b" : "rb";
  file_.reset(new VirtualFile(openPath_, openMode_));
  if (!file_->IsOpened() && writable_) {
    writable_ = false;
    openMode_ = "rb";
    file_.reset(new VirtualFile(openPath_, openMode_));
  }
  if (!file_->IsOpened()) {
    // An object the store did not hand over is a read that failed.
    readFailed_ = file_->IsCloud();
    Fail("open failed: " + file_->GetLastError());
    file_.reset();
    return;
  }
  ReadStructure();
}

void FileWav::ReadStructure() {
  fileLength_ = std::max<int64_t>(file_->Length(), 0);

  uint8_t head[12];
  int64_t headerPos = 0;
  if (!ReadExact(head, sizeof head)) {
    if (!readFailed_) Fail("read failed");
    return;
  }
  // Some tools put other RIFF forms (an index, a thumbnail) in front.
  while (SameId(reinterpret_cast<char *>(head), "RIFF") && !SameId(reinterpret_cast<char *>(head + 8), "WAVE")) {
    bool ok = true;
    const uint32_t size = ReadU32LE(ByteView(head, sizeof head), 4, &ok);
    // In 64 bits: a size near 4 GB summed in 32 would wrap back onto the
    // same form, and the walk would never end.
    headerPos += 12 + (size >= 4 ? static_cast<int64_t>(size) - 4 : 0);
    if (headerPos + 12 > fileLength_ || !SeekTo(headerPos) || !ReadExact(head, sizeof head)) {
      if (!readFailed_) Fail("read failed");
      return;
    }
  }
  const ByteView h(head, sizeof head);
  bool ok = true;
  const char *magic = reinterpret_cast<const char *>(head);
  if ((SameId(magic, "RIFF") || SameId(magic, "RF64") || SameId(magic, "BW64")) && SameId(magic + 8, "WAVE")) {
    // The 64-bit forms (a writer past 4 GiB) put the sizes that do not fit in a
    // "ds64" chunk first.
    aiff_ = false;
    rf64_ = !SameId(magic, "RIFF");
  } else if (SameId(magic, "FORM") && SameId(magic + 8, "AIFF")) {
    aiff_ = true;
  } else {
    Fail("bad header");
    return;
  }
  metadata_.SetContainer(headerPos + 4, aiff_);
  const uint32_t containerSize = aiff_ ? ReadU32BE(h, 4, &ok) : ReadU32LE(h, 4, &ok);
  WalkChunks(headerPos + 12, containerSize);
  // A chunk the file layer could not deliver is no chunk the file lacks: the cause
  // is the error, not a missing data chunk.
  if (file_->Error()) NoteReadFailure("read failed");
  if (readFailed_) return;
  if (firstSampleFound_) TakeAudioPast32Bits();
  if (readFailed_) return;

  if (!firstSampleFound_ && error_.empty())
    Fail(aiff_ ? "No SSND chunk with samples found" : "No data chunk with samples found");
  // A first sample makes the recording readable: what went wrong in chunks
  // around it (a second format chunk, a header cut by the end of the card)
  // stays in the error text.
  if (!firstSampleFound_) return;
  if (!SeekTo(firstSamplePos_)) {
    Fail("Seek to sample failed");
    return;
  }
  bytePosition_ = firstSamplePos_;
  if (!CompleteMetadata()) return;

  buffer_.assign(kBufferSamples, 0);
  if (bytesPerSample_ == 1) raw_.assign(kBufferSamples, 0);
  if (q4v_) {
    q4vStream_.Start(firstSamplePos_, samplesPerChannel_, fileLength_);
    // Damaged blocks are silence; a recording of nothing else is none.
    if (!q4vStream_.HasIntactBlock(*file_)) {
      if (file_->Error()) NoteReadFailure("read failed");
      Fail("no intact Q4V block in the data chunk");
      return;
    }
  }
  ok_ = true;
}

void FileWav::WalkChunks(int64_t position, uint32_t containerSize) {
  int64_t remaining = containerSize >= 4 ? static_cast<int64_t>(containerSize) - 4 : 0;
  // A size of 0 is a header its writer never finished: the chunks run to the end of
  // the file.
  if (containerSize == 0) remaining = std::max<int64_t>(0, fileLength_ - position);
  int index = 0;
  while (remaining > 0) {
    uint8_t header[8];
    if (!SeekTo(position) || !ReadExact(header, sizeof header)) {
      SeekTo(position);
      break;
    }
    const ByteView h(header, sizeof header);
    bool ok = true;
    char id[4];
    std::memcpy(id, header, 4);
    const uint32_t size = aiff_ ? ReadU32BE(h, 4, &ok) : ReadU32LE(h, 4, &ok);
    const int64_t rounded = static_cast<int64_t>(size) + (size & 1);
    if (firstSampleFound_ && IsChunkId(id)) ++chunksAfterAudio_;
    // After the audio, bytes that are no chunk (the zeros of a file allocated ahead of
    // its recording) end the walk: stepping through them 8 bytes at a time would take
    // as long as the file is large.
    if (firstSampleFound_ && !IsChunkId(id)) break;
    if (rounded + 8 > remaining + 1) {
      // A recorder stopped mid-write leaves the audio chunk's size
      // claiming more than the file holds; what is there still plays.
      const bool audio = SameId(id, aiff_ ? "SSND" : "data");
      if (audio && !firstSampleFound_) {
        HandleChunk(id, size, position, index);
        ++index;
      }
      break;
    }
    const Walk next = HandleChunk(id, size, position, index);
    ++index;
    position += 8 + rounded;
    remaining = rounded + 8 >= remaining ? 0 : remaining - (rounded + 8);
    if (next == Walk::kStop) break;
  }
  metadata_.NoteWalkEnd(position, index);
}

FileWav::Walk FileWav::HandleChunk(const char id[4], uint32_t size, int64_t start, int index) {
  const int64_t dataStart = start + 8;
  if (!aiff_ && SameId(id, "fmt ")) {
    ReadFmt(size);
  } else if (!aiff_ && SameId(id, "fact")) {
    ++factChunks_;
    uint8_t b[4];
    if (!ReadExact(b, sizeof b)) {
      Fail("Failed to read format header");
    } else {
      bool ok = true;
      factTotal_ = ReadU32LE(ByteView(b, sizeof b), 0, &ok);
    }
  } else if (rf64_ && index == 0 && SameId(id, "ds64")) {
    uint8_t b[24];
    if (size >= 24 && ReadExact(b, sizeof b)) {
      bool ok = true;
      const ByteView v(b, sizeof b);
      const uint64_t data = ReadU32LE(v, 8, &ok) | static_cast<uint64_t>(ReadU32LE(v, 12, &ok)) << 32;
      if (data <= static_cast<uint64_t>(INT64_MAX)) ds64DataSize_ = static_cast<int64_t>(data);
    }
  } else if (!aiff_ && SameId(id, "data")) {
    return ReadData(size, dataStart);
  } else if (aiff_ && SameId(id, "COMM")) {
    return ReadComm();
  } else if (aiff_ && SameId(id, "SSND")) {
    return ReadSsnd(size, dataStart);
  } else if ((SameId(id, "qbmd") || SameId(id, "guan")) && size > GuanoMetadata::kMaxChunkBytes) {
    // The recording is still analysed, without that chunk's metadata.
    Warn(wxString::Format("%s chunk of %u bytes skipped, above the limit of %llu bytes",
                          wxString(id, wxConvISO8859_1, 4), static_cast<unsigned>(size),
                          static_cast<unsigned long long>(GuanoMetadata::kMaxChunkBytes)));
  } else if (SameId(id, "qbmd")) {
    info.ReadQbmd(*file_, size, gpsFuzz_);
    metadata_.NoteQbmd(start, index);
  } else if (SameId(id, "guan")) {
    meta.ReadChunk(*file_, size, gpsFuzz_);
    hasGuano_ = true;
    metadata_.NoteGuano(start, index);
  }
  return Walk::kGoOn;
}

void FileWav::ReadFmt(uint32_t size) {
  if (++formatChunks_ > 1) {
    Fail("Multiple format headers");
    return;
  }
  uint8_t b[16];
  if (size < 16 || !ReadExact(b, sizeof b)) {
    Fail("Failed to read format header");
    return;
  }
  const ByteView v(b, sizeof b);
  bool ok = true;
  unsigned tag = ReadU16LE(v, 0, &ok);
  const int c = ReadU16LE(v, 2, &ok);
  const uint32_t r = ReadU32LE(v, 4, &ok);
  const uint32_t byteRate = ReadU32LE(v, 8, &ok);
  unsigned align = ReadU16LE(v, 12, &ok);
  const unsigned bits = ReadU16LE(v, 14, &ok);

  std::vector<uint8_t> extension;
  if (size >= 17) extension = ReadFmtExtension(size);

  if (tag == kExtensibleTag) {
    // The standard's other way of saying PCM (what ffmpeg writes above 48 kHz): read
    // as such when it is 8- or 16-bit PCM, refused in words otherwise.
    const wxString refusal = ExtensibleRefusal(extension, bits);
    if (!refusal.empty()) {
      Fail(refusal);
      return;
    }
    tag = 1;
  }
  if (tag != 1 && tag != kQ4vTag) {
    const wxString name = SampleFormatName(tag);
    Fail(wxString::Format("Unsupported WAV format %u", tag) + (name.empty() ? wxString() : " (" + name + ")"));
    return;
  }
  if (c < 1 || c > 2) {
    Fail(wxString::Format("Unsupported channel count %d", c));
    return;
  }
  const uint64_t rc = static_cast<uint64_t>(r) * c;
  // Two shapes some recorders write for 16-bit audio: stereo declared with
  // the mono block align and byte rate, and a block align of 0.
  const bool monoDeclaredStereo = bits == 16 && align == 2 && byteRate == 2ull * r && c == 2;
  const bool zeroAlign = bits == 16 && align == 0;
  const bool consistent16 = bits == 16 && align == 2u * c && byteRate == 2 * rc;
  if (monoDeclaredStereo) align = 4;
  if (zeroAlign) align = 2 * c;

  if (tag == 1) {
    if (consistent16 || monoDeclaredStereo || zeroAlign) {
      bytesPerSample_ = 2;
    } else if (bits == 8 && align == static_cast<unsigned>(c) && byteRate == rc) {
      bytesPerSample_ = 1;
    } else {
      Fail("Not an 8-bit or 16-bit WAV file");
      return;
    }
  } else {
    if (bits != 16) {
      Fail("Not an 8-bit or 16-bit WAV file");
      return;
    }
    q4v_ = true;
    bytesPerSample_ = 2;
    if (!q4vStream_.SetLayout(c, align, byteRate, r)) {
      Fail(wxString::Format("Unsupported Q4V block layout (block align %u, byte rate %u)", align, byteRate));
      return;
    }
  }
  if (r < 1 || r > INT_MAX) {
    Fail(wxString::Format("Unsupported sample rate %u", r));
    return;
  }
  channels_ = c;
  storedRate_ = static_cast<int>(r);
  formatValid_ = true;
}

std::vector<uint8_t> FileWav::ReadFmtExtension(uint32_t size) {
  const uint32_t extra = size - 16;
  if (static_cast<int64_t>(extra) > BytesLeft()) {
    Fail("Read past format chunk failed");
    return {};
  }
  std::vector<uint8_t> ext(std::min(extra, kMaxExtensionKept));
  if (!ReadExact(ext.data(), ext.size())) {
    Fail("Read past format chunk failed");
    return {};
  }
  ReadHiddenText(ext);
  return ext;
}

void FileWav::ReadHiddenText(const std::vector<uint8_t> &ext) {
  if (ext.size() < 21) return;
  // Text from the third byte (after the extension's own size) to a zero.
  const char *text = reinterpret_cast<const char *>(ext.data() + 2);
  const size_t length = strnlen(text, ext.size() - 2);
  const std::string s(text, length);
  const std::string marker = "MMMMMMMMM";
  const size_t open = s.find(marker);
  if (open == std::string::npos) return;
  const size_t from = open + marker.size();
  const size_t close = s.find(marker, from);
  if (close == std::string::npos) return;
  const std::string inner = s.substr(from, close - from);
  const size_t te = inner.find("<&");
  if (te != std::string::npos) {
    const size_t teEnd = inner.find("&>", te + 2);
    if (teEnd != std::string::npos)
      fmtTimeExpansion_ = LeadingNumber(wxString::FromUTF8(inner.substr(te + 2, teEnd - te - 2)));
  }
  const size_t note = inner.find("!]");
  if (note != std::string::npos) fmtNote_ = wxString::FromUTF8(inner.substr(note + 2));
}

FileWav::Walk FileWav::ReadComm() {
  if (++formatChunks_ > 1) {
    Fail("Multiple format headers");
    return Walk::kGoOn;
  }
  uint8_t b[18];
  if (!ReadExact(b, sizeof b)) {
    Fail("Failed to read comm header");
    return Walk::kGoOn;
  }
  const ByteView v(b, sizeof b);
  bool ok = true;
  const int c = ReadU16BE(v, 0, &ok);
  aiffFrames_ = ReadU32BE(v, 2, &ok);
  const int bits = ReadU16BE(v, 6, &ok);
  const unsigned exponentField = ReadU16BE(v, 8, &ok);
  const uint64_t mantissa = (static_cast<uint64_t>(ReadU32BE(v, 10, &ok)) << 32) | ReadU32BE(v, 14, &ok);
  if (c < 1 || c > 2) {
    Fail(wxString::Format("Unsupported channel count %d", c));
    return Walk::kGoOn;
  }
  if (bits < 1 || bits > 16) {
    Fail("Not an 8-bit or 16-bit WAV file");
    return Walk::kStop;
  }
  // The integer part of the extended float: its top (exponent - 16382)
  // mantissa bits. Negative rates and rates of 2^32 or more are refused.
  const int e = static_cast<int>(exponentField & 0x7FFF) - 16382;
  if ((exponentField & 0x8000) != 0 || e > 32) {
    Fail("Unsupported AIFF sample rate");
    return Walk::kGoOn;
  }
  const uint64_t rate = e <= 0 ? 0 : mantissa >> (64 - e);
  if (rate < 1 || rate > INT_MAX) {
    Fail(wxString::Format("Unsupported sample rate %llu", static_cast<unsigned long long>(rate)));
    return Walk::kGoOn;
  }
  channels_ = c;
  bytesPerSample_ = bits <= 8 ? 1 : 2;
  storedRate_ = static_cast<int>(rate);
  formatValid_ = true;
  return Walk::kGoOn;
}

FileWav::Walk FileWav::ReadData(uint32_t size32, int64_t dataStart) {
  // The 64-bit form says its data size in its "ds64" chunk, the 32-bit field holding
  // 0xFFFFFFFF.
  const int64_t size = rf64_ && size32 == 0xFFFFFFFFu && ds64DataSize_ >= 0 ? ds64DataSize_ : size32;
  if (firstSampleFound_) return Walk::kGoOn;
  if (formatChunks_ != 1) {
    Fail("No format header found");
    return Walk::kGoOn;
  }
  if (!formatValid_) return Walk::kGoOn;
  if (q4v_ && factChunks_ != 1) {
    Fail("No fact header found");
    return Walk::kGoOn;
  }
  // The declared size, not the padded one: an odd 8-bit chunk's pad byte
  // is not a sample. Sizes and counts are claims a recorder stopped mid-write
  // leaves behind (the writer's placeholder 0xFFFFFFFF, a count from before the
  // end): the recording is no longer than the bytes the file holds.
  const int64_t present = std::max<int64_t>(0, fileLength_ - dataStart);
  // A size of 0 with audio behind it is a header its writer never finished (the
  // sizes are written as the file is closed): the audio present is the recording,
  // and nothing after it is a chunk. An empty chunk before further chunks stays empty.
  const bool unfinished = size == 0 && present > 0 && !ChunkHeaderAt(dataStart);
  if (size == 0 && !unfinished) return Walk::kGoOn;
  const int64_t bytes = unfinished ? present : std::min(size, present);
  int64_t count = 0;
  bool uncounted = false;
  if (q4v_) {
    // Only complete blocks decode; a "fact" count of 0 is the same unfinished header.
    const int64_t decodable = bytes / q4vStream_.GetBlockBytes() * q4vStream_.GetBlockSamples();
    uncounted = factTotal_ == 0 && decodable > 0;
    count = uncounted ? decodable : std::min<int64_t>(factTotal_ / channels_, decodable);
  } else {
    count = bytes / bytesPerSample_ / channels_;
  }
  if (count == 0) return Walk::kGoOn;  // an empty data chunk before the real one
  samplesPerChannel_ = count;
  firstSamplePos_ = dataStart;
  firstSampleFound_ = true;
  audioDeclared_ = unfinished ? -1 : static_cast<int64_t>(size);
  if (unfinished) {
    Warn(wxString::Format("data chunk declares 0 bytes: the %lld bytes to the end of the file are read",
                          static_cast<long long>(present)));
  }
  if (uncounted) {
    Warn(wxString::Format("fact chunk counts 0 samples: the %lld samples per channel of its complete blocks are read",
                          static_cast<long long>(count)));
  }
  return unfinished ? Walk::kStop : Walk::kGoOn;
}

bool FileWav::ChunkHeaderAt(int64_t position) {
  uint8_t header[8];
  if (position < 0 || position + 8 > fileLength_ || !SeekTo(position) || !ReadExact(header, sizeof header))
    return false;
  bool ok = true;
  const uint32_t size = aiff_ ? ReadU32BE(ByteView(header, 8), 4, &ok) : ReadU32LE(ByteView(header, 8), 4, &ok);
  return IsChunkId(reinterpret_cast<const char *>(header)) &&
         static_cast<int64_t>(size) + (size & 1) <= fileLength_ - position - 8;
}

void FileWav::TakeAudioPast32Bits() {
  // A writer that went past 4 GiB cannot say so in a 32-bit size: it leaves
  // 0xFFFFFFFF or the size wrapped round. When nothing follows the audio and the size
  // is one of those, the rest of the file is audio. Any other size holds: a file
  // allocated ahead of its recording (a size of 1 MB in 4.4 GB) ends where its
  // writer said.
  if (aiff_ || q4v_ || audioDeclared_ < 0 || chunksAfterAudio_ != 0) return;
  const int64_t present = fileLength_ - firstSamplePos_;
  if (present <= static_cast<int64_t>(UINT32_MAX)) return;
  const int64_t wrapped = present & 0xFFFFFFFFll;
  // An odd size is followed by its pad byte.
  const bool wrappedSize =
      audioDeclared_ == wrapped || ((audioDeclared_ & 1) != 0 && ((audioDeclared_ + 1) & 0xFFFFFFFFll) == wrapped);
  if (audioDeclared_ != 0xFFFFFFFFll && !wrappedSize) return;
  const int64_t count = present / bytesPerSample_ / channels_;
  if (count <= samplesPerChannel_) return;
  samplesPerChannel_ = count;
  Warn(
      wxString::Format("data chunk declares %lld bytes, fewer than the %lld bytes to the end of the file (a "
                       "writer past 4 GiB): all of them are read",
                       static_cast<long long>(audioDeclared_), static_cast<long long>(present)));
}

FileWav::Walk FileWav::ReadSsnd(uint32_t size, int64_t dataStart) {
  if (firstSampleFound_) return Walk::kGoOn;
  uint8_t b[8];
  if (!ReadExact(b, sizeof b)) {
    Fail("Failed to read ssnd header");
    return Walk::kGoOn;
  }
  if (formatChunks_ != 1) {
    Fail("No format header found");
    return Walk::kGoOn;
  }
  if (!formatValid_) return Walk::kGoOn;
  bool ok = true;
  const uint32_t offset = ReadU32BE(ByteView(b, sizeof b), 0, &ok);
  // Only the bytes after the offset and block-size fields (and the offset
  // padding) are samples.
  const int64_t samplesStart = dataStart + 8 + offset;
  const int64_t present = std::max<int64_t>(0, fileLength_ - samplesStart);
  // Sizes of 0 with audio behind them are a header its writer never finished (a
  // pipe cannot be sought back to): the audio present is the recording, as for a
  // WAVE data chunk, and nothing after it is a chunk.
  const bool unfinished = size == 0 && present > 0;
  const int64_t sampleBytes =
      unfinished
          ? present
          : std::min(present, std::max<int64_t>(0, static_cast<int64_t>(size) - 8 - static_cast<int64_t>(offset)));
  const int64_t inBytes = sampleBytes / bytesPerSample_ / channels_;
  const bool uncounted = aiffFrames_ == 0 && inBytes > 0;
  const int64_t count = uncounted ? inBytes : std::min<int64_t>(aiffFrames_, inBytes);
  if (count == 0) return Walk::kGoOn;
  samplesPerChannel_ = count;
  firstSamplePos_ = samplesStart;
  firstSampleFound_ = true;
  if (unfinished) {
    Warn(wxString::Format("SSND chunk declares 0 bytes: the %lld bytes to the end of the file are read",
                          static_cast<long long>(present)));
  } else if (uncounted) {
    Warn(wxString::Format("COMM chunk counts 0 sample frames: the %lld frames of the SSND chunk are read",
                          static_cast<long long>(count)));
  }
  return unfinished ? Walk::kStop : Walk::kGoOn;
}

bool FileWav::CompleteMetadata() {
  if (fmtTimeExpansion_ >= 1 && info.timeExpansion == 0 && storedRate_ <= 96000) info.timeExpansion = fmtTimeExpansion_;
  if (!fmtNote_.empty() && info.notes.empty()) info.notes = fmtNote_;

  if (timeExpansion_ == 0) {
    const wxString te = meta.Get("TE");
    if (info.timeExpansion >= 1) {
      timeExpansion_ = info.timeExpansion;
    } else if (!te.empty()) {
      // "TE:0" or a text without digits would stop time; such files
      // play in real time.
      timeExpansion_ = std::max(LeadingNumber(te), 1);
    } else {
      timeExpansionAssumed_ = storedRate_ <= 96000;
      timeExpansion_ = timeExpansionAssumed_ ? 10 : 1;
    }
  }
  if (static_cast<int64_t>(storedRate_) * timeExpansion_ > INT_MAX) {
    Fail(wxString::Format("Unsupported time expansion %d at %d Hz", timeExpansion_, storedRate_));
    return false;
  }
  const double seconds = static_cast<float>(static_cast<double>(samplesPerChannel_) / storedRate_ / timeExpansion_);
  meta.MergeInfo(info, name_.GetFullName(), gpsFuzz_, storedRate_ * timeExpansion_, seconds);
  meta.Set("QB|*NCHANNELS", wxString::Format("%d", channels_));
  if (!info.location.empty()) position_ = GeoPosition::FromDegrees(info.latitude, info.longitude);
  return true;
}

// ---------------------------------------------------------------- reading

const int16_t *FileWav::ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag) {
  if (!ok_) return nullptr;
  if (fill_ - readIndex_ < static_cast<size_t>(kFrameSamples)) {
    if (end_) return nullptr;
    {
      wxMutexLocker lock(lock_);
      Fill();
    }
    // A final partial frame is dropped (it is in the digest).
    if (fill_ - readIndex_ < static_cast<size_t>(kFrameSamples)) return nullptr;
  }
  const int16_t *frame = buffer_.data() + readIndex_;
  readIndex_ += kFrameSamples;
  bytePosition_ += kFrameSamples * bytesPerSample_;

  if (channelMask) *channelMask = (1 << channels_) - 1;
  if (latitude) *latitude = position_.FixedLatitude();
  if (longitude) *longitude = position_.FixedLongitude();
  if (tag) *tag = 0;
  if (!removeDc_) return frame;
  dc_.Apply(frame, channels_, frame_);
  return frame_;
}

void FileWav::Fill() {
  bufferStart_ = totalBuffered_;
  fill_ = 0;
  readIndex_ = 0;
  const int64_t total = samplesPerChannel_ * channels_;
  const size_t want =
      static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(kBufferSamples, total - samplesRead_)));
  size_t got = 0;
  if (want > 0 && file_) {
    if (q4v_)
      got = FillQ4v(want);
    else if (bytesPerSample_ == 1)
      got = FillPcm8(want);
    else
      got = FillPcm16(want);
  }
  // A read error is not the end of the recording: the reader stops being ok, so that
  // its owner names the input as failed instead of keeping a shorter analysis.
  if (file_ && file_->Error()) {
    NoteReadFailure("Read of samples failed");
    ok_ = false;
  }
  fill_ = got;
  samplesRead_ += got;
  totalBuffered_ += got;
  // Any short read ends the recording: a fill that stopped early would
  // otherwise leave a frame half made of the previous buffer's samples.
  if (got < want || samplesRead_ >= total) end_ = true;

  if (bufferStart_ == hashed_ && !digestDone_) {
    HashSamples(&md5_, buffer_.data(), got);
    hashed_ += got;
  }
  if (end_ && !digestDone_) {
    Md5Final(digest_, &md5_);
    digestDone_ = true;
  }
  if (end_ && q4v_ && !lossSaid_) {
    // Damaged blocks passed over are said once the data has ended.
    lossSaid_ = true;
    const wxString remark = q4vStream_.LossRemark(GetSampleRate());
    if (!remark.empty()) Warn(remark);
  }
}

size_t FileWav::ReadSampleBytes(uint8_t *out, size_t bytes) {
  size_t got = 0;
  while (got < bytes) {
    const int64_t r = file_->Read(out + got, bytes - got);
    if (r <= 0) {
      if (r < 0 || file_->Error()) NoteReadFailure("Read of samples failed");
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t FileWav::FillPcm16(size_t want) {
  // Half a sample at the end is dropped.
  const size_t samples = ReadSampleBytes(reinterpret_cast<uint8_t *>(buffer_.data()), want * 2) / 2;
  if (aiff_ == HostIsLittleEndian()) SwapSamples(buffer_.data(), samples);
  return samples;
}

size_t FileWav::FillPcm8(size_t want) {
  const size_t got = ReadSampleBytes(raw_.data(), want);
  // WAVE stores unsigned bytes (128 = silence), AIFF signed ones.
  if (aiff_) {
    for (size_t i = 0; i < got; ++i) buffer_[i] = static_cast<int16_t>(static_cast<int8_t>(raw_[i]) * 256);
  } else {
    for (size_t i = 0; i < got; ++i) buffer_[i] = static_cast<int16_t>((raw_[i] - 128) * 256);
  }
  return got;
}

size_t FileWav::FillQ4v(size_t want) {
  wxString why;
  const size_t got = q4vStream_.Read(*file_, buffer_.data(), want, &why);
  // A short read ends the recording (Fill).
  if (!why.empty()) Fail(why);
  return got;
}

void FileWav::SeekToFrame(int frame) {
  if (!ok_) return;
  wxMutexLocker lock(lock_);
  const int64_t t = static_cast<int64_t>(std::max(frame, 0)) * kFrameSamples;
  if (t >= bufferStart_ && t < bufferStart_ + static_cast<int64_t>(fill_)) {
    readIndex_ = static_cast<size_t>(t - bufferStart_);
    return;
  }
  fill_ = 0;
  readIndex_ = 0;
  totalBuffered_ = t;
  bufferStart_ = t;
  end_ = false;
  samplesRead_ = t;
  if (!q4v_) {
    const int64_t at = firstSamplePos_ + t * bytesPerSample_;
    if (!SeekTo(at)) {
      Fail("Seek to sample failed");
      end_ = true;
    }
    bytePosition_ = at;
    return;
  }
  bytePosition_ = q4vStream_.PlaceAt(t);
  if (!SeekTo(bytePosition_)) {
    Fail("Seek to sample failed");
    end_ = true;
    return;
  }
  wxString why;
  if (!q4vStream_.DecodeFrom(*file_, t, &why)) {
    if (!why.empty()) Fail(why);
    Fail("Decompress to sample failed");
    end_ = true;
  }
}

// ---------------------------------------------------------------- writable files

bool FileWav::Reopen() {
  file_.reset(new VirtualFile(openPath_, openMode_));
  if (!file_->IsOpened()) {
    file_.reset();
    return false;
  }
  return true;
}

bool FileWav::MoveTo(const wxFileName &target) {
  if (!writable_ || !file_) return false;
  wxMutexLocker lock(lock_);
  VfsMkdir(wxFileName(target.GetPath(), wxEmptyString), 0755, wxPATH_MKDIR_FULL);
  const wxString to = target.GetFullPath();
  if (to == openPath_) return true;
  const int64_t at = file_->Tell();
  file_.reset();
  const bool moved = VfsRenameFile(openPath_, to, false);
  if (moved) {
    openPath_ = to;
    name_ = target;
  }
  // Either way the reader goes on reading where it was.
  if (!Reopen()) return false;
  SeekTo(at);
  return moved;
}

bool FileWav::CopyToDirectory(const wxString &folder) {
  if (!file_) return false;
  wxMutexLocker lock(lock_);
  const int64_t at = file_->Tell();
  file_.reset();
  const bool copied = VfsCopyFile(openPath_, wxFileName(folder, name_.GetFullName()).GetFullPath(), true);
  if (!Reopen()) return false;
  SeekTo(at);
  return copied;
}

void FileWav::SetIdAndNote(const wxString &manualId, const wxString &note) {
  info.speciesManualId = manualId;
  wxString cut = note;
  const int at = note.Find("GUANO|Version");
  if (at != wxNOT_FOUND) {
    const wxString guano = note.Mid(at);  // the buffer below points into it
    const wxScopedCharBuffer utf8 = guano.utf8_str();
    meta.Parse(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.length(), gpsFuzz_);
    cut = note.Left(at);
    meta.Set("Species Manual ID", manualId);
    meta.Set("Note", cut);
  }
  info.notes = cut;
  if (writable_) {
    wxMutexLocker lock(lock_);
    WriteMetadataChunks();
  }
}

bool FileWav::WriteMetadataChunks() {
  if (!file_) return false;
  const bool ok = metadata_.Rewrite(*file_, meta, info);
  fileLength_ = std::max(fileLength_, metadata_.GetEnd());
  if (!ok) Fail("Writing the metadata chunks failed");
  return ok;
}
