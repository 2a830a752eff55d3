#pragma once
// The process-wide noise time table: one period series per recording-name prefix and
// channel, shared by every worker, written as "noise.csv" when the batch finishes.

#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "analysis/NoiseOptions.h"
#include "analysis/NoiseSeries.h"

class NoiseTimeTable {
public:
  explicit NoiseTimeTable(const NoiseOptions &options);
  ~NoiseTimeTable();
  NoiseTimeTable(const NoiseTimeTable &) = delete;
  NoiseTimeTable &operator=(const NoiseTimeTable &) = delete;

  // False when the options cannot be tabled (a period below one minute); the table then
  // hands out no series and writes only its header.
  bool IsOk() const { return ok; }
  const wxString &GetError() const { return error; }

  // The series of (prefix, channel), made on first use; prefixes compare case-sensitively.
  // nullptr when the table is not ok.
  NoiseSeries *FindOrAdd(const wxString &prefix, int channel);
  // (sum of the prefix's character codes + channel) mod size.
  static size_t Hash(const wxString &prefix, int channel, size_t size);

  // The header line of "noisebyfile.csv".
  void WriteFileCsvHeader(const NoiseTextWriter &writer) const;
  // "noise.csv": header, then every series in slot order with its periods in time order.
  // Main thread, after every worker has ended; consumes the periods.
  void WriteCsv(const NoiseTextWriter &writer);

  size_t GetCapacity() const { return slots.size(); }
  size_t GetUsed() const { return used; }

private:
  size_t Probe(const std::vector<NoiseSeries *> &table, const wxString &prefix, int channel) const;

  NoiseOptions options;
  bool ok = true;
  wxString error;
  std::vector<NoiseSeries *> slots;  // open addressing, linear probing
  size_t used = 0;
  wxMutex lock;
};
