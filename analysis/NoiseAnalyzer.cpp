#include "analysis/NoiseAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "analysis/NoiseSeries.h"
#include "analysis/NoiseTimeTable.h"
#include "storage/FftwTransform.h"

namespace {

// The per-sample loops in fixed blocks of eight, every load of a block before its stores,
// which compilers turn into vector code even when they only vectorise straight-line code
// and cannot rule out overlapping buffers; the remainder runs one by one.
constexpr int kNoiseBlock = 8;

void ScaledCopy(const int16_t *src, float scale, float *dst, int count) {
  int k = 0;
  for (; k + kNoiseBlock <= count; k += kNoiseBlock) {
    float a[kNoiseBlock];
    for (int m = 0; m < kNoiseBlock; m++) a[m] = src[k + m];
    for (int m = 0; m < kNoiseBlock; m++) dst[k + m] = a[m] * scale;
  }
  for (; k < count; k++) dst[k] = src[k] * scale;
}

void WindowedCopy(const float *src, const float *window, float *dst, int count) {
  int k = 0;
  for (; k + kNoiseBlock <= count; k += kNoiseBlock) {
    float a[kNoiseBlock], b[kNoiseBlock];
    for (int m = 0; m < kNoiseBlock; m++) a[m] = src[k + m];
    for (int m = 0; m < kNoiseBlock; m++) b[m] = window[k + m];
    for (int m = 0; m < kNoiseBlock; m++) dst[k + m] = a[m] * b[m];
  }
  for (; k < count; k++) dst[k] = src[k] * window[k];
}

// Power of bins 0 .. count-1 added to the previous spectrum's into sum; the power then
// becomes the previous one.
void SumPower(const fftwf_complex *bins, float *previous, float *sum, int count) {
  const float *re = &bins[0][0];  // interleaved re, im
  int j = 0;
  for (; j + kNoiseBlock <= count; j += kNoiseBlock) {
    float p[kNoiseBlock], q[kNoiseBlock];
    for (int m = 0; m < kNoiseBlock; m++)
      p[m] = re[2 * (j + m)] * re[2 * (j + m)] + re[2 * (j + m) + 1] * re[2 * (j + m) + 1];
    for (int m = 0; m < kNoiseBlock; m++) q[m] = previous[j + m];
    for (int m = 0; m < kNoiseBlock; m++) sum[j + m] = p[m] + q[m];
    for (int m = 0; m < kNoiseBlock; m++) previous[j + m] = p[m];
  }
  for (; j < count; j++) {
    const float p = re[2 * j] * re[2 * j] + re[2 * j + 1] * re[2 * j + 1];
    sum[j] = p + previous[j];
    previous[j] = p;
  }
}

}  // namespace

NoiseAnalyzer::NoiseAnalyzer(const NoiseOptions &o, NoiseTimeTable *t, NoiseAnalyzerHost *h)
    : options(o), table(t), host(h) {}

NoiseAnalyzer::~NoiseAnalyzer() = default;

int NoiseAnalyzer::FftSizeFor(int rate) {
  int n = 2;
  while (n < rate && n < kMaxFftSize) n *= 2;
  return n;
}

bool NoiseAnalyzer::PrepareFft(int n) {
  fft.reset();
  fftSize = 0;
  std::unique_ptr<FftwTransform> made(new FftwTransform(FftwTransform::kRealToComplex, n));
  if (!made->IsOk()) return false;
  fft = std::move(made);
  fftSize = n;
  // Hann window scaled so that a full-scale sine reads 0 dB once two half-overlapping
  // spectra are summed.
  window.resize(n);
  const double pi = std::acos(-1.0);
  for (int i = 0; i < n; i++)
    window[i] = (float)(0.5 * (1.0 - std::cos(2.0 * pi * i / (n - 1))) * 2.0 / std::sqrt(3.0));
  summedPower.assign(n / 2 + 1, 0.0f);
  return true;
}

bool NoiseAnalyzer::BeginFile(const NoiseRecording &rec) {
  active = false;
  recording = rec;
  // A reader frame holds 256 samples; never read past it.
  if (rec.channels < 1 || rec.channels > kMaxChannels || rec.sampleRate < 1 || rec.frameLength < 1 ||
      rec.frameLength * rec.channels > kFrameSamples || !options.bands)
    return false;
  channels = rec.channels;
  const int n = FftSizeFor(rec.sampleRate);
  if ((n != fftSize || !fft) && !PrepareFft(n)) return false;
  const int bandCount = options.BandCount();
  if (plan.rate != (float)rec.sampleRate || plan.fftSize != n || (int)plan.bands.size() != bandCount)
    options.bands->PlanBins((float)rec.sampleRate, n, &plan);
  levels.assign(bandCount, 0.0f);

  long seconds = (long)(rec.samplesPerChannel / rec.sampleRate) + 1;
  if (options.maxSegmentSeconds != 0 && options.maxSegmentSeconds + 1 < seconds)
    seconds = options.maxSegmentSeconds + 1;
  for (int c = 0; c < channels; c++) {
    Channel &ch = channel[c];
    ch.gain = std::pow(10.0, (rec.calibrationDb[c] - options.adjustDb) / 20.0);
    ch.scale = (float)(1.0 / (ch.gain * 16384.0 * n));
    ch.file.Init(options, seconds);
    ch.ring.assign(n, 0.0f);
    ch.previousPower.assign(n / 2 + 1, 0.0f);
    ch.segmentStartSample = 0;
    ch.segmentSpectra = 0;
    ch.series = nullptr;
  }
  ringPos = 0;
  unanalysed = 0;
  spectraSinceBegin = 0;
  active = true;
  SetRecordingStart(rec.startSecond);
  return true;
}

