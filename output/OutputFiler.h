#pragma once
// How the WAV and zero-crossing outputs put a finished segment's file in its place.
// Both build a file as a temp file under a name claimed at open in the batch's path
// table (a name already taken steps aside to "_dupA" ... "_dupZ"), and settle it once
// at its end: committed (and renamed when a late tag names it), moved into a "NOISE"
// folder, or discarded; each with its log line, its input's counter and, for a kept
// file, the path keys of the worker's rows. Written once here so that the two outputs
// cannot drift apart in how they name, log or count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

class GuanoMetadata;
class InputFile;
class VirtualTempFile;
class Worker;
struct BatchSettings;

// A name's entry in the batch's path table.
struct OutputClaim {
  wxString path;  // as stored: cloud paths name the account
  wxString key;
  int id = 0;
  bool isNew = false;
};

// A file's names below its folder: base name, its alternative with "|" where a
// late tag's letter goes, and the extension.
struct OutputNames {
  wxString base;
  wxString alt;
  wxString extension;
};

// One output file from its opening to its settling.
struct FiledOutput {
  wxFileName finalName;
  wxFileName altName;  // its name holds "|" where the tag letter goes
  std::unique_ptr<VirtualTempFile> file;
  bool cloud = false;
  OutputClaim claim;          // of finalName
  wxString duplicateOf;       // the taken name this file had to step aside from
  bool tookLongName = false;  // its short name was taken: it has the long one
  // Set by the output when it cannot write the file whole for a reason of its own (the
  // file layer's reason is used otherwise).
  wxString failure;

  FiledOutput();
  ~FiledOutput();
  FiledOutput(const FiledOutput &) = delete;
  FiledOutput &operator=(const FiledOutput &) = delete;
};

class OutputFiler {
public:
  // What becomes of a finished file.
  enum Fate {
    kKeep,         // committed under its name (or its tagged name)
    kMoveToNoise,  // committed into the "NOISE" folder beside its place
    kDropAsNoise,  // discarded, logged as noise
    kFailed        // a write failed: discarded, logged as an error, a lost output
  };

  // keySuffix ends the segment keys of a kept file: "FS" (WAV) or "ZC".
  OutputFiler(Worker *worker, const BatchSettings *settings, const char *keySuffix);

  // Under the shared lock: folder + base + extension (and the alternative), the
  // folder made, the name claimed, the temp file opened. A non-empty refusal refuses
  // the file before it is opened. A file that could not be opened is logged "ERROR",
  // counts as an error of the input and as a lost output of the batch, with its reason.
  // longNames, when given, are the file's names should base be taken already (a short
  // name that has no room for a duplicate's suffix): the file then takes those.
  bool Open(FiledOutput *out, InputFile *input, const wxString &folder, const wxString &base, const wxString &alt,
            const wxString &extension, const wxString &refusal = wxString(),
            const OutputNames *longNames = nullptr) const;
  // A write's result as the temp file reports it (local: 1; cloud: the byte count).
  // A write the output folder had no room for stops the batch at once.
  bool WroteAll(const FiledOutput &out, int64_t result, size_t n) const;
  // A segment with fewer detections than "/analysis/mincalls", or that the configured
  // classifier called "Noise".
  bool IsNoise(int count, int channel) const;
  // Settles the file and closes it. True when a file was kept (also in "NOISE"); then
  // the output's metadata and the channel's segment metadata carry its path keys.
  bool Settle(FiledOutput *out, Fate fate, int tag, int channel, InputFile *input, GuanoMetadata &outputMeta,
              std::atomic<int> &written, std::atomic<int> &scrubbed) const;

  // For tests of a memory shortage: the n-th log line of an output file from now on
  // fails its allocation (a std::bad_alloc, as the worker meets any shortage); 0: none.
  // Set before the workers start.
  static void FailLogLineAllocation(int n);

  // A new input: the files kept for the last one are no longer this filer's to withdraw.
  void StartInput() { kept_.clear(); }
  // The input could not be read: an open file is discarded unsettled, without a line.
  static void Discard(FiledOutput *out);
  // The input could not be read: every file kept for it since StartInput is removed
  // again, each with its "ERROR" line, so that no detection of it stays under a final
  // name.
  void WithdrawKept(InputFile *input);

private:
  OutputClaim ClaimPath(const wxFileName &name) const;
  bool ClaimFreeName(wxFileName *name, OutputClaim *claim, wxString *duplicateOf) const;

  Worker *worker_;
  const BatchSettings *settings_;
  wxString suffix_;
  // Where the current input's kept files went (also into "NOISE"); its worker's only.
  mutable std::vector<wxString> kept_;
};
