// The one metadata record of the program: ordered text keys with text
// values, parsed from and composed to GUANO text.
//
// Keys are matched exactly (case-sensitive, untrimmed). A record that holds
// any key holds "GUANO|Version". Keys beginning "QB|*" are internal values
// for tables and database rows; callers of Compose always skip them.
//
// No lock: a record belongs to one thread at a time.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class VirtualFile;
class RecordingInfo;

// floor(value / step + 0.5) * step; value unchanged when step is 0.
double RoundToMultiple(double value, double step);

class GuanoMetadata {
public:
  GuanoMetadata();
  GuanoMetadata(const GuanoMetadata &other);
  GuanoMetadata &operator=(const GuanoMetadata &other);
  ~GuanoMetadata();

  // Replaces the value in place when the key exists; otherwise appends,
  // first adding "GUANO|Version" = "1.0" to an empty record.
  void Set(const wxString &key, const wxString &value);
  // The key's value, or an empty string when absent.
  wxString Get(const wxString &key) const;

  // Reads GUANO text (UTF-8, length bytes, no terminator needed) into the
  // record, updating existing keys and appending new ones. Nothing is
  // stored unless the first key line is "GUANO|Version" with a value
  // beginning "1.". fuzzStep rounds "Loc Position" (degrees; 0 = none).
  // NUL bytes at the end of the text are padding, not part of it. A line
  // ends at a line feed, a carriage return or the two; a UTF-8 byte-order
  // mark at the start is passed over.
  void Parse(const uint8_t *bytes, size_t length, double fuzzStep);

  // Rounds "Loc Position" to fuzzStep degrees as Parse does, raising
  // "QB|Noctivagrant|GPS Fuzz" to the step: for a position that came from
  // elsewhere than a parsed text (a form). Nothing when the step is 0 or
  // the value is no position.
  void RoundPosition(double fuzzStep);

  // Metadata chunks (GUANO text, recorder chunks) of real recorders hold a
  // few kilobytes; readers skip a larger one with a warning rather than
  // spend memory and time on it.
  static constexpr uint64_t kMaxChunkBytes = uint64_t(1) << 20;

  // Reads size bytes from the file's current position and parses them;
  // a short file leaves the record unchanged.
  void ReadChunk(VirtualFile &file, uint64_t size, double fuzzStep);

  // Sets "QB|Noctivagrant|Version" on the record, then builds the GUANO
  // text in ComposedText()/ComposedLength().
  void Compose(bool skipInternal);

  // Composes (as Compose(true)) a text of at most limit bytes: when the whole text is
  // longer, the longest free texts are shortened in it (the "Note" first), never a
  // typed value, a time or a version, and no key is left out while one character of
  // each text still fits. The record's own values stay whole. False when even that
  // was too long and the text ends at its last whole line that fits. shortened, when
  // given, receives the keys whose values were cut.
  bool ComposeWithin(size_t limit, std::vector<wxString> *shortened);

  // Empties every typed GUANO value ("Length", "Loc Position", "Samplerate", "TE",
  // "Filter HP" and the other numbers) that is not what its type reads, so that no
  // copy of the record carries a value the program could not read.
  void ClearUnreadableTypedValues();

  // Two-way merge with the recorder's own record, after the typed values that do not
  // read are emptied. fileName is the input's name with its extension; duration in
  // seconds.
  void MergeInfo(RecordingInfo &info, const wxString &fileName, double fuzzStep, int sampleRate, double duration);

  // Last composed text, UTF-8, followed by one NUL that ComposedLength()
  // does not count; nullptr before the first Compose.
  const uint8_t *ComposedText() const { return composed_.empty() ? nullptr : composed_.data(); }
  size_t ComposedLength() const { return composedLength_; }

  // The pairs in order of first insertion.
  size_t Count() const { return keys_.size(); }
  bool IsEmpty() const { return keys_.empty(); }
  const wxString &KeyAt(size_t i) const { return keys_[i]; }
  const wxString &ValueAt(size_t i) const { return values_[i]; }
  // Index of the key, or -1.
  long IndexOf(const wxString &key) const;

private:
  std::vector<wxString> keys_;
  std::vector<wxString> values_;
  std::vector<uint8_t> composed_;  // text + NUL, or empty
  size_t composedLength_ = 0;
};
