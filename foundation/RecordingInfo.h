// What the recorder itself wrote about a recording, read from and written
// to its binary metadata chunk "qbmd" (in WAV files), and merged both ways
// with the GUANO record (GuanoMetadata::MergeInfo).
//
// The chunk is a RIFF chunk of numbered sub-chunks: uint16 id, uint32 data
// size, data; little-endian, texts UTF-8 without terminator. Sub-chunks this
// program does not decode, and the recorder's device-parameter blocks, are
// kept byte for byte and written back unchanged, except that under a GPS fuzz
// the position in a device block is rounded like every other copy of it.
//
// Fields are read and written directly by the readers, the worker and the
// outputs. No lock: a record belongs to one thread at a time.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ChunkArray;
class VirtualFile;

class RecordingInfo {
public:
  RecordingInfo();
  RecordingInfo(const RecordingInfo &other);
  RecordingInfo &operator=(const RecordingInfo &other);
  ~RecordingInfo();

  // Reads the sub-chunks of a "qbmd" chunk whose data (chunkSize bytes,
  // after the 8-byte RIFF header) starts at the file's current position.
  // Fields the chunk carries are replaced, kept sub-chunks appended.
  // Positions are rounded to fuzzStep degrees (0 = none). Reports nothing:
  // a malformed chunk ends the reading and what was read stays.
  void ReadQbmd(VirtualFile &file, uint64_t chunkSize, double fuzzStep);

  // Builds the whole chunk (id and size included) in composed. The writer
  // then writes composed followed by the voice-note samples
  // (AppendVoiceNoteBytes), which the chunk's size field already counts.
  void ComposeQbmd();
  // The chunk's size (its field: what follows the 8-byte header, voice note included)
  // once composed.
  uint64_t ComposedChunkSize() const;
  // Composes (as ComposeQbmd) a chunk whose size is at most limit: when the whole chunk
  // is larger, its free texts are shortened in it (the notes first, then the longest
  // others), never a time, a position or a number, each kept at one character. The
  // record keeps its texts whole. *shortened (when given) gets the names of the texts
  // cut, the notes first. False when the chunk still passes the limit (its kept blocks
  // and voice note alone do).
  bool ComposeQbmdWithin(uint64_t limit, std::vector<wxString> *shortened);

  // One text sub-chunk; an empty text appends nothing.
  static void AppendQbmdString(std::vector<uint8_t> &out, const wxString &text, uint16_t id);

  // Voice note: VoiceCount() samples at voiceRate Hz, kept in chunks of
  // 32768 so that a long note needs no single large block.
  bool HasVoiceNote() const { return voiceCount_ > 0; }
  size_t VoiceCount() const { return voiceCount_; }
  int16_t VoiceSample(size_t i) const;
  // The samples as 16-bit little-endian bytes, appended.
  void AppendVoiceNoteBytes(std::vector<uint8_t> &out) const;
  void ClearVoiceNote();

  int version;  // of the chunk last read; 0 when none

  wxString model;
  wxString serial;
  wxString firmware;
  wxString prefix;     // file-name prefix
  wxString timestamp;  // as the recorder wrote it: date, blank, time, maybe a zone
  wxString zone;       // "+hh:mm" / "-hh:mm" ("-00:00" for UTC), or empty
  wxString location;   // datum, latitude, N/S, longitude, E/W ...
  wxString software;
  wxString notes;
  wxString speciesAutoId;
  wxString text14;
  wxString extraSpecies;  // filled by the zero-crossing reader only
  wxString speciesManualId;
  wxString text18;
  wxString calibrationText;
  wxString temperature;    // a number followed by "C"
  wxString audioSettings;  // JSON array, one object per channel
  wxString highPass;       // kHz
  wxString compression;

  double latitude;     // degrees, north positive; rounded to the fuzz step
  double longitude;    // degrees, east positive; rounded to the fuzz step
  double rawLatitude;  // as read, before rounding
  double rawLongitude;
  double calibration[2];  // dB, channels 0 and 1
  int timeExpansion;      // 0 (none), 1, 8, 10 or 16

  int voiceRate;  // Hz, of the voice note

  std::vector<uint8_t> kept;      // kept sub-chunks, headers included
  std::vector<uint8_t> composed;  // the last ComposeQbmd

private:
  void HandleSubChunk(uint16_t id, const uint8_t *data, size_t size, double fuzzStep);
  void ReadLocation(const wxString &text, double fuzzStep);
  void ReadCalibration(const wxString &text);
  void ReadVoiceNote(VirtualFile &file, uint64_t size);
  void CopyFrom(const RecordingInfo &other);

  bool StoreVoiceNote(std::unique_ptr<ChunkArray> samples, size_t count);

  std::unique_ptr<ChunkArray> voiceSamples_;  // int16 samples; null when none
  size_t voiceCount_;
};
