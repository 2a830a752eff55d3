#include "analysis/OutputAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "storage/FileBase.h"

namespace {

// Rate classes: three bat kits, then four audible kits.
constexpr int kBatClasses = 3;
// Audible rates: up to 12, 24 and 48 kHz, and above.
constexpr int kAudibleClasses = 4;

// Bat kits use fixed durations for their frame counts; the settings' durations only
// judge the synthesised pulses.
constexpr int kBatGapMs = 50, kBatMinMs = 2, kBatMaxMs = 500;

int RoundMs(double x) { return static_cast<int>(std::floor(x + 0.5)); }

int FramesOf(int ms, int rate, int hop) {
  const int frames = static_cast<int>(std::floor(ms * static_cast<double>(rate) / 1000.0 / hop));
  return frames < 1 ? 1 : frames;
}

}  // namespace

OutputAnalysis::OutputAnalysis(Worker *worker, const DetectorSettings &settings, OutputAnalysisHost *host)
    : worker_(worker),
      host_(host),
      settings_(settings),
      batMode_(settings.IsBatMode()),
      synthesiser_(settings, &ring_, &events_),
      detector_(settings, &ring_, &events_, &synthesiser_),
      tracker_(settings, &ring_, &events_) {
  // The noise rule compares the valid-pulse count (syllables in the audible modes) with
  // "/analysis/mincalls": without the detector every segment would be noise.
  runs_ = settings.noiseOutput != 0 || (batMode_ && settings.zcEnable != 0) || settings.classifierConfigured ||
          settings.clusterMode != 0;
  switch (settings.clusterWindowMode) {
    case 0: base_ = 64; break;
    case 1: base_ = 128; break;
    case 2: base_ = 256; break;
    case 3: base_ = 512; break;
    default: base_ = 128; break;
  }
  nmax_ = 128;
  // Audible kits are up to 4 x base long: a detector that runs in an audible mode (for
  // the noise rule too, not only clustering) needs rings that hold their frames.
  if (!batMode_ && runs_) nmax_ = std::max(128, 4 * base_);
  // Samples wait in the ring only until they are framed; the buffer is kept linear so
  // that every frame is one contiguous run.
  sampleCapacity_ = 32 * nmax_ + 4096;
  // Zeroed here so that nothing read before a segment's first frame can depend on
  // what this worker processed earlier.
  if (!ring_.Allocate(nmax_, sampleCapacity_, batMode_) || !events_.Allocate(kRingFrames * nmax_ / 4)) return;
  if (batMode_ ? !synthesiser_.Allocate(nmax_) || !detector_.Allocate(nmax_) : !tracker_.Allocate(nmax_)) return;
  // Every transform an input can need is planned now, before the first input and on the
  // thread that builds the workers: a shortage then fails the detector here, where it
  // is reported, rather than inside FFTW's planner on a worker, which ends the process.
  if (runs_) {
    const int first = batMode_ ? 0 : kBatClasses;
    const int last = batMode_ ? kBatClasses : kBatClasses + kAudibleClasses;
    for (int rateClass = first; rateClass < last; ++rateClass) {
      if (!GetDetectorFft(rateClass)) return;
    }
  }
  ok_ = true;
}

OutputAnalysis::~OutputAnalysis() = default;

