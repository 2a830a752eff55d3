#pragma once
// One point of an input's GPS list: a waypoint, or the start of a detection that is
// later marked with its species decision or as noise. A detection's point also says
// which file the WAV output kept for it, per channel.

#include <cstdint>

struct GpsPoint {
  int32_t channel = 0;    // the detection's channel; 0 for a waypoint
  int32_t time = 0;       // ms from the start of the input
  int32_t tag = 0;        // the frame's tag
  int32_t detection = 0;  // 1 for the point made at the start of a detection
  int32_t latitude = 0;   // degrees x 100,000, north positive
  int32_t longitude = 0;  // degrees x 100,000, east positive
  int32_t noise = 0;      // 1 when the detection was judged noise
  int32_t classIndex = -1;
  // Per channel: index in the input's gpsFileNames of the file written for the
  // detection, -1 when none was kept (the point is then named as its segment was).
  int32_t written[2] = {-1, -1};
};
