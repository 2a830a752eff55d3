#include "foundation/GuanoMetadata.h"

#include "foundation/GeoPosition.h"
#include "foundation/ProgramVersion.h"
#include "foundation/RecordingInfo.h"
#include "foundation/TextNumber.h"
#include "foundation/Utf8Text.h"
#include "foundation/VirtualFile.h"

#include <wx/hashmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

const char kVersionKey[] = "GUANO|Version";
const char kProgramVersionKey[] = "QB|Noctivagrant|Version";
const char kFuzzKey[] = "QB|Noctivagrant|GPS Fuzz";
const size_t kScannedLines = 32;

bool IsTrimmed(wchar_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A line end inside a key or value would end the line early and let the rest
// be read back as a key of its own; a lone carriage return ends a line as a
// line feed does. "Note" keeps its line breaks (CR LF, LF or CR alone) as the
// backslash-n escape that readers of GUANO undo; everywhere else a line break
// becomes a blank.
wxString EscapeForLine(const wxString &s, bool note) {
  if (s.find_first_of("\r\n") == wxString::npos) return s;
  wxString out = s;
  out.Replace("\r\n", "\n");
  out.Replace("\r", "\n");
  out.Replace("\n", note ? "\\n" : " ");
  return out;
}

// The "Loc Position" value rounded to the step: latitude and longitude as "%.05f",
// then what followed them. False for a value that is no position (a lone number, UTM,
// "None", values past a pole): rounding it would invent one.
bool FuzzedPosition(const wxString &value, double fuzzStep, wxString *out) {
  wxString remainder;
  const GeoPosition position = GeoPosition::FromText(value, &remainder).Rounded(fuzzStep);
  if (!position.IsKnown()) return false;
  *out = nv::FormatC("%.05f %.05f ", position.Latitude(), position.Longitude()) + remainder;
  return true;
}

// The "QB|Noctivagrant|GPS Fuzz" value after rounding to a step: the larger
// of its number and the step.
wxString RaisedFuzz(const wxString &current, double fuzzStep) {
  double fuzz = nv::ReadLeadingDouble(current);
  if (fuzzStep > fuzz) fuzz = fuzzStep;
  return nv::FormatC("%f", fuzz);
}

// Blanks (as IsTrimmed takes them) off both ends of a byte range. At the end of a line
// NUL bytes go too: some writers pad each line with them before its line feed, as
// others pad the whole text.
void GuanoTrimBytes(const char *&begin, const char *&end, bool lineEnd) {
  while (begin < end && IsTrimmed(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && (IsTrimmed(static_cast<unsigned char>(end[-1])) || (lineEnd && end[-1] == 0))) --end;
}

// A note's backslash-n escapes undone into out; false (out unused) when the
// range holds none.
bool GuanoUnescapeLineFeeds(const char *begin, const char *end, std::string *out) {
  const std::string_view range(begin, static_cast<size_t>(end - begin));
  size_t at = range.find("\\n");
  if (at == std::string_view::npos) return false;
  out->clear();
  out->reserve(range.size());
  size_t from = 0;
  for (; at != std::string_view::npos; at = range.find("\\n", from)) {
    out->append(range.data() + from, at - from);
    out->push_back('\n');
    from = at + 2;
  }
  out->append(range.data() + from, range.size() - from);
  return true;
}

// wxString has no move constructor, so a vector of them grown by the library
// copies every string it holds, a long value once per doubling; the record's
// lists grow by swapping contents instead.
void GuanoAppendBySwap(std::vector<wxString> &list, wxString &item) {
  if (list.size() == list.capacity()) {
    std::vector<wxString> grown;
    grown.reserve(std::max<size_t>(16, list.capacity() * 2));
    for (wxString &old : list) {
      grown.emplace_back();
      grown.back().swap(old);
    }
    list.swap(grown);
  }
  list.emplace_back();
  list.back().swap(item);
}

}  // namespace

double RoundToMultiple(double value, double step) {
  if (step == 0) return value;
  return std::floor(value / step + 0.5) * step;
}

GuanoMetadata::GuanoMetadata() = default;
GuanoMetadata::GuanoMetadata(const GuanoMetadata &other) = default;
GuanoMetadata::~GuanoMetadata() = default;

GuanoMetadata &GuanoMetadata::operator=(const GuanoMetadata &other) {
  if (this != &other) {
    keys_ = other.keys_;
    values_ = other.values_;
    composed_ = other.composed_;
    composedLength_ = other.composedLength_;
  }
  return *this;
}

long GuanoMetadata::IndexOf(const wxString &key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return static_cast<long>(i);
  }
  return -1;
}

