/*
 * Holds the table of recording kinds and the lookups over it: by kind through direct indexing, by
 * extension through pattern matching in table order, and by progress place. Two compile-time
 * checks require each kind to sit at its own index and each progress place to belong to exactly
 * one kind, which is what lets RecordingKindOf index without searching. RecordingKindSet keeps
 * enabled kinds as bits, with defaults taken from each entry's enabledByDefault.
 */
#include "storage/RecordingKinds.h"

#include <cstring>

#include "storage/FileQbc.h"
#include "storage/FileWav.h"
#include "storage/FileZC.h"

namespace {

// Each opener adapts the shared opener signature to one reader's constructor.
std::unique_ptr<FileBase> OpenWav(const wxFileName &name, const ReaderSettings &settings,
                                  const ReaderArguments &arguments) {
  return std::make_unique<FileWav>(name, settings, arguments.timeExpansion, false, arguments.localCopy);
}

std::unique_ptr<FileBase> OpenQbc(const wxFileName &name, const ReaderSettings &settings,
                                  const ReaderArguments &arguments) {
  return std::make_unique<FileQbc>(name, settings, arguments.localCopy);
}

std::unique_ptr<FileBase> OpenZc(const wxFileName &name, const ReaderSettings &settings,
                                 const ReaderArguments &arguments) {
  return std::make_unique<FileZC>(name, settings, false, false, arguments.localCopy);
}

// AIFF files are read by the WAV reader but are no kind of their own: a batch has never
// listed them, and a listing that suddenly took them would be a different batch.
// Zero-crossing files number their extension ("00#" for the first file of a night).
constexpr std::array<RecordingKindEntry, kRecordingKindCount> kKinds = {{
    {RecordingKind::kWav, {"WAV", "wav", "Q4V", "q4v"}, "/input/wav/enable", true, "wav", 1, true, OpenWav},
    {RecordingKind::kQbc, {"QBC", "qbc"}, "/input/qbc/enable", true, "qbc", 0, true, OpenQbc},
    {RecordingKind::kZc, {"zc", "ZC", "??#"}, "/input/zc/enable", false, "zc", 2, false, OpenZc},
}};

// Evaluated at compile time, so a reordered table fails the build rather than misindexing
// RecordingKindOf.
constexpr bool KindsIndexTheTable() {
  for (int i = 0; i < kRecordingKindCount; ++i) {
    if (static_cast<int>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(KindsIndexTheTable(), "each kind stands at its own index of the table");

// Counts the entries at every place 0..kRecordingKindCount−1; none or two at one place fails.
constexpr bool EachKindHasItsOwnProgressPlace() {
  for (int place = 0; place < kRecordingKindCount; ++place) {
    int holders = 0;
    for (const RecordingKindEntry &entry : kKinds) holders += entry.progressPlace == place;
    if (holders != 1) return false;
  }
  return true;
}
static_assert(EachKindHasItsOwnProgressPlace(), "every kind is counted at a place of its own in the progress text");

bool ExtensionMatches(const wxString &extension, const char *pattern) {
  const size_t length = std::strlen(pattern);
  if (extension.length() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (pattern[i] != '?' && extension[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

const std::array<RecordingKindEntry, kRecordingKindCount> &RecordingKindTable() { return kKinds; }

const RecordingKindEntry &RecordingKindOf(RecordingKind kind) { return kKinds[static_cast<int>(kind)]; }

// Null patterns are skipped; the first matching entry wins.
const RecordingKindEntry *RecordingKindOfExtension(const wxString &extension) {
  for (const RecordingKindEntry &entry : kKinds) {
    for (const char *pattern : entry.extensions) {
      if (pattern && ExtensionMatches(extension, pattern)) return &entry;
    }
  }
  return nullptr;
}

const RecordingKindEntry &RecordingKindAtProgressPlace(int place) {
  for (const RecordingKindEntry &entry : kKinds) {
    if (entry.progressPlace == place) return entry;
  }
  // Reached only for a place outside 0..kRecordingKindCount−1.
  return kKinds[0];  // never: every place has its kind (checked above)
}

RecordingKindSet::RecordingKindSet(std::initializer_list<RecordingKind> kinds) {
  for (RecordingKind kind : kinds) Set(kind, true);
}

RecordingKindSet RecordingKindSet::Defaults() {
  RecordingKindSet kinds;
  for (const RecordingKindEntry &entry : kKinds) kinds.Set(entry.kind, entry.enabledByDefault);
  return kinds;
}

// Changes only that kind's bit.
void RecordingKindSet::Set(RecordingKind kind, bool enabled) {
  if (enabled) {
    bits_ |= Bit(kind);
  } else {
    bits_ &= ~Bit(kind);
  }
}
