#include "output/OutputZC.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/filename.h>

#include "analysis/OutputAnalysis.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/Worker.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"
#include "foundation/Timestamp.h"
#include "output/OutputID.h"
#include "storage/FileBase.h"
#include "storage/VirtualTempFile.h"
#include "storage/ZcLayout.h"

namespace {

constexpr size_t kBuffer = 32768;
constexpr size_t kMaxDataOffset = 65535;  // a 16-bit field
// The 8.3 name's year is one base-36 digit counted from 1990.
constexpr int kFirstDatedYear = 1990;
constexpr int kLastDatedYear = 1990 + 35;

wxString ZcInt(long value) { return wxString::Format("%ld", value); }

wxUniChar Base36(int digit) { return digit < 10 ? wxUniChar('0' + digit) : wxUniChar('A' + digit - 10); }

// The segment's start as the worker dated it; false when it is not dated.
bool SegmentStart(const wxString &text, Timestamp *t) {
  if (text.empty()) return false;
  t->SetEpoch(0);
  return t->ParseDateTime(text);
}

// Why a dated segment gets a long name where 8.3 names are asked for, said once a batch.
const char kYearsAfter[] = "8.3 names carry years up to 2025; later recordings get long names";
const char kYearsBefore[] = "8.3 names carry years from 1990; earlier recordings get long names";
const char kSameSecond[] =
    "8.3 names cannot tell apart segments that start in the same second; the later ones get long names";

// An 8.3 name holds the year in one digit: only a dated segment inside its range takes
// one. The base-36 digits of year and month, then day, hour and minute; the second in
// the extension, or after "_" with ".zc".
bool ShortName(const BatchSettings &settings, bool dated, const Timestamp &start, OutputNames *names = nullptr) {
  if (settings.zc83 == 0 || !dated || start.year < kFirstDatedYear || start.year > kLastDatedYear) return false;
  if (!names) return true;
  names->base = wxString(Base36(start.year - kFirstDatedYear)) + wxString(Base36(start.month)) +
                wxString::Format("%02d%02d%02d", start.day, start.hour, start.minute);
  if (settings.zcDotZc != 0) {
    names->base += wxString::Format("_%02d", start.second);
    names->extension = ".zc";
  } else {
    names->extension = wxString::Format(".%02d#", start.second);
  }
  // A name that holds no tag letter: a late tag leaves it as it is.
  names->alt = names->base;
  return true;
}

}  // namespace

OutputZC::OutputZC(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, OutputID *id, size_t stage)
    : worker_(worker),
      settings_(settings),
      analysis_(analysis),
      id_(id),
      stage_(stage),
      filer_(worker, settings, "ZC") {
  for (Channel &ch : channels_) ch.buffer.reserve(kBuffer);
}

OutputZC::~OutputZC() {
  for (int c = 0; c < kMaxChannels; ++c) CloseFile(c);
  // An uncommitted temp file is discarded with its channel.
  for (Channel &ch : channels_) ch.out.file.reset();
}

void OutputZC::BeginFile(InputFile *input, FileBase *reader) {
  for (int c = 0; c < kMaxChannels; ++c) CloseFile(c);
  filer_.StartInput();
  input_ = input;
  inputChannels_ = reader->GetChannels() >= 2 ? 2 : 1;
  zeroCrossing_ = reader->IsZeroCrossing();
  qbc_ = reader->IsQbc();
  divRatio_ = zeroCrossing_ ? reader->GetDivRatio() : std::max(1, std::min(settings_->zcDivRatio, 255));

  passThrough_.clear();
  passHeader_ = passData_ = 0;
  passPoints_ = passCalls_ = 0;
  std::memset(passDigest_, 0, sizeof passDigest_);
  if (zeroCrossing_) {
    const uint8_t *raw = reader->GetRawData();
    const int length = reader->GetRawLength();
    if (raw && length >= static_cast<int>(kZcBaseHeader)) {
      passThrough_.assign(raw, raw + length);
      passHeader_ = raw[3] == 132 ? kZcHeader132 : kZcBaseHeader;
      passData_ = static_cast<size_t>(raw[kZcDataOffsetAt]) | static_cast<size_t>(raw[kZcDataOffsetAt + 1]) << 8;
      // The reader refuses such files; one it let through keeps its codes whole.
      if (passHeader_ > passThrough_.size() || passData_ < passHeader_ || passData_ > passThrough_.size()) {
        passThrough_.clear();
      }
    }
    if (const uint8_t *digest = reader->GetAudioDigest()) std::memcpy(passDigest_, digest, sizeof passDigest_);
    passPoints_ = reader->GetPointCount();
    passCalls_ = reader->GetCallCount();
  }
  active_ = 0;
  tag_ = 0;
}

