// A zero-crossing file from memory, read with WAV output off and on (an
// accepted file spans at most the reader's limit, and its synthesised audio
// ends within the frames of its span), then its times through a segmenter, and written again as
// the zero-crossing output writes them. Damaged input may be refused but never
// crash, hang or read out of bounds; the decoded times never outnumber the code
// bytes, and the rewritten file reads back within half a microsecond of them.
#include "analysis/ZcPulseSegmenter.h"
#include "foundation/VirtualFile.h"
#include "storage/FileZC.h"
#include "storage/ReaderSettings.h"
#include "storage/ZcLayout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The times written as codes and read back: every time is found, in order,
// within half a microsecond (and the rounding of large sums), and only long
// gaps add crossings.
void CheckRewrite(const FileZC &reader, const ReaderSettings &settings) {
  const int n = reader.GetPointCount();
  const double *t = reader.GetTimes();
  // Gaps are split into 29-bit codes: bound the work a damaged file can ask for.
  if (n == 0 || !(t[n - 1] >= 0 && t[n - 1] < 1e12)) return;
  std::vector<uint8_t> file(kZcHeader132);
  ZcWriteHeader132(file.data(), ZcHeaderValues());
  ZcIntervalWriter writer;
  writer.Restart();
  for (int i = 0; i < n; ++i) writer.AddEvent(t[i], &file);
  FileZC back(wxFileName("back.zc"), std::make_unique<VirtualFile>(file), settings);
  if (!back.IsOk() || back.GetPointCount() != writer.Intervals()) std::abort();
  const double *u = back.GetTimes();
  int k = 0;
  double floor = 0;
  for (int i = 0; i < n; ++i) {
    // A time before the previous one is written at the previous one.
    const double want = std::max(t[i], floor);
    while (k < back.GetPointCount() && u[k] < want - 0.501) ++k;
    if (k >= back.GetPointCount() || std::fabs(u[k] - want) > 0.501) std::abort();
    floor = u[k];
    ++k;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReaderSettings settings;
  settings.gpsFuzz = size % 2 ? 0.001 : 0;
  settings.window.minFrequency = 8000;
  settings.window.maxFrequency = 120000;
  settings.window.minDuration = size % 3 == 0 ? 1 : 2;
  for (int wav = 0; wav < 2; ++wav) {
    settings.wavEnable = wav;
    FileZC reader(wxFileName("fuzz.zc"), std::make_unique<VirtualFile>(std::vector<uint8_t>(data, data + size)),
                  settings, size % 5 == 0);
    if (!reader.IsOk()) {
      if (reader.GetError().empty()) std::abort();
      continue;
    }
    if (reader.GetPointCount() > reader.GetRawLength()) std::abort();
    // An accepted file spans no more than the limit, in either direction, and its
    // synthesis is sized by it.
    const double limitUs = FileZC::kMaxSpanSeconds * 1e6;
    double farthest = 0;
    for (int i = 0; i < reader.GetPointCount(); ++i) farthest = std::max(farthest, std::fabs(reader.GetTimes()[i]));
    if (farthest > limitUs) std::abort();
    const int64_t limitFrames =
        static_cast<int64_t>(FileZC::kMaxSpanSeconds) * reader.GetSampleRate() / FileZC::kFrame + 6;
    if (reader.GetSampleCount64() > limitFrames * FileZC::kFrame) std::abort();
    // Synthesis ends at the farthest crossing: a file within a few seconds is read to
    // its end (longer ones to a bound, to keep the fuzzer fast), in the frames that
    // span allows.
    const int64_t spanFrames = static_cast<int64_t>(farthest * reader.GetSampleRate() / 1e6) / FileZC::kFrame + 6;
    const int64_t bound = wav == 1 && farthest <= 4e6 ? spanFrames + 1 : 256;
    int mask, lat, lon, tag;
    int64_t frames = 0;
    while (frames < bound && reader.ReadFrame(&mask, &lat, &lon, &tag)) ++frames;
    if (wav == 1 && bound > 256 && frames > spanFrames) std::abort();
    if (wav == 0) {
      // Made once: its stores are large, and Reset starts it afresh.
      static ZcPulseSegmenter segmenter{ZcSegmenterLimits()};
      segmenter.Reset(reader.GetDivRatio(), 0);
      for (int i = 0; i < reader.GetPointCount(); ++i) segmenter.AddCrossing(reader.GetTimes()[i]);
      segmenter.Finish();
      if (segmenter.WriteIndex() < 0) std::abort();
      CheckRewrite(reader, settings);
    }
  }
  return 0;
}
