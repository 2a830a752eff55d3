// A recorder metadata chunk from a WAV file: read, compose, read again; the
// second reading gives what the first one found.
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"
#include "foundation/VirtualFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RecordingInfo info;
  {
    VirtualFile file(std::vector<uint8_t>(data, data + size));
    info.ReadQbmd(file, size, size % 3 ? 0.01 : 0);
  }
  GuanoMetadata g;
  g.MergeInfo(info, "fuzz.wav", 0.01, 384000, 1.0);
  info.ComposeQbmd();
  std::vector<uint8_t> body(info.composed.begin() + 8, info.composed.end());
  info.AppendVoiceNoteBytes(body);
  RecordingInfo back;
  VirtualFile again(body);
  back.ReadQbmd(again, body.size(), 0);
  // What was read is what was composed.
  if (back.model != info.model || back.kept != info.kept || back.VoiceCount() != info.VoiceCount() ||
      back.audioSettings != info.audioSettings)
    abort();
  return 0;
}
