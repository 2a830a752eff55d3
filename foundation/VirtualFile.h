// One open file, local or in the object store, decided from its path.
//
// Owned by whoever creates it and used by one thread at a time. Nothing
// throws or prints: opening failures show as IsOpened() false with
// GetLastError() giving the text.
#pragma once

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CloudObject;

class VirtualFile {
public:
  // Opens at once; mode in the C library's letters ("rb", "wb", "r+b", "w+b").
  VirtualFile(const wxString &path, const wxString &mode);

  // A read-only file over bytes held in memory (kept by the file), behaving
  // like a local file: for feeding parsers without touching the disk.
  explicit VirtualFile(std::vector<uint8_t> bytes);

  // A cloud file opened for writing is uploaded here unless abandoned.
  ~VirtualFile();

  VirtualFile(const VirtualFile &) = delete;
  VirtualFile &operator=(const VirtualFile &) = delete;

  // Told the path of every local file opened for writing, once it is closed: the file
  // layer keeps them, to put them on the disk before a batch says it is done. Null:
  // nobody is told.
  using WrittenObserver = void (*)(const wxString &path);
  static void SetWrittenObserver(WrittenObserver observer);

  bool IsOpened() const;
  // Closes the file; for a cloud file opened for writing this is the upload.
  bool Close();

  // Local: bytes read, 0 at the end or on an error (see Error()).
  // Cloud: fills up to n bytes over several fetches; 0 at the end, -1 when
  // the first fetch fails, the bytes so far when a later one fails.
  int64_t Read(void *buffer, size_t n);
  // Exactly n bytes, over as many reads as it takes: false when the file
  // ends or a read fails first (the bytes read so far stay in buffer).
  bool ReadFully(void *buffer, size_t n);
  // Bytes written; cloud: -1 when not open for writing.
  int64_t Write(const void *data, size_t n);
  // The text in UTF-8 (no byte-order mark).
  bool WriteString(const wxString &text);

  bool Seek(int64_t offset, wxSeekMode mode = wxFromStart);
  int64_t Tell() const;
  int64_t Length() const;
  bool Eof() const;
  bool Flush();

  // True once a read failed (a local stream error, or a failed cloud fetch),
  // so a short read can be told apart from the end of the file.
  bool Error() const;

  // When set, destroying a cloud file does not upload what was written.
  void SetAbandon(bool abandon) { abandon_ = abandon; }

  const wxString &GetPath() const { return path_; }
  bool IsCloud() const { return cloud_; }

  // Local: the C library's message for the last failure's errno;
  // cloud: the object's last error text; otherwise "Unknown error".
  wxString GetLastError() const;
  // That errno (local only; 0 for a cloud file or when nothing failed).
  int GetLastErrno() const { return lastErrno_; }

  // Local: every Write goes to the system at once, in one piece, so what a killed
  // process leaves ends where a Write ended. Cloud: nothing changes.
  void SetUnbuffered();
  // Local: cuts the file back to length bytes and writes on from there (taking back
  // what a failed write left in part). False for a cloud file or on failure.
  bool Truncate(int64_t length);

private:
  void NoteErrno();
  void TellWritten();

  wxString path_;
  wxString mode_;
  std::unique_ptr<wxFFile> local_;
  std::unique_ptr<CloudObject> object_;
  bool cloud_ = false;
  bool abandon_ = false;
  bool readFailed_ = false;
  bool written_ = false;  // a local file opened for writing
  int lastErrno_ = 0;
  wxString cloudError_;          // why a cloud path could not be opened at all
  std::vector<uint8_t> memory_;  // backing store of an in-memory file
};