void NoiseAnalyzer::SetRecordingStart(long long startSecond) {
  recording.startSecond = startSecond;
  for (int c = 0; c < channels && c < kMaxChannels; c++)
    channel[c].series = (active && startSecond != 0 && table) ? table->FindOrAdd(recording.prefix, c) : nullptr;
}

void NoiseAnalyzer::ProcessBlock(const int16_t *samples, unsigned mask) {
  (void)mask;
  if (!active || !samples) return;
  const int frameLength = recording.frameLength;
  // Runs of samples up to the ring's end or the next spectrum, whichever comes first.
  for (int i = 0; i < frameLength;) {
    const int run = std::min(frameLength - i, std::min(fftSize - ringPos, fftSize - unanalysed));
    const int16_t *src = samples + (size_t)i * channels;
    if (channels == 1) {
      ScaledCopy(src, channel[0].scale, channel[0].ring.data() + ringPos, run);
    } else {
      for (int c = 0; c < channels; c++) {
        float *dst = channel[c].ring.data() + ringPos;
        const float scale = channel[c].scale;
        for (int k = 0; k < run; k++) dst[k] = src[(size_t)k * channels + c] * scale;
      }
    }
    i += run;
    ringPos += run;
    if (ringPos == fftSize) ringPos = 0;
    unanalysed += run;
    if (unanalysed == fftSize) Analyse();
  }
}

void NoiseAnalyzer::Analyse() {
  const int n = fftSize;
  const int half = n / 2;
  const int rate = recording.sampleRate;
  const bool counted = spectraSinceBegin > 0;  // the first spectrum only primes the sum
  for (int c = 0; c < channels; c++) {
    Channel &ch = channel[c];
    // The ring position is the oldest sample.
    const float *ring = ch.ring.data();
    const float *w = window.data();
    float *in = fft->Real();
    const int tail = n - ringPos;
    WindowedCopy(ring + ringPos, w, in, tail);
    WindowedCopy(ring, w + tail, in + tail, n - tail);
    fft->Execute();
    SumPower(fft->Complex(), ch.previousPower.data(), summedPower.data(), half);
    if (!counted) continue;
    options.bands->BandLevels(plan, summedPower.data(), levels.data());
    if (ch.series)
      ch.series->AddBlock(levels.data(), recording.startSecond, spectraSinceBegin - 1, rate, half, ch.gain);
    // The segment's seconds are split like the period table's, so both tables agree.
    long long second[2];
    double weight[2];
    const double t = (double)ch.segmentSpectra * half / rate;
    const int pieces = NoiseAccumulator::SplitSpan(t, (double)half / rate, second, weight);
    for (int i = 0; i < pieces; i++) ch.file.Add(levels.data(), (long)second[i], weight[i], ch.gain);
    ch.segmentSpectra++;
  }
  unanalysed -= half;
  spectraSinceBegin++;
}

void NoiseAnalyzer::EndChannel(int c) {
  if (!active || c < 0 || c >= channels) return;
  Channel &ch = channel[c];
  if (ch.file.ComputeStats(true)) {
    wxString row = NoiseQuoteCsv(recording.folder) + "," + NoiseQuoteCsv(recording.fileName) +
                   wxString::Format(",%d,%.3f,%.3f,%.1f", c, (double)ch.segmentStartSample / recording.sampleRate,
                                    ch.file.GetCovered(), -ch.file.GetCorrection());
    ch.file.AppendCsvValues(&row);
    row += "\r\n";
    if (host) {
      host->WriteNoiseFileRow(row);
      host->SetNoiseStatistics(c, ch.file.StatisticsJson());
    }
  }
  ch.file.Clear();
  // The next spectrum still sums with the last one, and its time is one hop before the
  // end of what has been analysed; before the first spectrum the segment restarts at 0.
  ch.segmentStartSample = spectraSinceBegin > 0 ? (spectraSinceBegin - 1) * (long long)(fftSize / 2) : 0;
  ch.segmentSpectra = 0;
}
