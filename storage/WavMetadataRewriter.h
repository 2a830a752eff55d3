// Rewrites the metadata chunks ("guan" GUANO text, "qbmd" recorder block) of a writable
// WAVE or AIFF recording in place, when a manual identification or a note is set. The
// reader's chunk walk tells it where the container's size field, both chunks and the
// walk's end are. A rewrite retires chunks it finds in the middle of the file (their id
// becomes "junk"), writes the new chunks over those already at the end, so that the
// file does not grow with every call, and sets the container's size; the audio is
// never touched. It keeps the places current for the next rewrite.
#pragma once

#include <cstdint>

class GuanoMetadata;
class RecordingInfo;
class VirtualFile;

class WavMetadataRewriter {
public:
  // sizeField: file position of the container's size; bigEndian: AIFF's sizes.
  void SetContainer(int64_t sizeField, bool bigEndian);
  // A chunk's start (its id) and its index among the chunks walked.
  void NoteGuano(int64_t start, int index);
  void NoteQbmd(int64_t start, int index);
  // Where the walk stopped, after chunkCount chunks.
  void NoteWalkEnd(int64_t position, int chunkCount);

  // Composes meta and info and writes them into file, which is left where it stood.
  // False when a seek or write failed (the file may then hold part of the change).
  bool Rewrite(VirtualFile &file, GuanoMetadata &meta, RecordingInfo &info);
  // The end of the last chunk: the file is at least this long after a rewrite.
  int64_t GetEnd() const { return walkEnd_; }

private:
  // A metadata chunk's start and index; -1 for none.
  struct Place {
    int64_t start = -1;
    int index = -1;
  };
  // A chunk size in the container's byte order.
  void PutChunkSize(uint8_t *at, uint32_t size) const;

  bool bigEndian_ = false;
  int64_t sizeField_ = 0;
  int64_t walkEnd_ = 0;
  int chunkCount_ = 0;
  Place guan_;
  Place qbmd_;
};
