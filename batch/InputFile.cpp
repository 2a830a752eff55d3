#include "batch/InputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "batch/BatchSettings.h"
#include "foundation/CloudPath.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/TextNumber.h"
#include "storage/Vfs.h"

namespace {

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }

}  // namespace

InputFile::InputFile(const wxString &path, const BatchSettings *s, int i) : name(path), settings(s), index(i) {
  startTime.SetEpoch(0);
  if (settings->clusterMode != 0) {
    clusterDbSource.reset(new GuanoMetadata);
    clusterTableSource.reset(new GuanoMetadata);
  }
  ComputeRelativeFolder();
  ReadNameTimestamp();
  CheckFileType();
}

void InputFile::CheckFileType() {
  const wxString path = name.GetFullPath();
  if (VfsIsCloudPath(path)) {
    const int64_t known = VfsGetFileSize(name);
    size = known > 0 ? static_cast<uint64_t>(known) : 0;
    return;
  }
  // One look at the file gives its size and its kind: a night's folder lists thousands.
  struct stat st;
  // A file that cannot be looked at is left to its reader, which says why it fails.
  if (stat(path.fn_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    // No reader has anything to say about no bytes at all.
    if (st.st_size == 0) refusal = "empty file";
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    refusal = "not a regular file";
  } else if (access(path.fn_str(), R_OK | X_OK) != 0) {
    refusal = "folder cannot be read";
  } else {
    refusal = "a folder, not a recording";
  }
}

InputFile::~InputFile() {}

void InputFile::ComputeRelativeFolder() {
  wxFileName rel(name);
  rel.MakeRelativeTo(settings->inputDirectory);
  wxArrayString kept;
  for (const wxString &dir : rel.GetDirs()) {
    // An input listed from outside the input folder would otherwise send its outputs
    // outside the output folder.
    if (dir == ".." || dir == "." || dir.empty()) continue;
    kept.Add(dir);
  }
  depth = static_cast<int>(kept.size());
  firstFolder = depth > 0 ? kept[0] : wxString();
  wxString folder;
  if (rel.HasVolume()) folder = rel.GetVolume() + wxFileName::GetVolumeSeparator();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) folder += wxFileName::GetPathSeparator();
    folder += kept[i];
  }
  relativeFolder = folder;
}

void InputFile::ReadNameTimestamp() {
  wxString stem = name.GetName();
  // One pass from the end and one cut: a name from a file list can be a megabyte long.
  const wxString &whole = stem;
  size_t kept = whole.length();
  for (wxString::const_reverse_iterator c = whole.rbegin(); c != whole.rend() && !IsDigit(*c); ++c) --kept;
  suffix = stem.Mid(kept);
  stem.Truncate(kept);
  if (stem.length() < 15) return;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  char separator = 0;
  size_t tail = 0;
  // C scanning rules on purpose: recorders' names have been read this way for years.
  const wxString tail15 = stem.Right(15), tail19 = stem.Right(19);
  const wxScopedCharBuffer t15 = tail15.utf8_str();
  if (sscanf(t15.data(), "%4d%2d%2d%c%2d%2d%2d", &year, &month, &day, &separator, &hour, &minute, &second) == 7 &&
      (separator == '_' || separator == '$')) {
    tail = 15;
  } else if (stem.length() >= 19) {
    const wxScopedCharBuffer t19 = tail19.utf8_str();
    if (sscanf(t19.data(), "%4d%2d%2d%c%2d%2d%2d_%03d", &year, &month, &day, &separator, &hour, &minute, &second,
               &ms) == 8 &&
        (separator == '_' || separator == '$')) {
      tail = 19;
    }
  }
  if (tail == 0) return;
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, year) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return;
  }
  nameTimestamp = true;
  startTime.Set(day, month, year, hour, minute, second, ms);
  prefix = stem.Left(stem.length() - tail);
}

bool InputFile::HasStartTime() const {
  // A zero-crossing input is dated only by its header or name, as a WAV input is by its
  // metadata or name: its start left at 0 is no date.
  return nameTimestamp || startTime.seconds != 0 || startTime.milliseconds != 0;
}

void InputFile::PublishNameSpan(bool timed, double startMs, int64_t lengthMs, int rate, int frameLength) {
  spanTimed_.store(timed, std::memory_order_relaxed);
  spanStartMs_.store(startMs, std::memory_order_relaxed);
  lengthMs_.store(lengthMs, std::memory_order_relaxed);
  rate_.store(rate, std::memory_order_relaxed);
  frameLength_.store(frameLength, std::memory_order_relaxed);
  spanKnown_.store(true, std::memory_order_release);
}

