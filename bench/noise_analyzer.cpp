// Cost of the noise analyser against its own FFTs, measured side by side on the same
// audio: the analyser's time per spectrum over the time of the bare transforms it makes.
// Also the band levels alone, direct (one pass over all bins per band) and planned.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/NoiseAnalyzer.h"
#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseTimeTable.h"
#include "storage/FftwTransform.h"

#include "BenchRun.h"

namespace {

// Typical switches: A and C, the 1 kHz third octave and both flat bands.
const int kTypical[] = {17, 40, 42, 49, 50};

// 0: the typical five; 1: every band but the five marine-mammal weightings (46);
// 2: all 51.
std::unique_ptr<NoiseBandTable> MakeBands(int set) {
  std::unique_ptr<NoiseBandTable> t(new NoiseBandTable);
  if (set == 0) {
    for (int b : kTypical) t->EnableBand(b);
    return t;
  }
  for (int b = 0; b < NoiseBandTable::kBandCount; b++)
    if (set == 2 || b < 44 || b > 48) t->EnableBand(b);
  return t;
}

std::vector<int16_t> Noise(size_t n) {
  std::vector<int16_t> x(n);
  uint64_t s = 88172645463325252ull;
  for (int16_t &v : x) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v = (int16_t)((int64_t)(s >> 48) - 32768) / 8;
  }
  return x;
}

struct NullHost : NoiseAnalyzerHost {
  void WriteNoiseFileRow(const wxString &) override {}
  void SetNoiseStatistics(int, const wxString &) override {}
};

// Args: sample rate, band set (see MakeBands).
void BM_AnalyzerVsFft(benchmark::State &state) {
  const int rate = (int)state.range(0);
  std::unique_ptr<NoiseBandTable> bands = MakeBands((int)state.range(1));
  NoiseOptions options;
  options.bands = bands.get();
  options.min = options.max = options.mean = options.selCum = true;
  const std::vector<int16_t> pcm = Noise((size_t)rate * BenchSize(10, 1) / 256 * 256);
  NoiseRecording rec;
  rec.sampleRate = rate;
  rec.samplesPerChannel = (long long)pcm.size();
  rec.fileName = "bench.wav";
  rec.prefix = "bench";
  rec.startSecond = 1559219696;

  const int n = NoiseAnalyzer::FftSizeFor(rate);
  FftwTransform fft(FftwTransform::kRealToComplex, n);
  if (!fft.IsOk()) {
    state.SkipWithError("FFT set-up failed");
    return;
  }
  float *in = fft.Real();
  const fftwf_complex *out = fft.Complex();
  for (int i = 0; i < n; i++) in[i] = (float)pcm[i] / 32768.0f;

  NullHost host;
  double analyzerSeconds = 0, fftSeconds = 0;
  long long spectra = 0;
  for (auto _ : state) {
    NoiseTimeTable table(options);
    NoiseAnalyzer analyzer(options, &table, &host);
    analyzer.BeginFile(rec);  // plans and buffers, outside the timing
    auto t0 = std::chrono::steady_clock::now();
    for (size_t f = 0; f + 256 <= pcm.size(); f += 256) analyzer.ProcessBlock(pcm.data() + f, 1);
    analyzer.EndChannel(0);
    auto t1 = std::chrono::steady_clock::now();
    const long long made = analyzer.GetSpectraSinceBegin();
    for (long long i = 0; i < made; i++) {
      fft.Execute();
      benchmark::DoNotOptimize(out[1][0]);
    }
    auto t2 = std::chrono::steady_clock::now();
    analyzerSeconds += std::chrono::duration<double>(t1 - t0).count();
    fftSeconds += std::chrono::duration<double>(t2 - t1).count();
    spectra += made;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["spectra"] = (double)spectra;
  state.counters["fft_us"] = fftSeconds / spectra * 1e6;
  state.counters["analyser_us"] = analyzerSeconds / spectra * 1e6;
  state.counters["ratio"] = analyzerSeconds / fftSeconds;
  state.counters["bands"] = bands->GetEnabledCount();
}
BENCHMARK(BM_AnalyzerVsFft)
    ->ArgsProduct({{44100, 48000, 96000, 192000, 250000, 384000, 500000}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Band levels of one spectrum, all 51 bands. Args: sample rate, planned (1) or direct (0).
void BM_BandLevels(benchmark::State &state) {
  const int rate = (int)state.range(0);
  std::unique_ptr<NoiseBandTable> bands = MakeBands(2);
  const int n = NoiseAnalyzer::FftSizeFor(rate);
  std::vector<float> power(n / 2 + 1);
  for (size_t j = 0; j < power.size(); j++) power[j] = 1e-6f * (float)(1 + j % 7);
  NoiseBinPlan plan;
  bands->PlanBins((float)rate, n, &plan);
  std::vector<float> levels(NoiseBandTable::kBandCount);
  for (auto _ : state) {
    if (state.range(1)) {
      bands->BandLevels(plan, power.data(), levels.data());
      benchmark::DoNotOptimize(levels.data());
    } else {
      std::vector<float> l = bands->BandLevels((float)rate, n, power.data());
      benchmark::DoNotOptimize(l.data());
    }
  }
}
BENCHMARK(BM_BandLevels)->ArgsProduct({{48000, 250000, 500000}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