void GuanoMetadata::Set(const wxString &key, const wxString &value) {
  const long i = IndexOf(key);
  if (i >= 0) {
    values_[static_cast<size_t>(i)] = value;
    return;
  }
  if (keys_.empty()) {
    keys_.push_back(kVersionKey);
    values_.push_back("1.0");
    if (key == kVersionKey) {
      values_.back() = value;
      return;
    }
  }
  keys_.push_back(key);
  values_.push_back(value);
}

wxString GuanoMetadata::Get(const wxString &key) const {
  const long i = IndexOf(key);
  return i >= 0 ? values_[static_cast<size_t>(i)] : wxString();
}

void GuanoMetadata::Parse(const uint8_t *bytes, size_t length, double fuzzStep) {
  if (bytes == nullptr) return;
  // Some writers pad the chunk with NUL bytes inside its size; they end the
  // text and belong to no value.
  while (length > 0 && bytes[length - 1] == 0) --length;
  // A text may hold many thousands of lines: past the first few, keys are
  // found through an index for the rest of the parse instead of a scan of
  // the record per line. Short texts (most chunks) stay with the scan.
  std::unordered_map<wxString, size_t, wxStringHash, wxStringEqual> index;
  bool indexed = false;
  size_t lines = 0;
  auto find = [&](const wxString &key) -> long {
    if (!indexed) return IndexOf(key);
    const auto found = index.find(key);
    return found == index.end() ? -1 : static_cast<long>(found->second);
  };
  // Stores straight into the lists (the version line, when it comes, has
  // already been checked to lead the text), taking the strings' contents,
  // and gives the pair's place.
  auto store = [&](wxString &key, wxString &value) {
    if (!indexed && ++lines > kScannedLines) {
      index.reserve(keys_.size());
      for (size_t k = 0; k < keys_.size(); ++k) index.emplace(keys_[k], k);
      indexed = true;
    }
    const long at = find(key);
    if (at >= 0) {
      values_[static_cast<size_t>(at)].swap(value);
      return static_cast<size_t>(at);
    }
    GuanoAppendBySwap(keys_, key);
    GuanoAppendBySwap(values_, value);
    if (indexed) index.emplace(keys_.back(), keys_.size() - 1);
    return keys_.size() - 1;
  };
  // Each line is cut and trimmed as bytes and only its key and value are
  // decoded: the blanks trimmed and the colon are ASCII, which never occurs
  // inside a multi-byte character, so this gives what decoding the whole
  // line would, with one copy of a long value instead of several.
  const char *const text = reinterpret_cast<const char *>(bytes);
  std::string unescaped;
  bool versionChecked = false;
  size_t lineStart = 0;
  // A byte-order mark (a text saved by an editor that writes one) is no part of the
  // version line.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) lineStart = 3;
  while (lineStart < length) {
    const char *line = text + lineStart;
    // A line ends at a line feed, a carriage return alone or the pair.
    size_t lineLength = 0;
    while (lineStart + lineLength < length && line[lineLength] != '\n' && line[lineLength] != '\r') ++lineLength;
    if (lineStart + lineLength < length) {
      const bool pair = line[lineLength] == '\r' && lineStart + lineLength + 1 < length && line[lineLength + 1] == '\n';
      lineLength += pair ? 2 : 1;
    }
    lineStart += lineLength;
    const char *colon = static_cast<const char *>(std::memchr(line, ':', lineLength));
    if (colon == nullptr) continue;

    const char *keyBegin = line, *keyEnd = colon;
    const char *valueBegin = colon + 1, *valueEnd = line + lineLength;
    GuanoTrimBytes(keyBegin, keyEnd, false);
    GuanoTrimBytes(valueBegin, valueEnd, true);
    const bool isNote = keyEnd - keyBegin == 4 && std::memcmp(keyBegin, "Note", 4) == 0;
    if (isNote && GuanoUnescapeLineFeeds(valueBegin, valueEnd, &unescaped)) {
      valueBegin = unescaped.data();
      valueEnd = valueBegin + unescaped.size();
    }
    // Strict decoding: an invalid line gives an empty key and value.
    wxString key, value;
    if (!nv::DecodeUtf8Strict(keyBegin, static_cast<size_t>(keyEnd - keyBegin), &key) ||
        !nv::DecodeUtf8Strict(valueBegin, static_cast<size_t>(valueEnd - valueBegin), &value)) {
      key.clear();
      value.clear();
    }
    if (!versionChecked) {
      if (key != kVersionKey || !value.StartsWith("1.")) return;
      versionChecked = true;
    }
    const bool isPosition = fuzzStep != 0 && key == "Loc Position";
    const size_t at = store(key, value);
    if (isPosition && FuzzedPosition(values_[at], fuzzStep, &values_[at])) {
      const long fuzz = find(kFuzzKey);
      wxString fuzzKey(kFuzzKey);
      wxString raised = RaisedFuzz(fuzz < 0 ? wxString() : values_[static_cast<size_t>(fuzz)], fuzzStep);
      store(fuzzKey, raised);
    }
  }
}

