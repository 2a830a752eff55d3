/*
 * Maps an input file's extension to the kind of reader the worker opens for it.
 */
#include "batch/WorkerStage.h"

int InputKindForExtension(const wxString &ext) {
  if (ext == "WAV" || ext == "wav" || ext == "Q4V" || ext == "q4v" || ext == "AIF" || ext == "aif") return kInputWav;
  if (ext == "QBC" || ext == "qbc") return kInputQbc;
  // Any extension whose third character is '#' counts as zero-crossing, whatever its first two.
  if (ext == "ZC" || ext == "zc" || (ext.length() >= 3 && ext[2] == '#')) return kInputZc;
  return kInputUnknown;
}
