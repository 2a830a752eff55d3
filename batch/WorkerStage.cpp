#include "batch/WorkerStage.h"

const char *WorkerStageName(int slot) {
  static const char *const names[kStageCount] = {"detector", "auto-ID", "WAV", "zero-crossing",
                                                 "GPS",      "noise",   "cluster"};
  return slot >= 0 && slot < kStageCount ? names[slot] : "";
}

int InputKindForExtension(const wxString &ext) {
  if (ext == "WAV" || ext == "wav" || ext == "Q4V" || ext == "q4v" || ext == "AIF" || ext == "aif") return kInputWav;
  if (ext == "QBC" || ext == "qbc") return kInputQbc;
  if (ext == "ZC" || ext == "zc" || (ext.length() >= 3 && ext[2] == '#')) return kInputZc;
  return kInputUnknown;
}
