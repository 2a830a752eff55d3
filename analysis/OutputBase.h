#pragma once
// The interface of a worker's output stages. The worker calls BeginFile once per
// recording, after the reader is open, then ProcessBlock for every frame; the detector
// is always driven first, so what it publishes for a frame is complete when the later
// stages run. Stages belong to one worker thread and are never shared.

#include <cstdint>

class InputFile;
class FileBase;

class OutputBase {
public:
  virtual ~OutputBase() {}
  // A new recording starts. The reader is open and ok; it stays valid until the next
  // BeginFile or the stage's destruction.
  virtual void BeginFile(InputFile *input, FileBase *reader) {}
  // One frame: the reader's interleaved samples (valid until the next read), the
  // channel mask (bit c set = channel c carries sound) and the recorder's tag.
  virtual void ProcessBlock(const int16_t *samples, unsigned mask, int tag) {}
  // Kept for the layout of the interface; nothing calls it.
  virtual int Reserved() { return 0; }
};