void OutputZC::ProcessBlock(const int16_t *, unsigned mask, int tag, int latitude, int longitude) {
  if (tag != 0) tag_ = tag;
  mask &= inputChannels_ == 2 ? 3u : 1u;
  if (mask != active_) {
    for (int c = 0; c < inputChannels_; ++c) {
      const unsigned bit = 1u << c;
      if ((mask & bit) && !(active_ & bit)) OpenFile(c, tag, latitude, longitude);
    }
    for (int c = 0; c < inputChannels_; ++c) {
      const unsigned bit = 1u << c;
      if (!(mask & bit) && (active_ & bit)) CloseFile(c);
    }
  }
  if (zeroCrossing_) return;
  for (int c = 0; c < inputChannels_; ++c) {
    if (active_ & (1u << c)) DrainZeroCrossings(c);
  }
}

void OutputZC::OpenFile(int channel, int tag, int latitude, int longitude) {
  active_ |= 1u << channel;
  tag_ = tag;
  Channel &ch = channels_[channel];
  // Every segment has its own time base: after a cut at "/output/max" the detector's
  // times start again from 0 while the recording goes on.
  ch.codes.Restart();
  ch.buffer.clear();

  OutputNames names{worker_->GetChannelOutputName(channel), worker_->GetChannelOutputAltName(channel),
                    settings_->zcDotZc != 0 ? ".zc" : ".00#"};
  Timestamp start;
  const wxString startText = worker_->GetSegmentMetadata(channel).Get("Timestamp");
  const bool dated = SegmentStart(startText, &start);
  OutputNames shortNames;
  const bool isShort = ShortName(*settings_, dated, start, &shortNames);
  if (settings_->zc83 != 0 && dated && !isShort)
    worker_->GetBatch()->SayOnce(start.year > kLastDatedYear ? kYearsAfter : kYearsBefore);
  const wxString sep = wxFileName::GetPathSeparator();
  const wxString folder = settings_->outputDirectory + sep + input_->relativeFolder + sep;
  // A file that does not open leaves the channel open without a file until its segment
  // ends, as the WAV output does: its events are read and dropped. An 8.3 name has no
  // room for a duplicate's suffix: a taken one gives way to the long name.
  const OutputNames &opened = isShort ? shortNames : names;
  const bool ok = filer_.Open(&ch.out, input_, folder, opened.base, opened.alt, opened.extension, wxString(),
                              isShort ? &names : nullptr);
  if (ch.out.tookLongName) worker_->GetBatch()->SayOnce(kSameSecond);
  if (!ok) return;
  if (zeroCrossing_) {
    // A kept header is no exception to a GPS fuzz: its position becomes the
    // reader's rounded one, as in every other copy. One the reader found to be no
    // place (past a pole or the date line) goes on as none.
    const bool located = passHeader_ == kZcHeader132 && passThrough_.size() >= kZcHeader132 &&
                         (passThrough_[kZcPositionAt] == 'N' || passThrough_[kZcPositionAt] == 'S');
    if (located && latitude == 0 && longitude == 0) {
      std::fill(passThrough_.begin() + kZcPositionAt, passThrough_.begin() + kZcPositionAt + 18, ' ');
    } else if (located && settings_->gpsFuzz != 0) {
      ZcPutPosition(passThrough_.data(), latitude, longitude);
    }
    return;
  }

  ZcHeaderValues values;
  values.divRatio = divRatio_;
  if (dated) {
    const int date[7] = {start.year,
                         start.month,
                         start.day,
                         start.hour,
                         start.minute,
                         start.second,
                         static_cast<int>(start.milliseconds)};
    std::copy(date, date + 7, values.date);
  }
  values.latitude = latitude;
  values.longitude = longitude;
  ch.buffer.resize(kZcHeader132);
  ZcWriteHeader132(ch.buffer.data(), values);
}

bool OutputZC::KeptShortName(const BatchSettings &settings, const wxString &segmentStart, const wxString &keptPath) {
  Timestamp start;
  OutputNames names;
  if (!ShortName(settings, SegmentStart(segmentStart, &start), start, &names)) return false;
  // A taken 8.3 name gave way to the long one.
  return wxFileName(keptPath).GetFullName() == names.base + names.extension;
}

void OutputZC::DrainZeroCrossings(int channel) {
  if (!analysis_) return;
  Channel &ch = channels_[channel];
  double x;
  while (analysis_->PopZeroCrossing(channel, OutputAnalysis::kZcReaderZcOutput, &x)) {
    if (ch.out.file) ch.codes.AddEvent(x, &ch.buffer);
  }
}

wxString OutputZC::SpeciesField(int channel) const {
  const RecordingInfo &record = worker_->GetRecorderRecord(channel);
  // The auto-ID output's alternates for the detection ("" without one).
  const wxString alternates = id_ ? id_->GetAlternates(channel) : wxString();
  return ZcSpeciesField(record.speciesManualId, record.speciesAutoId, alternates);
}

bool OutputZC::IsNoise(int channel, int64_t points) const {
  // Two crossings hold no call whatever the settings say.
  if (points < 3) return true;
  if (settings_->noiseOutput < 1 || tag_ != 0) return false;
  const int count = zeroCrossing_ ? passCalls_ : analysis_ ? analysis_->GetValidPulseCount(channel) : 0;
  return filer_.IsNoise(count, channel);
}

