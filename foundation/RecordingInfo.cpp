/*
 * Reads the numbered sub-chunks of a "qbmd" chunk into the record's fields and builds the chunk
 * back from them. ReadQbmd walks the sub-chunks and sends id 13 to ReadVoiceNote, which reads a
 * nested RIFF/WAVE straight from the file. Ids 16 and 17 go first to a RecorderDeviceBlocks
 * decoder and then have their position rounded. Every sub-chunk but 13 and 65535 then reaches
 * HandleSubChunk, which decodes the known ids and appends the rest to kept. ComposeQbmd writes the
 * texts, the kept bytes and a voice-note header into composed, and ComposeQbmdWithin shortens
 * texts only for the time of one compose. Voice samples live in a ChunkArray that copies duplicate
 * in full.
 */
#include "foundation/RecordingInfo.h"

#include "foundation/ByteView.h"
#include "foundation/ChunkArray.h"
#include "foundation/GeoPosition.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/ProgramVersion.h"
#include "foundation/RecorderDeviceBlocks.h"
#include "foundation/TextNumber.h"
#include "foundation/Utf8Text.h"
#include "foundation/VirtualFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Samples per ChunkArray chunk, and also the most samples one read in ReadVoiceNote takes.
const size_t kVoicePerChunk = 32768;
// RIFF header (12) plus "fmt " chunk (8 + 16) plus "data" header (8): the 44 bytes that
// ComposeQbmd writes before the samples.
const size_t kVoiceHeaderSize = 44;

// Bytes between the position and the end; bounds allocations by what a
// length field claims.
uint64_t BytesLeft(VirtualFile &file) {
  const int64_t length = file.Length();
  const int64_t position = file.Tell();
  // An unknown length or a position past the end counts as nothing left, so any claimed size
  // compared with it is too large.
  if (length < 0 || position < 0 || position > length) return 0;
  return static_cast<uint64_t>(length - position);
}

bool SameId(const uint8_t *bytes, const char *id) { return std::memcmp(bytes, id, 4) == 0; }

wxString TextOf(const uint8_t *data, size_t size) {
  // Strict: invalid UTF-8 gives an empty text.
  return nv::FromUtf8Strict(reinterpret_cast<const char *>(data), size);
}

}  // namespace

RecordingInfo::RecordingInfo()
    : version(0),
      latitude(0),
      longitude(0),
      rawLatitude(0),
      rawLongitude(0),
      calibration{0, 0},
      timeExpansion(0),
      voiceRate(0),
      voiceCount_(0) {}

// Delegating to the default constructor first gives voiceCount_ and the pointer a defined state
// before CopyFrom clears and refills them.
RecordingInfo::RecordingInfo(const RecordingInfo &other) : RecordingInfo() { CopyFrom(other); }

