// A recorder metadata chunk from a WAV file: read, compose, read again.
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"
#include "storage/VirtualFile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    return 0;
}