void OutputZC::ComposeFile(int channel, std::vector<uint8_t> *file, uint8_t digest[16]) {
  Channel &ch = channels_[channel];
  GuanoMetadata &meta = worker_->GetHandedMetadata(stage_, channel);
  const uint8_t *header, *codes;
  size_t headerSize, codeBytes;
  if (zeroCrossing_) {
    header = passThrough_.data();
    headerSize = passHeader_;
    codes = passThrough_.data() + passData_;
    codeBytes = passThrough_.size() - passData_;
    std::memcpy(digest, passDigest_, 16);
  } else {
    header = ch.buffer.data();
    headerSize = kZcHeader132;
    codes = ch.buffer.data() + kZcHeader132;
    codeBytes = ch.buffer.size() - kZcHeader132;
    Md5Of(codes, codeBytes, digest);
  }
  file->assign(header, header + headerSize);

  meta.Set("QB|Noctivagrant|Fingerprint", Base64Encode(digest, 16));
  meta.Set("Samplerate", "");
  meta.Set("QB|*NCHANNELS", "1");
  meta.Set("QB|*DIVRATIO", ZcInt(divRatio_));
  if (inputChannels_ == 2) {
    meta.Set("QB|Cricketbox|Audio settings", meta.Get(channel == 0 ? "QB|*SETTINGS0" : "QB|*SETTINGS1"));
  }
  const wxString notes = ZcPutNoteFields(file->data(), meta.Get("Note"));
  if (!notes.empty()) meta.Set("Note", notes);
  if (!worker_->GetRecorderRecord(channel).speciesAutoId.empty()) {
    ZcPutField(file->data(), 62, 50, SpeciesField(channel));
  }
  meta.Set("QB|Noctivagrant|Conversion", zeroCrossing_ ? "" : qbc_ ? "QBC to ZC" : "WAV to ZC");
  if (inputChannels_ > 1) meta.Set("QB|Noctivagrant|Channel", ZcInt(channel));

  // The data offset is 16 bits: a longer text keeps every key with its longest values
  // shortened, which is said once for the file.
  std::vector<wxString> shortened;
  const bool whole = meta.ComposeWithin(kMaxDataOffset - headerSize, &shortened);
  if (!shortened.empty() || !whole) {
    wxString what = "its last keys left out";
    if (!shortened.empty()) {
      what = "\"" + shortened[0] + "\"";
      if (shortened.size() > 1) what += wxString::Format(" and %d more values", static_cast<int>(shortened.size() - 1));
      what += " shortened";
      if (!whole) what += ", its last keys left out";
    }
    Batch::ReportPath(ch.out.finalName.GetFullPath(), "GUANO text too long for a zero-crossing file: " + what);
  }
  const size_t textLength = meta.ComposedLength();
  const char *text = reinterpret_cast<const char *>(meta.ComposedText());
  const size_t dataOffset = headerSize + textLength;
  (*file)[kZcDataOffsetAt] = static_cast<uint8_t>(dataOffset & 0xFF);
  (*file)[kZcDataOffsetAt + 1] = static_cast<uint8_t>(dataOffset >> 8);
  file->reserve(dataOffset + codeBytes);
  if (textLength > 0) file->insert(file->end(), text, text + textLength);
  file->insert(file->end(), codes, codes + codeBytes);
}

void OutputZC::DropInput() {
  active_ = 0;
  for (Channel &ch : channels_) {
    OutputFiler::Discard(&ch.out);
    ch.buffer.clear();
  }
  filer_.WithdrawKept(input_);
}

void OutputZC::CloseFile(int channel) {
  if (channel < 0 || channel >= kMaxChannels) return;
  const unsigned bit = 1u << channel;
  if (!(active_ & bit)) return;
  if (!zeroCrossing_) DrainZeroCrossings(channel);
  active_ &= ~bit;
  Channel &ch = channels_[channel];
  if (!ch.out.file) return;

  const int64_t points = zeroCrossing_ ? passPoints_ : ch.codes.Intervals();
  bool written = false;
  if (!zeroCrossing_ || !passThrough_.empty()) {
    std::vector<uint8_t> file;
    uint8_t digest[16];
    ComposeFile(channel, &file, digest);
    written = filer_.WroteAll(ch.out, ch.out.file->Write(file.data(), file.size()), file.size());
  }
  OutputFiler::Fate fate = OutputFiler::kKeep;
  if (!written) {
    fate = OutputFiler::kFailed;
  } else if (IsNoise(channel, points)) {
    fate = settings_->noiseOutput == 2 && points > 2 ? OutputFiler::kMoveToNoise : OutputFiler::kDropAsNoise;
  }
  filer_.Settle(&ch.out, fate, tag_, channel, input_, worker_->GetHandedMetadata(stage_, channel), input_->zcOutputs,
                input_->zcScrubbed);
  ch.buffer.clear();
}
