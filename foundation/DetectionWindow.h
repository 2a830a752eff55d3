#pragma once
// The limits within which a sound counts as a call: the one record of them that the batch
// settings, the detector, the zero-crossing segmenter, clustering and the readers all
// carry, in the units they all use (frequencies in Hz, durations in ms, the gap in s).
// Its defaults are the settings file's in bat mode.

struct DetectionWindow {
  double minFrequency = 8000;    // Hz
  double maxFrequency = 120000;  // Hz
  double minDuration = 2;        // ms
  double maxDuration = 500;      // ms
  double maxGap = 0.5;           // s between the pulses of one call
};

// The settings file's defaults in every other mode (birds and other audible sounds); tests
// and benchmarks of the audible detector take these too.
constexpr DetectionWindow AudibleDetectionWindow() {
  DetectionWindow w;
  w.minFrequency = 250;
  w.maxFrequency = 10000;
  w.minDuration = 100;
  w.maxDuration = 7500;
  w.maxGap = 0.35;
  return w;
}
