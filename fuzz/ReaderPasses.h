#pragma once
// What the reader targets do with a reader that opened: read every frame, take the
// digest, seek to the middle and read on to the end.

#include "storage/FileBase.h"

inline void ReadThroughTwice(FileBase& reader) {
    int mask, lat, lon, tag, frames = 0;
    while (reader.ReadFrame(&mask, &lat, &lon, &tag)) ++frames;
    reader.GetAudioDigest();
    reader.SeekToFrame(frames / 2);
    while (reader.ReadFrame(&mask, &lat, &lon, &tag)) {
    }
}