void GuanoMetadata::RoundPosition(double fuzzStep) {
  const long at = IndexOf("Loc Position");
  if (fuzzStep == 0 || at < 0) return;
  wxString rounded;
  if (!FuzzedPosition(values_[static_cast<size_t>(at)], fuzzStep, &rounded)) return;
  values_[static_cast<size_t>(at)] = rounded;
  Set(kFuzzKey, RaisedFuzz(Get(kFuzzKey), fuzzStep));
}

void GuanoMetadata::ReadChunk(VirtualFile &file, uint64_t size, double fuzzStep) {
  if (size == 0) return;
  // The size comes from a chunk header; one larger than what the file
  // still holds could only end in a short read, so nothing is allocated.
  const int64_t fileLength = file.Length();
  const int64_t position = file.Tell();
  if (fileLength >= 0 && position >= 0 && position <= fileLength && size > static_cast<uint64_t>(fileLength - position))
    return;
  if (size > static_cast<uint64_t>(SIZE_MAX)) return;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc &) {
    return;
  }
  if (!file.ReadFully(buffer.data(), buffer.size())) return;  // end of file or a failed fetch
  Parse(buffer.data(), buffer.size(), fuzzStep);
}

void GuanoMetadata::Compose(bool skipInternal) {
  Set(kProgramVersionKey, kProgramVersion);

  std::vector<size_t> order;
  order.reserve(keys_.size());
  std::vector<size_t> sorted(keys_.size());
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::sort(sorted.begin(), sorted.end(), [this](size_t a, size_t b) { return keys_[a].compare(keys_[b]) < 0; });
  for (size_t i : sorted)
    if (keys_[i] == kVersionKey) order.push_back(i);
  for (size_t i : sorted)
    if (keys_[i].find('|') == wxString::npos) order.push_back(i);
  for (size_t i : sorted)
    if (keys_[i].find('|') != wxString::npos && keys_[i] != kVersionKey) order.push_back(i);

  // Built in one pass over the escaped UTF-8, so the byte count is always
  // that of what is written.
  std::string text;
  for (size_t i : order) {
    const wxString &key = keys_[i];
    const wxString &value = values_[i];
    if (value.empty()) continue;
    if (skipInternal && key.StartsWith("QB|*")) continue;
    if (key == "TE" && value == "1") continue;
    if (key == "Timestamp" && value.StartsWith("0000")) continue;
    nv::AppendUtf8(text, EscapeForLine(key, false));
    text += ':';
    nv::AppendUtf8(text, EscapeForLine(value, key == "Note"));
    text += '\n';
  }
  composedLength_ = text.size();
  composed_.assign(text.begin(), text.end());
  composed_.push_back(0);
}

