// What the recording readers take from the job's settings. The caller fills it (the
// batch from its settings record, a test or fuzz target directly); a reader copies the
// values it needs when it is made and never looks at process-wide state.
#pragma once

#include "foundation/DetectionWindow.h"

struct ReaderBuffers;

struct ReaderSettings {
  int globalMode = 0;     // 0 = bats (ultrasonic), other = audible
  double gpsFuzz = 0;     // positions are rounded to a multiple of this (0 = as stored)
  bool removeDc = false;  // take the DC offset out of full-spectrum samples
  // Zero-crossing reader only: with full-spectrum output on it synthesises sound from
  // the crossings (otherwise one silent frame carries the times through the chain),
  // within the detection window's frequencies and minimum duration.
  bool wavEnable = false;
  DetectionWindow window;
  // The calling thread's buffers, lent to the reader for its lifetime (null: its own).
  // Only one reader of that thread may be alive with them at a time.
  ReaderBuffers *buffers = nullptr;
};
