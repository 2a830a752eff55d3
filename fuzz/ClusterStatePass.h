// The check a cluster-state file must pass on any input, shared by the fuzz
// target and the corpus replay: it is refused, or the model it gives writes
// bytes that read back into the same model (written again, the same bytes). A model
// that loads has finite, positive spreads, and its names start where its body ends.
#pragma once

#include "cluster/ClusterModel.h"

#include <wx/mstream.h>

#include <cmath>
#include <cstdint>
#include <vector>

// False when a model was read but did not survive the round trip.
inline bool ClusterStateRoundTrips(const uint8_t *data, size_t size, int globalMode, bool *read) {
  ClusterSettings settings;
  settings.globalMode = globalMode;
  settings.mode = 3;
  ClusterModel model(&settings);
  wxMemoryInputStream in(data, size);
  wxString why;
  *read = model.Read(in, &why);
  if (!*read) return !why.empty();
  for (int i = 0; i < model.FeatureCount(); ++i)
    if (!(model.DetectionVariance(i) > 0) || !std::isfinite(model.DetectionVariance(i)) ||
        !(model.DetectionStd(i) > 0) || !std::isfinite(model.DetectionStd(i)))
      return false;
  for (int d = 0; d < model.FrameDims(); ++d)
    if (!(model.FrameStd(d) > 0) || !std::isfinite(model.FrameStd(d))) return false;
  for (float v : model.GetHmm()->Model().variance)
    if (!(v > 0) || !std::isfinite(v)) return false;
  const int32_t namesOffset = model.NamesOffset();
  if (model.GetNameCount() != (model.HasPairwise() ? model.GetClassCount() : model.ClusterCount())) return false;
  settings.mode = model.HasPairwise() ? 2 : 1;
  const std::vector<uint8_t> once = model.Serialize();
  // The same shape serialised puts its names at its body's end.
  if (once.size() < 12 || model.NamesOffset() != namesOffset) return false;
  ClusterSettings again;
  again.globalMode = globalMode;
  again.mode = 3;
  ClusterModel back(&again);
  wxMemoryInputStream in2(once.data(), once.size());
  if (!back.Read(in2, nullptr)) return false;
  again.mode = settings.mode;
  return back.Serialize() == once;
}