namespace {

// The GUANO fields that hold a typed value, and what the program reads them as.
enum class GuanoType { kNumber, kWholeNumber, kPosition };
struct GuanoTypedField {
  const char *key;
  GuanoType type;
};
const GuanoTypedField kGuanoTypedFields[] = {
    {"Filter HP", GuanoType::kNumber},       {"Filter LP", GuanoType::kNumber},
    {"Humidity", GuanoType::kNumber},        {"Length", GuanoType::kNumber},
    {"Loc Accuracy", GuanoType::kNumber},    {"Loc Elevation", GuanoType::kNumber},
    {"Temperature Ext", GuanoType::kNumber}, {"Temperature Int", GuanoType::kNumber},
    {"Samplerate", GuanoType::kWholeNumber}, {"TE", GuanoType::kWholeNumber},
    {"Loc Position", GuanoType::kPosition},
};

bool GuanoReadable(const wxString &value, GuanoType type) {
  double number = 0;
  switch (type) {
    case GuanoType::kNumber: return GeoPosition::ReadWholeNumber(value, &number) && std::isfinite(number);
    case GuanoType::kWholeNumber: {
      size_t used = 0;
      nv::ReadLeadingLong(value, &used);
      return used > 0 && used == value.length();
    }
    case GuanoType::kPosition: return GeoPosition::FromText(value).IsKnown();
  }
  return false;
}

// The byte cost of a value's characters in composed text: a note's line feed is
// written as two characters, any other value's as a blank.
size_t GuanoComposedBytes(wxUniChar c, bool note) {
  // A carriage return counts as a line break of its own (as it is alone; before a
  // line feed the two are one, so this counts too much, never too little).
  if (c == '\n' || c == '\r') return note ? 2 : 1;
  const unsigned long u = c.GetValue();
  return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

// The value cut at its end to at most maxBytes of composed text (never into a
// character).
wxString GuanoCutToBytes(const wxString &value, bool note, size_t maxBytes) {
  size_t bytes = 0, keep = 0;
  for (wxString::const_iterator it = value.begin(); it != value.end(); ++it, ++keep) {
    bytes += GuanoComposedBytes(*it, note);
    if (bytes > maxBytes) break;
  }
  return value.Left(keep);
}

}  // namespace

void GuanoMetadata::ClearUnreadableTypedValues() {
  for (const GuanoTypedField &field : kGuanoTypedFields) {
    const long i = IndexOf(field.key);
    if (i < 0) continue;
    wxString &value = values_[static_cast<size_t>(i)];
    if (value.empty() || GuanoReadable(value, field.type)) continue;
    // A whole number written with a zero fraction ("TE: 10.0") is read as that number,
    // so the detection carries the number the program read, not the writer's spelling.
    double number = 0;
    if (field.type == GuanoType::kWholeNumber && GeoPosition::ReadWholeNumber(value, &number) &&
        std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) {
      value = nv::FormatC("%lld", static_cast<long long>(number));
    } else {
      value.clear();
    }
  }
}

bool GuanoMetadata::ComposeWithin(size_t limit, std::vector<wxString> *shortened) {
  if (shortened) shortened->clear();
  Compose(true);
  if (composedLength_ <= limit) return true;
  // The record keeps its values whole (the tables still carry them); only this text is
  // fitted. The longest free texts give way first, the note before any other (a
  // zero-crossing header's notes field holds its start), each kept at one character
  // at least so that no key is lost: the values above a common length are cut to it.
  // Typed values, times and versions are never cut: a part of one is a wrong value.
  GuanoMetadata fitted(*this);
  std::vector<size_t> texts;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const wxString &key = keys_[i];
    if (values_[i].length() <= 1 || key.StartsWith("QB|*") || key == kVersionKey || key == kProgramVersionKey ||
        key == "Timestamp" || key == "TE")
      continue;
    bool typed = false;
    for (const GuanoTypedField &field : kGuanoTypedFields) typed = typed || key == field.key;
    if (!typed) texts.push_back(i);
  }
  auto bytesOf = [&fitted](size_t i) {
    size_t n = 0;
    const bool note = fitted.keys_[i] == "Note";
    for (wxUniChar c : fitted.values_[i]) n += GuanoComposedBytes(c, note);
    return n;
  };
  auto cutTo = [&](size_t i, size_t bytes) {
    fitted.values_[i] = GuanoCutToBytes(fitted.values_[i], fitted.keys_[i] == "Note", std::max<size_t>(bytes, 1));
    if (fitted.values_[i].empty()) fitted.values_[i] = values_[i].Left(1);
  };
  const long note = IndexOf("Note");
  // Counted as composed, a value's bytes make the first round fit; only a carriage
  // return before a line feed (composed as one blank with it) leaves a round short.
  for (int round = 0; round < 8 && fitted.composedLength_ > limit; ++round) {
    size_t over = fitted.composedLength_ - limit;
    if (note >= 0 && std::find(texts.begin(), texts.end(), static_cast<size_t>(note)) != texts.end()) {
      const size_t i = static_cast<size_t>(note);
      const size_t have = bytesOf(i);
      cutTo(i, have > over ? have - over : 1);
      const size_t freed = have - bytesOf(i);
      over = freed >= over ? 0 : over - freed;
    }
    if (over > 0) {
      // The largest common length whose excess, summed over the texts above it, covers
      // what is over (1 when nothing less would do).
      std::vector<size_t> lengths;
      size_t high = 1;
      for (size_t i : texts) {
        lengths.push_back(bytesOf(i));
        high = std::max(high, lengths.back());
      }
      auto freedAt = [&lengths](size_t level) {
        size_t sum = 0;
        for (size_t n : lengths) sum += n > level ? n - level : 0;
        return sum;
      };
      size_t low = 1;
      if (freedAt(low) < over) high = low;
      while (low < high) {
        const size_t mid = low + (high - low + 1) / 2;
        if (freedAt(mid) >= over)
          low = mid;
        else
          high = mid - 1;
      }
      for (size_t k = 0; k < texts.size(); ++k) {
        if (lengths[k] > low) cutTo(texts[k], low);
      }
    }
    fitted.Compose(true);
  }
  if (shortened) {
    // The note first, where it gave way, then the others in the record's order.
    for (size_t i : texts) {
      if (fitted.values_[i] == values_[i]) continue;
      if (static_cast<long>(i) == note)
        shortened->insert(shortened->begin(), keys_[i]);
      else
        shortened->push_back(keys_[i]);
    }
  }
  const bool fits = fitted.composedLength_ <= limit;
  composed_.swap(fitted.composed_);
  composedLength_ = fitted.composedLength_;
  if (!fits) {
    // Keys and one-character texts alone are too long: the text ends at the last whole
    // line that fits.
    size_t end = 0;
    for (size_t i = std::min(limit, composedLength_); i > 0; --i) {
      if (composed_[i - 1] == '\n') {
        end = i;
        break;
      }
    }
    composed_.resize(end);
    composed_.push_back(0);
    composedLength_ = end;
  }
  return fits;
}

