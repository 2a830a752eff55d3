#include "analysis/NoiseAccumulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/NoiseBandTable.h"

namespace {

// A second counts for the statistics only when almost all of it was measured.
constexpr float kWellCovered = 0.99f;

// Digital silence has no level; a floor far below any 16-bit signal keeps the tables
// numeric and the statistics text valid JSON.
constexpr double kSilentEnergy = 1e-30;

double ToDb(double energy) { return 10.0 * std::log10(std::max(energy, kSilentEnergy)); }

wxString TrimmedBandName(const NoiseBandTable *bands, int band) {
  wxString name = bands->GetBandName(band);
  name.Trim(true).Trim(false);
  return name;
}

// The names of the switched-on bands, in band order.
std::vector<wxString> EnabledBandNames(const NoiseOptions &o) {
  std::vector<wxString> names;
  if (!o.bands) return names;
  for (int b = 0; b < o.bands->GetBandCount(); b++)
    if (o.bands->IsEnabled(b)) names.push_back(TrimmedBandName(o.bands, b));
  return names;
}

}  // namespace

wxString NoiseQuoteCsv(const wxString &text) {
  wxString q = text;
  q.Replace("\"", "\"\"");
  return "\"" + q + "\"";
}

wxString NoiseBandColumnsHeader(const NoiseOptions &o) {
  wxString h;
  for (const wxString &name : EnabledBandNames(o)) {
    if (o.min) h += ",\"" + name + " (Min dB)\"";
    if (o.mean) h += ",\"" + name + " (Mean dB)\"";
    if (o.max) h += ",\"" + name + " (Max dB)\"";
    if (o.selCum) h += ",\"" + name + " (SELcum dB)\"";
  }
  return h;
}

void NoiseAccumulator::Init(const NoiseOptions &o, long s) {
  Free();
  options = o;
  seconds = s > 0 ? s : o.PeriodSeconds();
  if (seconds < 0) seconds = 0;
  bandCount = o.BandCount();
  // The slot array grows with the seconds that receive data, not with the span a header
  // or a long period claims.
  slots.clear();
  minDb.assign(o.min ? bandCount : 0, 0.0f);
  maxDb.assign(o.max ? bandCount : 0, 0.0f);
  meanDb.assign(o.mean ? bandCount : 0, 0.0f);
  selCumDb.assign(o.selCum ? bandCount : 0, 0.0f);
  events.assign(o.selCum ? bandCount : 0, 0);
  Reset();
}

float *NoiseAccumulator::SlotFor(long slot) {
  if (slot < 0 || slot >= seconds) return nullptr;
  if (slot >= (long)slots.size()) slots.resize(slot + 1);
  if (!slots[slot]) slots[slot].reset(new float[1 + bandCount]());
  return slots[slot].get();
}

float NoiseAccumulator::GetSlotValue(long slot, int index) const {
  if (slot < 0 || slot >= (long)slots.size() || !slots[slot] || index < 0 || index > bandCount) return 0.0f;
  return slots[slot][index];
}

void NoiseAccumulator::Add(const float *levels, long slot, double weight, double gain) {
  float *v = SlotFor(slot);
  if (!v) return;
  for (int b = 0; b < bandCount; b++) v[1 + b] += (float)(levels[b] * weight);
  v[0] += (float)weight;
  covered += weight;
  gainSum += gain;
  additions++;
}

int NoiseAccumulator::SplitSpan(double t, double duration, long long second[2], double weight[2]) {
  const double s = std::floor(t);
  const double x = t - s;
  second[0] = (long long)s;
  // A piece of under a nanosecond is rounding, not time in the next second.
  if (x + duration > 1.0 + 1e-9) {
    second[1] = second[0] + 1;
    weight[0] = 1.0 - x;
    weight[1] = duration - (1.0 - x);
    return 2;
  }
  weight[0] = duration;
  return 1;
}

