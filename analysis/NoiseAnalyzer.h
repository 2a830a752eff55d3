#pragma once
// Background sound level of each recording in the switched-on noise bands: half-
// overlapping FFT frames of at least one second, two consecutive spectra summed, band
// levels fed to one accumulator per channel for the current segment (a "noisebyfile.csv"
// row and the segment's statistics metadata at each channel end) and to the process-wide
// period table ("noise.csv").

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "analysis/NoiseAccumulator.h"
#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseOptions.h"

class FftwTransform;
class NoiseSeries;
class NoiseTimeTable;

// What the analyser needs to know of one recording (from its input and its reader).
struct NoiseRecording {
  int channels = 1;                  // 1 or 2
  int sampleRate = 0;                // Hz
  int frameLength = 256;             // samples per channel in one reader frame
  long long samplesPerChannel = 0;   // the recording's length
  wxString fileName;                 // name and extension, no folder
  wxString folder;                   // the input's relative folder
  wxString prefix;                   // the input's name prefix: the period series' key
  long long startSecond = 0;         // whole wall-clock seconds since 1970 (no zone); 0 = unknown
  double calibrationDb[2] = {0, 0};  // per-channel calibration of the recording
};

// Where the analyser's results go (the worker): called on the worker's thread.
class NoiseAnalyzerHost {
public:
  virtual ~NoiseAnalyzerHost() = default;
  // One complete "noisebyfile.csv" row with its "\r\n"; the host writes it under that
  // file's lock.
  virtual void WriteNoiseFileRow(const wxString &row) = 0;
  // The statistics text of channel c's segment, for "QB|Noctivagrant|Noise|Statistics"
  // in the channel's segment metadata.
  virtual void SetNoiseStatistics(int channel, const wxString &json) = 0;
};

class NoiseAnalyzer {
public:
  static constexpr int kMaxChannels = 2;
  static constexpr int kMaxFftSize = 1 << 20;
  static constexpr int kFrameSamples = 256;  // interleaved samples in one reader frame

  // table may be null (no "noise.csv"); host may be null (results dropped).
  NoiseAnalyzer(const NoiseOptions &options, NoiseTimeTable *table, NoiseAnalyzerHost *host);
  ~NoiseAnalyzer();
  NoiseAnalyzer(const NoiseAnalyzer &) = delete;
  NoiseAnalyzer &operator=(const NoiseAnalyzer &) = delete;

  // A new recording. False (and no frames analysed until the next BeginFile) when the
  // recording cannot be analysed or the FFT plan cannot be made.
  bool BeginFile(const NoiseRecording &recording);
  // The recording's start once the worker has read it from the metadata (which may date a
  // recording that its name does not); before the first frame. 0 = unknown.
  void SetRecordingStart(long long startSecond);
  // One reader frame: frameLength interleaved samples per channel. The mask is not used:
  // the analyser's channels end only at explicit ends.
  void ProcessBlock(const int16_t *samples, unsigned mask);
  // Ends channel c's segment: its row and statistics when at least 1 s was measured;
  // the next segment starts at the next spectrum.
  void EndChannel(int channel);

  // The smallest power of two >= rate (from 2), at most 2^20.
  static int FftSizeFor(int rate);

  bool IsActive() const { return active; }
  long long GetSpectraSinceBegin() const { return spectraSinceBegin; }

private:
  struct Channel {
    double gain = 1;
    NoiseAccumulator file;
    NoiseSeries *series = nullptr;
    long long segmentStartSample = 0;
    long long segmentSpectra = 0;  // spectra added to the segment so far
    std::vector<float> ring;
    std::vector<float> previousPower;
    float scale = 0;  // sample to ring value: 1 / (gain * 16384 * N)
  };

  bool PrepareFft(int n);
  void Analyse();

  NoiseOptions options;
  NoiseTimeTable *table;
  NoiseAnalyzerHost *host;
  NoiseRecording recording;
  bool active = false;
  int channels = 0;
  Channel channel[kMaxChannels];
  int fftSize = 0;
  std::unique_ptr<FftwTransform> fft;  // made and freed under the FFT lock
  std::vector<float> window;
  std::vector<float> summedPower;
  std::vector<float> levels;
  NoiseBinPlan plan;
  int ringPos = 0;
  int unanalysed = 0;
  long long spectraSinceBegin = 0;
};
