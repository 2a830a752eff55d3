#pragma once
// Signals and helpers shared by the noise tests: int16 buffers made in code, a host that
// keeps what the analyser reports, a writer that collects table text.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include <wx/string.h>

#include "analysis/NoiseAnalyzer.h"
#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseOptions.h"
#include "analysis/NoiseSeries.h"

namespace noisetest {

// Deterministic noise: xorshift64 and a Gaussian from 12 uniforms, so the signal is the
// same on every C library.
class Noise {
public:
  explicit Noise(uint64_t seed) : state(seed ? seed : 1) {}
  double Uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (state >> 11) * (1.0 / 9007199254740992.0);
  }
  double Gaussian() {
    double s = 0;
    for (int i = 0; i < 12; i++) s += Uniform();
    return s - 6.0;
  }

private:
  uint64_t state;
};

inline int16_t Clip(double v) {
  const double r = std::lround(v);
  return (int16_t)(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// Mono signal as doubles, turned into int16 at the end.
struct Signal {
  int rate;
  std::vector<double> x;
  Signal(int r, double seconds) : rate(r), x((size_t)std::llround(r * seconds), 0.0) {}
  Signal &Sine(double amplitude, double hz, double from = 0, double to = 1e300) {
    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < x.size(); i++) {
      const double t = (double)i / rate;
      if (t >= from && t < to) x[i] += amplitude * std::sin(2 * pi * hz * t);
    }
    return *this;
  }
  Signal &WhiteNoise(double sigma, uint64_t seed) {
    Noise n(seed);
    for (double &v : x) v += sigma * n.Gaussian();
    return *this;
  }
  std::vector<int16_t> Pcm() const {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); i++) out[i] = Clip(x[i]);
    return out;
  }
};

inline std::vector<int16_t> Interleave(const std::vector<int16_t> &a, const std::vector<int16_t> &b) {
  std::vector<int16_t> out(a.size() * 2);
  for (size_t i = 0; i < a.size(); i++) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
  return out;
}

// Hands the interleaved samples to the analyser in reader frames of 256 samples, from
// frame firstFrame on, `frames` of them (-1: to the end); a short last frame is padded
// with silence.
inline void Feed(NoiseAnalyzer &a, const std::vector<int16_t> &pcm, int channels, long long firstFrame = 0,
                 long long frames = -1) {
  const size_t frameSamples = 256;
  const long long total = (long long)((pcm.size() + frameSamples - 1) / frameSamples);
  const long long end = frames < 0 ? total : std::min(total, firstFrame + frames);
  std::vector<int16_t> frame(frameSamples);
  for (long long f = firstFrame; f < end; f++) {
    for (size_t i = 0; i < frameSamples; i++) {
      const size_t k = (size_t)f * frameSamples + i;
      frame[i] = k < pcm.size() ? pcm[k] : 0;
    }
    a.ProcessBlock(frame.data(), (1u << channels) - 1);
  }
}

struct CapturingHost : NoiseAnalyzerHost {
  std::vector<wxString> rows;
  std::map<int, std::vector<wxString>> stats;
  void WriteNoiseFileRow(const wxString &row) override { rows.push_back(row); }
  void SetNoiseStatistics(int channel, const wxString &json) override { stats[channel].push_back(json); }
};

struct TextCollector {
  wxString text;
  NoiseTextWriter Writer() {
    return [this](const wxString &t) { text += t; };
  }
};

inline NoiseRecording Recording(int rate, int channels, size_t samplesPerChannel, const wxString &file = "rec.wav") {
  NoiseRecording r;
  r.channels = channels;
  r.sampleRate = rate;
  r.frameLength = 256 / channels;
  r.samplesPerChannel = (long long)samplesPerChannel;
  r.fileName = file;
  r.folder = "night1";
  r.prefix = "rec";
  return r;
}

// Wall-clock seconds since 1970 of a calendar time (no zone).
inline long long Epoch(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return (long long)timegm(&t);
}

// The cells of one CSV line (no quoted commas in these tests), line end removed.
inline std::vector<wxString> Cells(const wxString &line) {
  wxString l = line;
  l.Replace("\r\n", "");
  std::vector<wxString> out;
  wxString cell;
  for (wxString::const_iterator it = l.begin(); it != l.end(); ++it) {
    if (*it == ',') {
      out.push_back(cell);
      cell.clear();
    } else {
      cell += *it;
    }
  }
  out.push_back(cell);
  return out;
}

inline double Number(const wxString &cell) {
  double v = 0;
  if (!cell.ToCDouble(&v)) return NAN;
  return v;
}

// The lines of a text, each with its "\r\n".
inline std::vector<wxString> Lines(const wxString &text) {
  std::vector<wxString> out;
  size_t start = 0;
  while (start < text.length()) {
    size_t end = text.find("\r\n", start);
    if (end == wxString::npos) {
      out.push_back(text.Mid(start));
      break;
    }
    out.push_back(text.Mid(start, end + 2 - start));
    start = end + 2;
  }
  return out;
}

}  // namespace noisetest
