#pragma once
// What the reader targets do with a reader that opened: read every frame, take the
// digest, seek to the middle and read on to the end, checking on the way what every
// reader promises on any input (a crash is not the only fault worth finding).

#include "storage/FileBase.h"

#include <cstdlib>

// Aborts, so that the fuzzer keeps the input, when a promise is broken.
inline void FuzzCheck(bool holds) {
  if (!holds) abort();
}

// Frames until the first null, each checked; then the end must stay the end.
inline int DrainChecked(FileBase &reader) {
  const int channelBits = (1 << reader.GetChannels()) - 1;
  int mask, lat, lon, tag, frames = 0;
  while (reader.ReadFrame(&mask, &lat, &lon, &tag)) {
    FuzzCheck((mask & ~channelBits) == 0);
    FuzzCheck(tag >= 0 && tag <= 15);
    ++frames;
  }
  FuzzCheck(reader.ReadFrame(&mask, &lat, &lon, &tag) == nullptr);
  return frames;
}

inline void ReadThroughTwice(FileBase &reader) {
  FuzzCheck(reader.GetChannels() >= 1 && reader.GetChannels() <= 2);
  FuzzCheck(reader.GetSampleRate() >= 1);
  const int frames = DrainChecked(reader);
  // The length said at opening is never shorter than the audio delivered: a
  // declared count or size cannot make frames of what the file does not hold, nor
  // can the file's bytes outrun its count.
  FuzzCheck(static_cast<long long>(frames) * reader.GetFrameLength() <
            static_cast<long long>(reader.GetSampleCount()) + reader.GetFrameLength());
  // Read to the end, the whole recording is in the digest.
  FuzzCheck(reader.GetAudioDigest() != nullptr);
  reader.SeekToFrame(frames / 2);
  DrainChecked(reader);
}
