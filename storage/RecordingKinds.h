// The kinds of recording a batch reads, listed once. Each kind names the extensions that
// make a file one of its recordings, the settings switch that enables it, its name where
// a message lists the enabled kinds, its place in the progress text and the reader that
// opens it. The runner's input filter (of the folder walk and of a file list alike), its
// "enabled" message, the worker's choice of reader and its count of inputs by kind, the
// progress text and the program's readers all read this table, so a new reader joins
// them by one line of it.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>

#include <wx/string.h>

class FileBase;
class wxFileName;
struct ReaderSettings;

// The enumerators index the table.
enum class RecordingKind { kWav, kQbc, kZc };
constexpr int kRecordingKindCount = 3;

// What one opening adds to the job's ReaderSettings.
struct ReaderArguments {
  // The WAV reader's "/input/wav/te" setting (0: each file decides).
  int timeExpansion = 0;
  // The copy made ahead of reading, read in place of the input (empty: none).
  wxString localCopy;
};

struct RecordingKindEntry {
  // Enough for the four spellings of the WAV family.
  static constexpr int kMaxExtensions = 4;

  RecordingKind kind;
  // Compared exactly (case-sensitive) with a file's extension; "?" stands for any one
  // character. Unused places are null.
  const char *extensions[kMaxExtensions];
  // The settings key that enables the kind, and whether a file without it does.
  const char *switchKey;
  bool enabledByDefault;
  // As "No recordings found in FOLDER (enabled: wav, qbc)" and the progress text list it.
  const char *name;
  // Its place in the progress text's "Inputs:" line (0 first; the table's order is the
  // "enabled" message's), and whether an audible-mode batch lists it there too.
  int progressPlace;
  bool inAudibleProgress;
  // Never null: a reader that could not read the file reports !IsOk.
  std::unique_ptr<FileBase> (*open)(const wxFileName &name, const ReaderSettings &settings,
                                    const ReaderArguments &arguments);
};

// In the order the "enabled" message lists the kinds.
const std::array<RecordingKindEntry, kRecordingKindCount> &RecordingKindTable();
const RecordingKindEntry &RecordingKindOf(RecordingKind kind);
// The kind whose extensions hold this one; null when none does.
const RecordingKindEntry *RecordingKindOfExtension(const wxString &extension);
// The kind at this place of the progress text (0 to kRecordingKindCount - 1).
const RecordingKindEntry &RecordingKindAtProgressPlace(int place);

// The kinds a batch reads.
class RecordingKindSet {
public:
  RecordingKindSet() = default;
  RecordingKindSet(std::initializer_list<RecordingKind> kinds);
  // The kinds enabled by a settings file that has none of their switches.
  static RecordingKindSet Defaults();

  void Set(RecordingKind kind, bool enabled);
  bool Has(RecordingKind kind) const { return (bits_ & Bit(kind)) != 0; }
  bool operator==(const RecordingKindSet &other) const { return bits_ == other.bits_; }

private:
  static unsigned Bit(RecordingKind kind) { return 1u << static_cast<int>(kind); }
  unsigned bits_ = 0;
};
