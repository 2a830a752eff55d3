#pragma once
// The periods of "noise.csv" for one recording-name prefix and channel: one
// accumulator per period of "/noise/period" minutes, made at first use.

#include <functional>
#include <map>
#include <memory>

#include <wx/string.h>
#include <wx/thread.h>

#include "analysis/NoiseAccumulator.h"
#include "analysis/NoiseOptions.h"

// Receives finished table text (whole lines with their "\r\n").
using NoiseTextWriter = std::function<void(const wxString &text)>;

class NoiseSeries {
public:
  // lock: the table's lock, taken by AddBlock.
  NoiseSeries(const wxString &prefix, int channel, const NoiseOptions &options, wxMutex *lock);
  ~NoiseSeries();

  const wxString &GetPrefix() const { return prefix; }
  int GetChannel() const { return channel; }

  // The accumulator of the period holding the absolute second t (caller holds the lock).
  NoiseAccumulator *GetPeriod(long long second);
  // One spectrum's levels, measured from recording start t0 (whole seconds) at spectrum
  // index `spectrum` with hops of `hop` samples at `rate`: added at its true time, split
  // between two seconds when it straddles one. Takes the table's lock.
  void AddBlock(const float *levels, long long t0, long long spectrum, int rate, int hop, double gain);
  // The "noise.csv" rows of every period with statistics, in time order; consumes the periods.
  void WriteRows(const NoiseTextWriter &writer);

  // Start second of the period holding t.
  long long PeriodStart(long long second) const;

private:
  void AddPiece(const float *levels, long long second, double weight, double gain);

  wxString prefix;
  int channel;
  NoiseOptions options;
  wxMutex *lock;
  std::map<long long, std::unique_ptr<NoiseAccumulator>> periods;  // by period start second
};