bool NoiseAccumulator::ComputeStats(bool keep) {
  if (covered < 1.0) return false;
  std::vector<double> lo(bandCount, 0.0), hi(bandCount, 0.0), sum(bandCount, 0.0);
  long counted = 0;
  const long used = (long)slots.size();  // seconds past it were never added to
  for (long s = 0; s < used; s++) {
    const float *v = slots[s].get();
    if (!v || !(v[0] > kWellCovered)) continue;
    for (int b = 0; b < bandCount; b++) {
      const double e = v[1 + b];
      if (counted == 0 || e < lo[b]) lo[b] = e;
      if (counted == 0 || e > hi[b]) hi[b] = e;
      sum[b] += e;
    }
    counted++;
  }
  if (counted == 0) return false;

  for (int b = 0; b < bandCount; b++) {
    const double mu = sum[b] / counted;
    if (options.min) minDb[b] = (float)ToDb(lo[b]);
    if (options.max) maxDb[b] = (float)ToDb(hi[b]);
    if (options.mean) meanDb[b] = (float)ToDb(mu);
    if (!options.selCum) continue;
    // An event begins at a second at least `on` above the mean, reaches back over the
    // seconds just before it that are at least `off` above it, and runs on while the
    // seconds stay above `off`. Each second of an event is counted once, also when the
    // event runs into a gap or the end of the span.
    const double on = mu * std::pow(10.0, options.selOnDb / 10.0);
    const double off = mu * std::pow(10.0, options.selOffDb / 10.0);
    double total = 0;
    long p = 0;
    for (long s = 0; s < used; s++) {
      const float *v = slots[s].get();
      if (!v || !(v[0] > kWellCovered)) {
        p = s + 1;
        continue;
      }
      const double e = v[1 + b];
      if (e < off) {
        p = s + 1;
        continue;
      }
      if (e < on) continue;
      while (p < used) {
        const float *w = slots[p].get();
        if (!w || !(w[0] > kWellCovered) || w[1 + b] < off) break;
        total += w[1 + b];
        p++;
      }
      // Resume after the event; the second that ended it is looked at as usual.
      s = p - 1;
    }
    if (total != 0) {
      selCumDb[b] = (float)ToDb(total);
      events[b]++;
    }
  }
  correction = additions > 0 ? 20.0 * std::log10(gainSum / additions) : 0.0;

  if (keep) {
    for (auto &slot : slots)
      if (slot) std::memset(slot.get(), 0, sizeof(float) * (1 + bandCount));
  } else {
    std::vector<std::unique_ptr<float[]>>().swap(slots);
    seconds = 0;
  }
  return true;
}

void NoiseAccumulator::Reset() {
  covered = 0;
  gainSum = 0;
  additions = 0;
  std::fill(events.begin(), events.end(), 0);
}

void NoiseAccumulator::Clear() {
  for (auto &slot : slots)
    if (slot) std::memset(slot.get(), 0, sizeof(float) * (1 + bandCount));
  Reset();
}

void NoiseAccumulator::Free() {
  std::vector<std::unique_ptr<float[]>>().swap(slots);
  seconds = 0;
  Reset();
}

void NoiseAccumulator::AppendCsvValues(wxString *row) const {
  for (int b = 0; b < bandCount; b++) {
    if (options.min) *row += wxString::Format(",%.1f", (double)minDb[b]);
    if (options.mean) *row += wxString::Format(",%.1f", (double)meanDb[b]);
    if (options.max) *row += wxString::Format(",%.1f", (double)maxDb[b]);
    if (options.selCum) *row += HadEvent(b) ? wxString::Format(",%.1f", (double)selCumDb[b]) : wxString(",");
  }
}

wxString NoiseAccumulator::StatisticsJson() const {
  wxString json = wxString::Format("{\"samples\":%.3f,\"correction\":%.1f", covered, -correction);
  const std::vector<wxString> names = EnabledBandNames(options);
  for (int b = 0; b < bandCount && b < (int)names.size(); b++) {
    wxString inner;
    auto item = [&inner](const char *key, double value) {
      if (!inner.empty()) inner += ",";
      inner += wxString::Format("\"%s\":%.1f", key, value);
    };
    if (options.min) item("min", minDb[b]);
    if (options.max) item("max", maxDb[b]);
    if (options.mean) item("mean", meanDb[b]);
    if (options.selCum && HadEvent(b)) item("SELcum", selCumDb[b]);
    json += ",\"" + names[b] + "\":{" + inner + "}";
  }
  json += "}";
  return json;
}