bool InputFile::MayShareOutputNames(const InputFile &later, long laterOffsetMs) const {
  if (relativeFolder != later.relativeFolder) return false;
  if (laterOffsetMs < 0 || !spanKnown_.load(std::memory_order_acquire)) return true;
  // Where this input's segments can still start (ms from its start), less a step for
  // rounding; a second less for 8.3 names, which keep whole seconds.
  const bool eightThree = settings->zcEnable != 0 && settings->zc83 != 0;
  const int rate = rate_.load(std::memory_order_relaxed);
  const double settledMs = rate > 0 ? static_cast<double>(openedFrames_.load(std::memory_order_acquire)) *
                                              frameLength_.load(std::memory_order_relaxed) * 1000.0 / rate -
                                          (eightThree ? 1001.0 : 1.0)
                                    : -1.0;
  // Names by offset carry the stem; a tag or channel letter follows it after "_".
  const wxString a = name.GetName(), b = later.name.GetName();
  const wxString &shorter = a.length() <= b.length() ? a : b, &longer = a.length() <= b.length() ? b : a;
  if (longer == shorter || longer.StartsWith(shorter + "_")) return settledMs <= static_cast<double>(laterOffsetMs);
  if (!spanTimed_.load(std::memory_order_relaxed) || !later.HasStartTime()) return false;
  const bool sameBefore = nameTimestamp && later.nameTimestamp && suffix == later.suffix &&
                          (prefix.StartsWith(later.prefix) || later.prefix.StartsWith(prefix));
  if (!eightThree && !sameBefore) return false;
  // A second either way: 8.3 names keep whole seconds.
  const double at = later.startTime.totalMs + static_cast<double>(laterOffsetMs);
  const double start = spanStartMs_.load(std::memory_order_relaxed);
  const int64_t length = lengthMs_.load(std::memory_order_relaxed);
  if (at < start - 1000.0 || at < start + settledMs) return false;
  return length < 0 || at <= start + static_cast<double>(length) + 1000.0;
}

wxString InputFile::OutputName(long offsetMs, int channel, int tag, int *year, int *month, int *day, int *hour,
                               int *minute, int *second, int *millisecond) const {
  wxString letter;
  if (tag != 0) {
    letter = wxString(wxUniChar(64 + tag));
  } else if (channels > 1 && channel >= 0) {
    letter = wxString(wxUniChar('0' + channel));
  }
  const wxString stem = name.GetName();
  const wxString offsetForm =
      letter.empty()
          ? nv::FormatC("%s_%05ld_%03ld", static_cast<const char *>(stem.utf8_str()), offsetMs / 1000, offsetMs % 1000)
          : nv::FormatC("%s_%s_%05ld_%03ld", static_cast<const char *>(stem.utf8_str()),
                        static_cast<const char *>(letter.utf8_str()), offsetMs / 1000, offsetMs % 1000);
  int fields[7] = {0, 0, 0, 0, 0, 0, 0};
  wxString result;
  if (!HasStartTime()) {
    result = offsetForm;
  } else {
    Timestamp t = startTime;
    t.AddSeconds(offsetMs / 1000, static_cast<double>(offsetMs % 1000));
    const int ms = static_cast<int>(t.milliseconds);
    fields[0] = t.year;
    fields[1] = t.month;
    fields[2] = t.day;
    fields[3] = t.hour;
    fields[4] = t.minute;
    fields[5] = t.second;
    fields[6] = ms;
    if (nameTimestamp) {
      // Always "_" between date and time, whatever separator the input used.
      result =
          prefix + (letter.empty() ? wxString() : letter + "_") +
          nv::FormatC("%04d%02d%02d%c%02d%02d%02d_%03d", t.year, t.month, t.day, '_', t.hour, t.minute, t.second, ms) +
          suffix;
    } else {
      result = offsetForm;
    }
    if (settings->outputSubdirs != 0) {
      Timestamp d = t;
      // Mode 2 files a night's recordings under the evening's date.
      if (settings->outputSubdirs == 2) d.SubtractSeconds(43200, 0);
      result = nv::FormatC("%04d%02d%02d", d.year, d.month, d.day) + wxFileName::GetPathSeparator() + result;
    }
  }
  int *outs[7] = {year, month, day, hour, minute, second, millisecond};
  for (int i = 0; i < 7; ++i) {
    if (outs[i]) *outs[i] = fields[i];
  }
  return result;
}
