#pragma once
// The numbers of the current recording that every part of the call detector works
// with: the frame and row sizes of its FFT kit, the band in bins and the durations in
// frames. OutputAnalysis derives them once per recording and hands each part a copy,
// so that none of them reaches back into another for its sizes.

struct DetectorGeometry {
  int sampleRate = 0;
  int n = 0;       // half the analysis frame: a spectrum has n + 1 bins
  int stride = 1;  // n + 1 padded to whole blocks: the length of a ring row
  int hop = 1;     // samples between frames
  int minBin = 0, maxBin = 0;
  int gapFrames = 1, minFrames = 1, maxFrames = 1;
  int lag = 2;  // frames the detector stays behind the newest one
  double minDurationUs = 0, maxDurationUs = 0;
};
