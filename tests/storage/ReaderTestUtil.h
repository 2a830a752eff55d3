// Helpers for the recording-reader tests: drain a reader, digest samples,
// run an outside tool.
#pragma once

#include "foundation/Digests.h"
#include "storage/FileBase.h"
#include "storage/ReaderSettings.h"

#include <cstdint>
#include <string>
#include <vector>

struct DrainedFrames {
  int frames = 0;
  std::vector<int16_t> samples;  // every delivered frame, concatenated
  std::vector<int> masks, latitudes, longitudes, tags;
  bool nullAgain = false;  // the calls after the first null were null too
};

inline DrainedFrames Drain(FileBase &reader, int limit = 1 << 22) {
  DrainedFrames d;
  for (int i = 0; i < limit; ++i) {
    int mask = -1, lat = -1, lon = -1, tag = -1;
    const int16_t *f = reader.ReadFrame(&mask, &lat, &lon, &tag);
    if (!f) break;
    ++d.frames;
    d.samples.insert(d.samples.end(), f, f + 256);
    d.masks.push_back(mask);
    d.latitudes.push_back(lat);
    d.longitudes.push_back(lon);
    d.tags.push_back(tag);
  }
  int a, b, c, t;
  d.nullAgain = reader.ReadFrame(&a, &b, &c, &t) == nullptr && reader.ReadFrame(&a, &b, &c, &t) == nullptr;
  return d;
}

// MD5 of 16-bit samples as little-endian bytes.
inline std::vector<uint8_t> Md5OfSamples(const std::vector<int16_t> &s, size_t count = SIZE_MAX) {
  count = std::min(count, s.size());
  Md5Context ctx;
  Md5Init(&ctx);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t le[2] = {static_cast<uint8_t>(s[i] & 0xFF), static_cast<uint8_t>((s[i] >> 8) & 0xFF)};
    Md5Update(&ctx, le, 2);
  }
  std::vector<uint8_t> d(16);
  Md5Final(d.data(), &ctx);
  return d;
}

inline std::vector<uint8_t> DigestOf(const FileBase &reader) {
  const uint8_t *d = reader.GetAudioDigest();
  return d ? std::vector<uint8_t>(d, d + 16) : std::vector<uint8_t>();
}

// Standard output of a shell command; *status gets its exit status.
std::string CommandOutput(const std::string &command, int *status);

// Settings with every option the readers look at switched off.
inline ReaderSettings PlainReaderSettings(double gpsFuzz = 0, bool removeDc = false) {
  ReaderSettings s;
  s.gpsFuzz = gpsFuzz;
  s.removeDc = removeDc;
  return s;
}