DetectorFft *OutputAnalysis::GetDetectorFft(int rateClass) {
  if (!kits_[rateClass]) {
    int n, gap, minMs, maxMs, up = 0, deconv = 0;
    if (rateClass < kBatClasses) {
      static const int kN[kBatClasses] = {32, 64, 128};
      static const int kUp[kBatClasses] = {8, 4, 2};
      n = kN[rateClass];
      up = kUp[rateClass];
      gap = kBatGapMs;
      minMs = kBatMinMs;
      maxMs = kBatMaxMs;
      deconv = BatPulseDetector::kEchoProfileFrames;
    } else {
      static const int kTimesBaseHalf[kAudibleClasses] = {1, 2, 4, 8};  // n = base/2, base, 2 base, 4 base
      n = base_ * kTimesBaseHalf[rateClass - kBatClasses] / 2;
      gap = RoundMs(settings_.window.maxGap * 1000.0);
      minMs = RoundMs(settings_.window.minDuration);
      maxMs = RoundMs(settings_.window.maxDuration);
    }
    std::unique_ptr<DetectorFft> kit;
    try {
      kit.reset(new DetectorFft(n, gap, minMs, maxMs, up, deconv, settings_.HasLegacyKernel()));
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    if (!kit->IsOk()) return nullptr;
    kits_[rateClass] = std::move(kit);
  }
  return kits_[rateClass].get();
}

void OutputAnalysis::BeginFile(InputFile *input, FileBase *reader) {
  EndAll();
  input_ = input;
  reader_ = reader;
  tracker_.SetInputPosition(0);
  Begin(reader->GetSampleRate(), reader->GetChannels(), reader->GetFrameLength());
}

void OutputAnalysis::BeginStream(int sampleRate, int channels, int frameLength) {
  EndAll();
  input_ = nullptr;
  reader_ = nullptr;
  tracker_.SetInputPosition(0);
  Begin(sampleRate, channels, frameLength);
}

void OutputAnalysis::Begin(int sampleRate, int channels, int frameLength) {
  DetectorGeometry &g = geometry_;
  channelCount_ = channels;
  g.sampleRate = sampleRate;
  frameLength_ = frameLength;
  activeMask_ = 0;
  kit_ = nullptr;
  inert_ = true;
  if (!ok_) return;

  int rateClass;
  if (batMode_)
    rateClass = sampleRate <= 192000 ? 0 : sampleRate <= 384000 ? 1 : 2;
  else
    rateClass = kBatClasses + (sampleRate <= 12000 ? 0 : sampleRate <= 24000 ? 1 : sampleRate <= 48000 ? 2 : 3);
  kit_ = GetDetectorFft(rateClass);
  if (!kit_) {
    ok_ = false;
    return;
  }
  g.n = kit_->GetN();
  g.stride = kit_->GetPaddedBins();
  const int64_t rate = sampleRate;
  static const int kHopDivisor[4] = {0, 24000, 48000, 96000};
  g.hop = g.n;
  if (!batMode_ && rateClass > kBatClasses) g.hop = static_cast<int>(g.n * rate / kHopDivisor[rateClass - kBatClasses]);

  // A recording the detector cannot frame is passed over rather than aborting the
  // batch: readers never deliver such numbers for audio they accept.
  if (sampleRate < 1 || g.hop < 1 || channels < 1 || channels > kMaxChannels || frameLength < 1 || g.n > nmax_ ||
      std::max(2 * g.n, g.hop) + frameLength > sampleCapacity_ / 2)
    return;

  // Clamped before the conversion: a band far above a slow recording's rate is out of int range.
  auto bin = [&](double hz) {
    return static_cast<int>(std::min(std::max(std::floor(2.0 * g.n * hz / sampleRate + 0.5), 0.0), double(g.n)));
  };
  g.maxBin = std::min(std::max(bin(settings_.window.maxFrequency), 0), g.n);
  g.minBin = std::min(std::max(bin(settings_.window.minFrequency), 0), g.n);

  g.gapFrames = FramesOf(kit_->GetGapMs(), sampleRate, g.hop);
  g.minFrames = FramesOf(kit_->GetMinMs(), sampleRate, g.hop);
  g.maxFrames = FramesOf(kit_->GetMaxMs(), sampleRate, g.hop);
  // The lag keeps a pulse of the maximum duration whole; it must also leave the ring
  // room for the frames one reader frame adds, or the detector would never run.
  const int64_t lag = 2 * (static_cast<int64_t>(g.gapFrames) + g.maxFrames);
  g.lag = static_cast<int>(std::min<int64_t>(lag, kRingFrames - 64));
  g.minDurationUs = settings_.window.minDuration * 1000.0;
  g.maxDurationUs = settings_.window.maxDuration * 1000.0;

  ring_.Configure(g, kit_);
  if (batMode_) {
    synthesiser_.Configure(g, kit_);
    detector_.Configure(g, kit_);
  } else {
    tracker_.Configure(g);
  }
  inert_ = false;
}

void OutputAnalysis::ResetChannel(int channel) {
  activeMask_ |= 1u << channel;
  ring_.Reset(channel);
  events_.Reset(channel);
  if (batMode_) {
    synthesiser_.Reset(channel);
    detector_.Reset(channel);
  } else {
    tracker_.Reset(channel);
  }
}

void OutputAnalysis::ProcessBlock(const int16_t *samples, unsigned mask, int tag) {
  if (!ok_ || !runs_ || inert_) return;
  events_.BeginCall();
  if (mask != activeMask_) {
    for (int ch = 0; ch < channelCount_; ++ch) {
      const bool on = (mask >> ch) & 1u;
      if (!IsChannelActive(ch) && on)
        ResetChannel(ch);
      else if (IsChannelActive(ch) && !on)
        EndChannel(ch);
    }
  }
  if (activeMask_ == 0) return;
  for (int ch = 0; ch < channelCount_; ++ch) {
    if (!IsChannelActive(ch)) continue;
    ring_.AddSamples(ch, samples, channelCount_, frameLength_);
    AnalyzeChannel(ch);
  }
}

void OutputAnalysis::AnalyzeChannel(int channel) {
  SpectrogramRing::ChannelRows &rows = ring_.Rows(channel);
  if (batMode_) {
    ring_.WriteFrames(channel);
  } else {
    while (ring_.FrameReady(channel)) {
      // The tracker's running mean reaches back past the read index: the frame about
      // to be overwritten leaves it first.
      tracker_.BeforeFrame(channel, rows.Written());
      tracker_.ClearFrame(channel, ring_.WriteFrame(channel));
    }
  }
  if ((!batMode_ || rows.Known()) && rows.Written() - rows.Read() > geometry_.lag) DetectNext(channel);
}

void OutputAnalysis::EndChannel(int channel) {
  if (channel < 0 || channel >= kMaxChannels || !IsChannelActive(channel)) return;
  events_.BeginCall(channel);
  ring_.CompleteBackground(channel);
  while (DetectNext(channel)) {
  }
  activeMask_ &= ~(1u << channel);
  if (host_) host_->SetSegmentValue(channel, kValidPulsesKey, wxString::Format("%d", GetValidPulseCount(channel)));
}

void OutputAnalysis::EndAll() {
  for (int ch = 0; ch < kMaxChannels; ++ch) EndChannel(ch);
}

// ---------------------------------------------------------------------------
// Frame access

const float *OutputAnalysis::GetFrameValues(int channel, int64_t frame) const {
  const SpectrogramRing::ChannelRows &c = ring_.Rows(channel);
  return c.Holds(frame) ? c.Values(frame) : nullptr;
}

const float *OutputAnalysis::GetFrameSummedPower(int channel, int64_t frame) const {
  const SpectrogramRing::ChannelRows &c = ring_.Rows(channel);
  return c.Holds(frame) ? c.Summed(frame) : nullptr;
}

const std::complex<float> *OutputAnalysis::GetFrameSpectrum(int channel, int64_t frame) const {
  const SpectrogramRing::ChannelRows &c = ring_.Rows(channel);
  return c.Holds(frame) ? c.Spectrum(frame) : nullptr;
}

float OutputAnalysis::GetFramePeakValue(int channel, int64_t frame) const {
  const SpectrogramRing::ChannelRows &c = ring_.Rows(channel);
  return c.Holds(frame) ? c.PeakValue(frame) : 0.0f;
}
