/*
 * Keeps one accumulator per period for a prefix and channel, and writes each period that has
 * statistics as a CSV row. AddBlock places a spectrum at its true time, splits it across whole
 * seconds and adds each piece under the shared table lock. GetPeriod makes accumulators at first
 * use in a map keyed by period start, so WriteRows visits the periods in time order.
 */
#include "analysis/NoiseSeries.h"

#include <ctime>

NoiseSeries::NoiseSeries(const wxString &p, int c, const NoiseOptions &o, wxMutex *l)
    : prefix(p), channel(c), options(o), lock(l) {}

NoiseSeries::~NoiseSeries() = default;

long long NoiseSeries::PeriodStart(long long second) const {
  const long long len = options.PeriodSeconds();
  if (len <= 0) return second;
  // This is floor division: for second -1 with a 3600-second period, q is first 0 and then -1, so
  // the start is -3600, not 0.
  long long q = second / len;
  if (second % len < 0) q--;
  return q * len;
}

NoiseAccumulator *NoiseSeries::GetPeriod(long long second) {
  const long long start = PeriodStart(second);
  std::unique_ptr<NoiseAccumulator> &acc = periods[start];
  if (!acc) {
    acc.reset(new NoiseAccumulator);
    acc->Init(options, 0);
  }
  return acc.get();
}

void NoiseSeries::AddPiece(const float *levels, long long second, double weight, double gain) {
  NoiseAccumulator *acc = GetPeriod(second);
  // The offset is the second minus its period's start: second 3725 in an hour-long period gives
  // start 3600 and offset 125.
  acc->Add(levels, (long)(second - PeriodStart(second)), weight, gain);
}

void NoiseSeries::AddBlock(const float *levels, long long t0, long long spectrum, int rate, int hop, double gain) {
  if (options.PeriodSeconds() <= 0 || rate <= 0) return;
  const float hopSeconds = (float)hop / (float)rate;
  const double t = (double)t0 + (double)spectrum * hopSeconds;
  long long second[2];
  double weight[2];
  const int pieces = NoiseAccumulator::SplitSpan(t, hopSeconds, second, weight);
  wxMutexLocker guard(*lock);
  for (int i = 0; i < pieces; i++) AddPiece(levels, second[i], weight[i], gain);
}

void NoiseSeries::WriteRows(const NoiseTextWriter &writer) {
  for (auto &period : periods) {
    NoiseAccumulator &acc = *period.second;
    if (!acc.ComputeStats(false)) continue;
    // The seconds are wall-clock seconds of no zone, so they print as they are.
    const time_t when = (time_t)period.first;
    struct tm cal;
    gmtime_r(&when, &cal);
    wxString row =
        NoiseQuoteCsv(prefix) + wxString::Format(",%d,%04d-%02d-%02d,%02d:%02d:%02d,%.1f,%.1f", channel,
                                                 cal.tm_year + 1900, cal.tm_mon + 1, cal.tm_mday, cal.tm_hour,
                                                 cal.tm_min, cal.tm_sec, acc.GetCovered(), -acc.GetCorrection());
    acc.AppendCsvValues(&row);
    row += "\r\n";
    writer(row);
  }
}