namespace {

// Every character of code 32 or below removed: notes that differ only in
// spacing or line breaks count as the same.
wxString Reduced(const wxString &s) {
  wxString out;
  out.reserve(s.length());
  for (wxString::const_iterator it = s.begin(); it != s.end(); ++it)
    if (static_cast<unsigned long>(*it) > 32) out += *it;
  return out;
}

}  // namespace

void GuanoMetadata::MergeInfo(RecordingInfo &info, const wxString &fileName, double fuzzStep, int sampleRate,
                              double duration) {
  auto empty = [this](const char *key) { return Get(key).empty(); };

  // What the file says in a typed field the program cannot read goes no further; the
  // steps below may then fill the field from what the program knows.
  ClearUnreadableTypedValues();

  if (fuzzStep != 0) Set(kFuzzKey, RaisedFuzz(Get(kFuzzKey), fuzzStep));

  if (empty("Original Filename")) Set("Original Filename", fileName);

  if (!info.model.empty()) {
    if (empty("Make")) Set("Make", "Quellbrook");
    Set("Model", info.model);
    if (!info.serial.empty()) Set("Serial", info.serial);
    if (!info.firmware.empty()) Set("Firmware Version", info.firmware);
    if (!info.prefix.empty()) Set("QB|Cricketbox|Prefix", info.prefix);
  } else {
    if (!empty("Model")) info.model = Get("Model");
    if (!empty("Serial")) info.serial = Get("Serial");
    if (!empty("Firmware Version")) info.firmware = Get("Firmware Version");
    if (!empty("QB|Cricketbox|Prefix")) info.prefix = Get("QB|Cricketbox|Prefix");
  }

  if (!info.audioSettings.empty()) {
    Set("QB|Cricketbox|Audio settings", info.audioSettings);
    if (empty("Filter HP") && !info.highPass.empty()) Set("Filter HP", info.highPass);
  }
  if (!info.compression.empty()) Set("QB|Cricketbox|Compression", info.compression);

  if (!info.timestamp.empty() && empty("Timestamp")) {
    if (info.model.StartsWith("CB2") && sampleRate >= 192000) {
      info.timestamp.clear();
    } else {
      wxString iso = info.timestamp;
      if (iso.length() >= 11) iso[10] = 'T';
      Set("Timestamp", iso);
    }
  } else if (info.timestamp.empty() && !empty("Timestamp")) {
    wxString t = Get("Timestamp");
    if (t.length() >= 11) t[10] = ' ';
    const size_t n = t.length();
    if (n >= 1 && t[n - 1] == 'Z') {
      t.RemoveLast();
      info.zone = "-00:00";
    } else if (n >= 6 && t[n - 3] == ':' && (t[n - 6] == '+' || t[n - 6] == '-')) {
      info.zone = t.Right(6);
      t.RemoveLast(6);
    }
    info.timestamp = t;
  }

  if (!info.location.empty() && empty("Loc Position")) {
    Set("Loc Position", nv::FormatC("%.5f %.5f", info.latitude, info.longitude));
  } else if (info.location.empty() && !empty("Loc Position")) {
    // An unreadable position stays unknown instead of becoming 0, 0.
    const GeoPosition position = GeoPosition::FromText(Get("Loc Position"));
    if (position.IsKnown()) {
      const double lat = position.Latitude(), lon = position.Longitude();
      info.latitude = info.rawLatitude = lat;
      info.longitude = info.rawLongitude = lon;
      info.location = nv::FormatC("WGS84,%.5f,%c,%.5f,%c", std::fabs(lat), lat < 0 ? 'S' : 'N', std::fabs(lon),
                                  lon < 0 ? 'W' : 'E');
    }
  }

  if (info.timeExpansion >= 2 && empty("TE")) {
    Set("TE", nv::FormatC("%d", info.timeExpansion));
  } else if (!empty("TE")) {
    size_t used = 0;
    const long te = nv::ReadLeadingLong(Get("TE"), &used);
    info.timeExpansion = used == 0 ? 1 : static_cast<int>(std::max(-32768L, std::min(te, 32767L)));
  }

  if (!info.speciesAutoId.empty() && empty("Species Auto ID")) Set("Species Auto ID", info.speciesAutoId);
  info.speciesAutoId = Get("Species Auto ID");
  if (!info.speciesManualId.empty() && empty("Species Manual ID")) Set("Species Manual ID", info.speciesManualId);
  info.speciesManualId = Get("Species Manual ID");

  if (!info.temperature.empty() && empty("Temperature Int")) {
    wxString t = info.temperature;
    t.Replace("C", "");
    Set("Temperature Int", t);
  } else if (info.temperature.empty() && !empty("Temperature Int")) {
    info.temperature = Get("Temperature Int") + "C";
  }

  if (empty("Length") && duration > 0) Set("Length", nv::FormatC("%.6f", duration));
  if (empty("Samplerate") && sampleRate >= 1) Set("Samplerate", nv::FormatC("%d", sampleRate));

  const wxString note = Get("Note");
  wxString &recorderNote = info.notes;
  if (!recorderNote.empty() && note.empty()) {
    Set("Note", recorderNote);
  } else if (recorderNote.empty() && !note.empty()) {
    recorderNote = note;
  } else if (!recorderNote.empty() && !note.empty() && recorderNote != note) {
    const wxString r = Reduced(recorderNote);
    const wxString n = Reduced(note);
    if (r.find(n) != wxString::npos) {
      Set("Note", recorderNote);
    } else if (n.find(r) != wxString::npos) {
      recorderNote = note;
    } else {
      recorderNote = recorderNote + "\n" + note;
      Set("Note", recorderNote);
    }
  }
}