RecordingInfo &RecordingInfo::operator=(const RecordingInfo &other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

RecordingInfo::~RecordingInfo() = default;

void RecordingInfo::CopyFrom(const RecordingInfo &o) {
  version = o.version;
  model = o.model;
  serial = o.serial;
  firmware = o.firmware;
  prefix = o.prefix;
  timestamp = o.timestamp;
  zone = o.zone;
  location = o.location;
  software = o.software;
  notes = o.notes;
  speciesAutoId = o.speciesAutoId;
  text14 = o.text14;
  extraSpecies = o.extraSpecies;
  speciesManualId = o.speciesManualId;
  text18 = o.text18;
  calibrationText = o.calibrationText;
  temperature = o.temperature;
  audioSettings = o.audioSettings;
  highPass = o.highPass;
  compression = o.compression;
  latitude = o.latitude;
  longitude = o.longitude;
  rawLatitude = o.rawLatitude;
  rawLongitude = o.rawLongitude;
  calibration[0] = o.calibration[0];
  calibration[1] = o.calibration[1];
  timeExpansion = o.timeExpansion;
  kept = o.kept;
  composed = o.composed;

  voiceRate = o.voiceRate;
  // Cleared before the copy, so a failed allocation leaves this record with no voice note rather
  // than its old one.
  ClearVoiceNote();
  if (o.HasVoiceNote()) {
    std::unique_ptr<ChunkArray> copy(new (std::nothrow) ChunkArray);
    if (copy && copy->Init(2, kVoicePerChunk) && copy->Grow(o.voiceCount_)) {
      // k runs while k * 32768 < count, so 40000 samples copy chunks 0 and 1, each as 2 * 32768
      // bytes.
      for (size_t k = 0; k * kVoicePerChunk < o.voiceCount_; ++k)
        std::memcpy(copy->Chunk(k), o.voiceSamples_->Chunk(k), 2 * kVoicePerChunk);
      StoreVoiceNote(std::move(copy), o.voiceCount_);
    }
  }
}

bool RecordingInfo::StoreVoiceNote(std::unique_ptr<ChunkArray> samples, size_t count) {
  voiceSamples_ = std::move(samples);
  // A null array gives a count of 0, so HasVoiceNote stays false; the result tells whether a note
  // is now held.
  voiceCount_ = voiceSamples_ ? count : 0;
  return voiceCount_ > 0;
}

// An index past the end gives 0 instead of reading the array.
int16_t RecordingInfo::VoiceSample(size_t i) const { return i < voiceCount_ ? voiceSamples_->Get<int16_t>(i) : 0; }

void RecordingInfo::AppendVoiceNoteBytes(std::vector<uint8_t> &out) const {
  out.reserve(out.size() + 2 * voiceCount_);
  // Low byte first; the cast keeps the bit pattern, so -1 is written as FF FF.
  for (size_t i = 0; i < voiceCount_; ++i) AppendU16LE(out, static_cast<uint16_t>(voiceSamples_->Get<int16_t>(i)));
}

void RecordingInfo::ClearVoiceNote() {
  voiceSamples_.reset();
  voiceCount_ = 0;
}

void RecordingInfo::ReadLocation(const wxString &text, double fuzzStep) {
  location = text;
  // A text this reading cannot take (a comma missing, a field that is no number, a
  // place past a pole or the date line) is no location, and the position stays.
  auto fail = [this]() { location.clear(); };
  // The first three commas must exist. "datum,lat,N,lon,E" and "datum,lat,lon,..." are both read;
  // location holds the whole text until a step fails.
  const size_t c1 = text.find(',');
  if (c1 == wxString::npos) return fail();
  const size_t c2 = text.find(',', c1 + 1);
  if (c2 == wxString::npos) return fail();
  const size_t c3 = text.find(',', c2 + 1);
  if (c3 == wxString::npos) return fail();
  const wxString datum = text.Left(c1);
  double lat = 0, lon = 0;
  if (!GeoPosition::ReadWholeNumber(text.Mid(c1 + 1, c2 - c1 - 1), &lat)) return fail();
  const wxString field3 = text.Mid(c2 + 1, c3 - c2 - 1);
  wxString rest;
  // A third field longer than one character is the longitude itself. One character or none is a
  // hemisphere letter, and only S or s negates the latitude.
  if (field3.length() > 1) {
    if (!GeoPosition::ReadWholeNumber(field3, &lon)) return fail();
    rest = text.Mid(c3);
  } else {
    const size_t c4 = text.find(',', c3 + 1);
    if (c4 == wxString::npos) return fail();
    if (field3 == "S" || field3 == "s") lat = -lat;
    if (!GeoPosition::ReadWholeNumber(text.Mid(c3 + 1, c4 - c3 - 1), &lon)) return fail();
    const size_t c5 = text.find(',', c4 + 1);
    const wxString field5 = c5 == wxString::npos ? text.Mid(c4 + 1) : text.Mid(c4 + 1, c5 - c4 - 1);
    // Only the first character of field 5 counts, and only W or w negates. With no comma after it,
    // field 5 runs to the end and rest stays empty.
    if (!field5.empty() && (field5[0] == 'W' || field5[0] == 'w')) lon = -lon;
    if (c5 != wxString::npos) rest = text.Mid(c5);
  }
  const GeoPosition read = GeoPosition::FromDegrees(lat, lon);
  if (!read.IsKnown()) return fail();
  rawLatitude = latitude = lat;
  rawLongitude = longitude = lon;
  // With no fuzz, the location text stays as the recorder wrote it and the rounded position equals
  // the raw one.
  if (fuzzStep == 0) return;
  const GeoPosition rounded = read.Rounded(fuzzStep);
  latitude = rounded.Latitude();
  longitude = rounded.Longitude();
  // The text is rebuilt in the letter layout whatever layout was read. A rounded -33.86, 151.2
  // becomes "datum,33.86000,S,151.20000,E" followed by rest.
  location = datum +
             nv::FormatC(",%.5f,%c,%.5f,%c", std::fabs(latitude), latitude < 0 ? 'S' : 'N', std::fabs(longitude),
                         longitude < 0 ? 'W' : 'E') +
             rest;
}

void RecordingInfo::ReadCalibration(const wxString &text) {
  // A single number applies to both channels.
  wxString rest = text;
  // When no comma follows, rest stays, so channel 1 reads the same leading number. "1.5,-2" gives
  // 1.5 and -2, and an empty text leaves both values as they were.
  for (int ch = 0; ch < 2 && !rest.empty(); ++ch) {
    calibration[ch] = nv::ReadLeadingDouble(rest);
    const size_t comma = rest.find(',');
    if (comma != wxString::npos) rest = rest.Mid(comma + 1);
  }
}

void RecordingInfo::HandleSubChunk(uint16_t id, const uint8_t *data, size_t size, double fuzzStep) {
  const ByteView view(data, size);
  bool ok = true;
  switch (id) {
    case 0: {
      // Data shorter than two bytes leaves the version as it was.
      const uint16_t v = ReadU16LE(view, 0, &ok);
      if (ok) version = v;
      return;
    }
    case 1: model = TextOf(data, size); return;
    case 2: serial = TextOf(data, size); return;
    case 3: firmware = TextOf(data, size); return;
    case 4: prefix = TextOf(data, size); return;
    case 5: {
      timestamp = TextOf(data, size);
      const size_t n = timestamp.length();
      // Only a text of at least 20 characters ending in "+hh:mm" or "-hh:mm" sets zone. Otherwise
      // zone is not cleared, so an earlier value stays.
      if (n >= 20) {
        const wxString tail = timestamp.Right(6);
        if ((tail[0] == '+' || tail[0] == '-') && tail[3] == ':') zone = tail;
      }
      return;
    }
    case 6:
    // A later location sub-chunk replaces an earlier one.
    case 20: ReadLocation(TextOf(data, size), fuzzStep); return;
    case 8: software = TextOf(data, size); return;
    // Id 9 is neither decoded nor kept, so it is not written back.
    case 9: return;
    case 10: notes = TextOf(data, size); return;
    case 11: speciesAutoId = TextOf(data, size); return;
    case 12: speciesManualId = TextOf(data, size); return;
    case 14: text14 = TextOf(data, size); return;
    case 15: {
      const uint16_t v = ReadU16LE(view, 0, &ok);
      // Any other value, such as 4, reads as 0 (none).
      if (ok) timeExpansion = v == 1 || v == 8 || v == 10 || v == 16 ? v : 0;
      return;
    }
    case 18: text18 = TextOf(data, size); return;
    case 19:
      calibrationText = TextOf(data, size);
      ReadCalibration(calibrationText);
      return;
    case 21: temperature = TextOf(data, size); return;
    default: break;
  }
  // 7, 16, 17 and the ids this program does not know: kept byte for byte.
  AppendU16LE(kept, id);
  AppendU32LE(kept, static_cast<uint32_t>(size));
  kept.insert(kept.end(), data, data + size);
}

void RecordingInfo::ReadVoiceNote(VirtualFile &file, uint64_t size) {
  uint8_t riff[12];
  if (size < sizeof riff || !file.ReadFully(riff, sizeof riff)) return;
  bool ok = true;
  const ByteView head(riff, sizeof riff);
  // The nested RIFF size plus its 8-byte header must equal the sub-chunk size exactly; otherwise
  // nothing is read.
  if (!SameId(riff, "RIFF") || !SameId(riff + 8, "WAVE") || static_cast<uint64_t>(ReadU32LE(head, 4, &ok)) + 8 != size)
    return;
  uint64_t left = size - sizeof riff;
  bool formatFound = false;
  bool dataTaken = false;
  int rate = 0;
  while (left >= 8) {
    uint8_t chunkHeader[8];
    if (!file.ReadFully(chunkHeader, sizeof chunkHeader)) return;
    left -= 8;
    const uint32_t chunkSize = ReadU32LE(ByteView(chunkHeader, 8), 4, &ok);
    // A chunk claiming more than the RIFF size has left ends the walk.
    if (chunkSize > left) return;
    left -= chunkSize;
    // Taken before the "fmt " bytes are read, so the seek also skips an "fmt " chunk longer than
    // 16 bytes.
    const int64_t next = file.Tell() + static_cast<int64_t>(chunkSize);
    if (SameId(chunkHeader, "fmt ") && chunkSize >= 16) {
      uint8_t fmt[16];
      if (!file.ReadFully(fmt, sizeof fmt)) return;
      const ByteView f(fmt, sizeof fmt);
      const uint16_t format = ReadU16LE(f, 0, &ok);
      const uint16_t channels = ReadU16LE(f, 2, &ok);
      const uint32_t sampleRate = ReadU32LE(f, 4, &ok);
      const uint16_t blockAlign = ReadU16LE(f, 12, &ok);
      const uint16_t bits = ReadU16LE(f, 14, &ok);
      // Only 16-bit mono PCM is taken. A "data" chunk before such an "fmt " is skipped, and only
      // the first "data" after one is read.
      if (format == 1 && channels == 1 && blockAlign == 2 && bits == 16) {
        rate = static_cast<int>(sampleRate > INT32_MAX ? INT32_MAX : sampleRate);
        formatFound = true;
      }
    } else if (SameId(chunkHeader, "data") && formatFound && !dataTaken) {
      dataTaken = true;
      const uint64_t wanted = chunkSize / 2;
      // Never allocate for more samples than the file still holds.
      const uint64_t available = BytesLeft(file) / 2;
      // A chunk claiming 100000 bytes (50000 samples) with 60000 bytes left reads 30000 samples
      // and then stops the walk.
      const size_t count = static_cast<size_t>(wanted < available ? wanted : available);
      // The old note goes even when allocation then fails, and the rate is set in any case.
      ClearVoiceNote();
      voiceRate = rate;
      if (count == 0) {
        if (!file.Seek(next)) return;
        continue;
      }
      std::unique_ptr<ChunkArray> samples(new (std::nothrow) ChunkArray);
      if (!samples || !samples->Init(2, kVoicePerChunk) || !samples->Grow(count)) return;
      std::vector<uint8_t> block(2 * kVoicePerChunk);
      size_t done = 0;
      while (done < count) {
        const size_t n = std::min(count - done, kVoicePerChunk);
        if (!file.ReadFully(block.data(), 2 * n)) break;
        for (size_t i = 0; i < n; ++i)
          samples->Get<int16_t>(done + i) = static_cast<int16_t>(block[2 * i] | (block[2 * i + 1] << 8));
        done += n;
      }
      // A short read keeps the samples read so far.
      StoreVoiceNote(std::move(samples), done);
      if (done < wanted) return;  // the file ended inside the samples
    }
    if (!file.Seek(next)) return;
  }
}

void RecordingInfo::ReadQbmd(VirtualFile &file, uint64_t chunkSize, double fuzzStep) {
  // A chunk with no id-0 sub-chunk leaves version at 0.
  version = 0;
  RecorderDeviceBlocks blocks;
  uint64_t remaining = chunkSize;
  std::vector<uint8_t> data;
  // A header needs six bytes; fewer left cannot start a sub-chunk.
  while (remaining >= 6) {
    uint8_t header[6];
    if (!file.ReadFully(header, sizeof header)) break;
    bool ok = true;
    const ByteView h(header, sizeof header);
    const uint16_t id = ReadU16LE(h, 0, &ok);
    const uint32_t size = ReadU32LE(h, 2, &ok);
    // The loop condition keeps remaining - 6 from wrapping. A size with the top bit set, or one
    // past the chunk, ends the reading.
    if (static_cast<int32_t>(size) < 0 || size > remaining - 6) break;
    remaining -= 6 + static_cast<uint64_t>(size);
    const int64_t start = file.Tell();
    if (start < 0) break;
    const int64_t end = start + static_cast<int64_t>(size);
    // Id 65535 is skipped and not kept, so it is not written back.
    if (id == 65535) {
      if (!file.Seek(end)) break;
      continue;
    }
    if (id == 13) {
      ReadVoiceNote(file, size);
      // Whatever the nested walk did, the next sub-chunk starts here.
      if (!file.Seek(end)) break;
      continue;
    }
    // Checked before resizing, so a claimed size can never allocate more than the file holds. data
    // is reused for each sub-chunk.
    if (size > BytesLeft(file)) break;
    try {
      data.resize(size);
    } catch (const std::bad_alloc &) {
      break;
    }
    if (!file.ReadFully(data.data(), size)) break;
    // Decode reads the exact position before FuzzPosition rounds the bytes, and HandleSubChunk
    // then keeps the rounded bytes.
    if (id == 16 || id == 17) {
      blocks.Decode(id, data.data(), size, *this, fuzzStep);
      RecorderDeviceBlocks::FuzzPosition(id, data.data(), size, fuzzStep);
    }
    HandleSubChunk(id, data.data(), size, fuzzStep);
    // Since version starts at 0, this stops only after an id-0 sub-chunk gives a value other than
    // 1 or 256.
    if (version != 0 && version != 1 && version != 256) break;
  }
  // Runs also when the loop broke off, so the blocks decoded so far still reach the record.
  blocks.Apply(*this);
}

void RecordingInfo::AppendQbmdString(std::vector<uint8_t> &out, const wxString &text, uint16_t id) {
  if (text.empty()) return;
  const size_t length = nv::Utf8Length(text);
  // The size field is in UTF-8 bytes; a text too long for 32 bits is left out.
  if (length > UINT32_MAX) return;
  AppendU16LE(out, id);
  AppendU32LE(out, static_cast<uint32_t>(length));
  nv::AppendUtf8(out, text);
}

void RecordingInfo::ComposeQbmd() {
  // Overwrites the record's own software text, not only the chunk's.
  software = wxString("Noctivagrant ") + kProgramVersion;
  std::vector<uint8_t> &out = composed;
  out.clear();
  out.insert(out.end(), {'q', 'b', 'm', 'd'});
  // Placeholder for the chunk size, patched after everything is written.
  AppendU32LE(out, 0);  // set at the end
  // Version sub-chunk: id 0, size 2, value 1, whatever version was read.
  AppendU16LE(out, 0);
  AppendU32LE(out, 2);
  AppendU16LE(out, 1);
  if (timeExpansion > 0) {
    AppendU16LE(out, 15);
    AppendU32LE(out, 2);
    AppendU16LE(out, static_cast<uint16_t>(timeExpansion));
  }
  // audioSettings, highPass, compression and extraSpecies are not written here; device blocks
  // reach the output only through kept.
  AppendQbmdString(out, model, 1);
  AppendQbmdString(out, serial, 2);
  AppendQbmdString(out, firmware, 3);
  AppendQbmdString(out, prefix, 4);
  AppendQbmdString(out, timestamp, 5);
  AppendQbmdString(out, location, 6);
  AppendQbmdString(out, software, 8);
  AppendQbmdString(out, notes, 10);
  AppendQbmdString(out, speciesAutoId, 11);
  AppendQbmdString(out, text14, 14);
  AppendQbmdString(out, speciesManualId, 12);
  AppendQbmdString(out, text18, 18);
  AppendQbmdString(out, calibrationText, 19);
  AppendQbmdString(out, temperature, 21);
  out.insert(out.end(), kept.begin(), kept.end());

  // The chunk's 32-bit sizes must hold the samples; a voice note too long
  // for them is dropped rather than written with a wrapped size.
  if (HasVoiceNote() && 2 * static_cast<uint64_t>(VoiceCount()) + kVoiceHeaderSize + out.size() + 6 > UINT32_MAX)
    ClearVoiceNote();
  // Only the headers go into composed. The sample bytes are appended by the writer, yet they are
  // counted in every size written here.
  uint64_t sampleBytes = 0;
  if (HasVoiceNote()) {
    sampleBytes = 2 * static_cast<uint64_t>(VoiceCount());
    const uint32_t bytes = static_cast<uint32_t>(sampleBytes);
    const uint32_t rate = static_cast<uint32_t>(voiceRate);
    AppendU16LE(out, 13);
    AppendU32LE(out, bytes + kVoiceHeaderSize);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // For 1000 samples at 8000 Hz: bytes 2000, sub-chunk size 2044, RIFF size 2036, byte rate
    // 16000.
    AppendU32LE(out, bytes + 36);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    AppendU32LE(out, 16);
    AppendU16LE(out, 1);
    AppendU16LE(out, 1);
    AppendU32LE(out, rate);
    AppendU32LE(out, rate * 2);
    AppendU16LE(out, 2);
    AppendU16LE(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    AppendU32LE(out, bytes);
  }
  // Size after the 8-byte header, samples included; the same value ComposedChunkSize gives.
  PutU32LE(out, 4, static_cast<uint32_t>(out.size() + sampleBytes - 8));
}

uint64_t RecordingInfo::ComposedChunkSize() const {
  const uint64_t sampleBytes = HasVoiceNote() ? 2 * static_cast<uint64_t>(VoiceCount()) : 0;
  // Before any compose, composed is empty and the size reads 0.
  return composed.size() < 8 ? 0 : composed.size() - 8 + sampleBytes;
}

bool RecordingInfo::ComposeQbmdWithin(uint64_t limit, std::vector<wxString> *shortened) {
  if (shortened) shortened->clear();
  ComposeQbmd();
  if (ComposedChunkSize() <= limit) return true;
  // Only this chunk is fitted: the texts stay whole in the record (the GUANO text and
  // the tables carry them). The notes give way first; then, round by round, the
  // longest of the others, cut by what is still over.
  struct Text {
    const char *name;
    wxString RecordingInfo::*field;
  };
  // Location, timestamp, calibration, temperature and software are not listed, so they are never
  // cut.
  static const Text kTexts[] = {
      {"notes", &RecordingInfo::notes},    {"model", &RecordingInfo::model},
      {"serial", &RecordingInfo::serial},  {"firmware", &RecordingInfo::firmware},
      {"prefix", &RecordingInfo::prefix},  {"species auto ID", &RecordingInfo::speciesAutoId},
      {"text 14", &RecordingInfo::text14}, {"species manual ID", &RecordingInfo::speciesManualId},
      {"text 18", &RecordingInfo::text18},
  };
  // Copies taken before any cut, so the loop at the end can restore every listed field.
  const wxString whole[] = {notes, model, serial, firmware, prefix, speciesAutoId, text14, speciesManualId, text18};
  auto cut = [this](wxString &text, uint64_t over) {
    const size_t have = nv::Utf8Length(text);
    // The cut is by the whole excess, so a text no longer than the excess goes down to one
    // character.
    size_t keep = have > over ? static_cast<size_t>(have - over) : 1;
    if (keep < 1) keep = 1;
    // Whole characters only: the prefix of at most keep bytes.
    size_t bytes = 0, chars = 0;
    // With keep 4, "héllo" (6 bytes) counts h, é and l to 4 bytes and stops at the second l with
    // chars 3, giving "hél".
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it, ++chars) {
      const uint32_t cp = static_cast<uint32_t>((*it).GetValue());
      bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (bytes > keep) break;
    }
    text = text.Left(std::max<size_t>(chars, 1));
    ComposeQbmd();
  };
  const size_t count = sizeof kTexts / sizeof kTexts[0];
  // The notes are cut only when they hold more than one byte.
  if (nv::Utf8Length(notes) > 1) cut(notes, ComposedChunkSize() - limit);
  // At most nine rounds. Each picks the longest listed text (the first of equal ones, the notes
  // included) and recomposes.
  for (size_t round = 0; round < count && ComposedChunkSize() > limit; ++round) {
    size_t longest = 0, longestBytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t n = nv::Utf8Length(this->*kTexts[i].field);
      if (n > longestBytes) {
        longest = i;
        longestBytes = n;
      }
    }
    // Every text is already one byte or empty, so nothing is left to cut.
    if (longestBytes <= 1) break;
    cut(this->*kTexts[longest].field, ComposedChunkSize() - limit);
  }
  // Measured before the fields are restored. composed keeps the shortened chunk while the record
  // gets its whole texts back.
  const bool fits = ComposedChunkSize() <= limit;
  for (size_t i = 0; i < count; ++i) {
    wxString &text = this->*kTexts[i].field;
    // Names follow kTexts order, so the notes come first when they were cut.
    if (shortened && text != whole[i]) shortened->push_back(kTexts[i].name);
    text = whole[i];
  }
  return fits;
}
