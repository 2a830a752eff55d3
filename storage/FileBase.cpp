/*
 * Gives every reader query and action a neutral default: one channel, 256-sample frames, no data,
 * no failure, and actions that do nothing. Readers override only what their format supports. The
 * file also keeps the warning text that readers build with Warn and owners read in parts through
 * WarningSince. It feeds samples to an MD5 digest in one byte order on every host.
 */
#include "storage/FileBase.h"

#include "foundation/ByteView.h"

FileBase::FileBase(int rate, int count) : sampleRate(rate), sampleCount(count) {}
FileBase::~FileBase() = default;

int FileBase::GetSampleCount() const { return sampleCount; }
int FileBase::GetSampleRate() const { return sampleRate; }
int FileBase::GetChannels() const { return 1; }
int FileBase::GetFrameLength() const { return 256; }
// A null frame means the end, so the base reader delivers no frames.
const int16_t *FileBase::ReadFrame(int *, int *, int *, int *) { return nullptr; }
bool FileBase::IsOk() const { return true; }
bool FileBase::HasReadFailure() const { return false; }
wxString FileBase::GetError() const { return wxString(); }
wxString FileBase::GetPath() const { return wxString(); }
int64_t FileBase::GetBytePosition() const { return 0; }
bool FileBase::IsZeroCrossing() const { return false; }
bool FileBase::IsTriggered() const { return false; }
bool FileBase::IsQbc() const { return false; }
int FileBase::GetDivRatio() const { return 0; }
const uint8_t *FileBase::GetRawData() const { return nullptr; }
int FileBase::GetRawLength() const { return 0; }
const double *FileBase::GetTimes() const { return nullptr; }
int FileBase::GetPointCount() const { return 0; }
void FileBase::GetDateTime(int *, int *, int *, int *, int *, int *, int *) const {}
int FileBase::GetCallCount() const { return 0; }
void FileBase::SeekToFrame(int) {}
bool FileBase::MoveTo(const wxFileName &) { return false; }
bool FileBase::CopyToDirectory(const wxString &) { return false; }
const uint8_t *FileBase::GetAudioDigest() const { return nullptr; }
bool FileBase::HasGuano() const { return false; }
void FileBase::SetIdAndNote(const wxString &, const wxString &) {}
bool FileBase::IsWritable() const { return false; }
bool FileBase::IsTimeExpansionAssumed() const { return false; }
void FileBase::FilterRange(double, double, double, double) {}

void FileBase::Warn(const wxString &remark) {
  // The separator goes only between remarks: "a" then "b" gives "a; b".
  if (!warning_.empty()) warning_ += "; ";
  warning_ += remark;
}

wxString FileBase::WarningSince(size_t said) const {
  // Returns an empty string when nothing was added since said, or when said is past the text.
  if (warning_.length() <= said) return wxString();
  wxString rest = warning_.Mid(said);
  // Drops the separator Warn put before the first new remark: after "a" was said (said 1), "a; b"
  // gives "b".
  if (said > 0 && rest.StartsWith("; ")) rest.Remove(0, 2);
  return rest;
}

void FileBase::HashSamples(Md5Context *md5, const int16_t *samples, size_t count) {
  if (HostIsLittleEndian()) {
    Md5Update(md5, samples, count * 2);
    return;
  }
  uint8_t le[512];
  while (count > 0) {
    // Converts at most 256 samples per pass, which fills the 512-byte buffer; 600 samples go as
    // 256, 256, then 88.
    const size_t n = count < sizeof le / 2 ? count : sizeof le / 2;
    for (size_t i = 0; i < n; ++i) {
      le[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
      le[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
    }
    Md5Update(md5, le, 2 * n);
    samples += n;
    count -= n;
  }
}
