// A zero-crossing file from memory, read with WAV output off and on (the
// synthesised audio read to the end or to a bound: a damaged file may claim
// hours of silence), then its times through a segmenter. Damaged input may be
// refused but never crash, hang or read out of bounds, and the decoded times
// never outnumber the code bytes.
#include "analysis/ZcPulseSegmenter.h"
#include "batch/BatchSettings.h"
#include "storage/FileZC.h"
#include "storage/VirtualFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BatchSettings settings;
    settings.gpsFuzz = size % 2 ? 0.001 : 0;
    settings.minFrequency = 8000;
    settings.maxFrequency = 120000;
    settings.minDuration = size % 3 == 0 ? 1 : 2;
    settings.maxDuration = 500;
    settings.maxGap = 0.5;
    for (int wav = 0; wav < 2; ++wav) {
        settings.wavEnable = wav;
        FileZC reader(wxFileName("fuzz.zc"), std::make_unique<VirtualFile>(std::vector<uint8_t>(data, data + size)),
                      settings, size % 5 == 0);
        if (!reader.IsOk()) {
            if (reader.GetError().empty()) std::abort();
            continue;
        }
        if (reader.GetPointCount() > reader.GetRawLength()) std::abort();
        int mask, lat, lon, tag;
        for (int frames = 0; frames < 256 && reader.ReadFrame(&mask, &lat, &lon, &tag); ++frames) {
        }
        if (wav == 0) {
            // Made once: its stores are large, and Reset starts it afresh.
            static ZcPulseSegmenter segmenter{ZcSegmenterLimits()};
            segmenter.Reset(reader.GetDivRatio(), 0);
            for (int i = 0; i < reader.GetPointCount(); ++i) segmenter.AddCrossing(reader.GetTimes()[i]);
            segmenter.Finish();
            if (segmenter.WriteIndex() < 0) std::abort();
        }
    }
    return 0;
}
