/*
 * Maps each (prefix, channel) to a series allocated on the heap, in an open-addressed table with
 * linear probing. The table grows by 256 slots whenever it is full, and every series is rehashed
 * into the new size. Lookup and insertion run under the table's mutex, which each series also
 * takes when it adds blocks; the destructor deletes every series.
 */
#include "analysis/NoiseTimeTable.h"

namespace {
constexpr size_t kGrowth = 256;
}

// A period below one minute marks the table not ok and keeps the message, and FindOrAdd then
// returns null.
NoiseTimeTable::NoiseTimeTable(const NoiseOptions &o) : options(o) { ok = CheckNoisePeriod(o.periodMinutes, &error); }

NoiseTimeTable::~NoiseTimeTable() {
  for (NoiseSeries *s : slots) delete s;
}

size_t NoiseTimeTable::Hash(const wxString &prefix, int channel, size_t size) {
  if (size == 0) return 0;
  unsigned long long sum = 0;
  for (wxString::const_iterator it = prefix.begin(); it != prefix.end(); ++it)
    sum += (unsigned long long)(wxUint32)(*it).GetValue();
  sum += (unsigned long long)(long long)channel;
  return (size_t)(sum % size);
}

size_t NoiseTimeTable::Probe(const std::vector<NoiseSeries *> &table, const wxString &prefix, int channel) const {
  size_t i = Hash(prefix, channel, table.size());
  for (size_t n = 0; n < table.size(); n++, i = (i + 1) % table.size()) {
    const NoiseSeries *s = table[i];
    if (!s || (s->GetChannel() == channel && s->GetPrefix() == prefix)) return i;
  }
  return table.size();
}

NoiseSeries *NoiseTimeTable::FindOrAdd(const wxString &prefix, int channel) {
  if (!ok) return nullptr;
  wxMutexLocker guard(lock);
  // Growing whenever used reaches the size leaves at least one empty slot, so Probe never returns
  // the table's size here; the first call grows the table from 0 to 256 slots.
  if (used >= slots.size()) {
    std::vector<NoiseSeries *> grown(slots.size() + kGrowth, nullptr);
    for (NoiseSeries *s : slots)
      if (s) grown[Probe(grown, s->GetPrefix(), s->GetChannel())] = s;
    slots.swap(grown);
  }
  const size_t i = Probe(slots, prefix, channel);
  if (!slots[i]) {
    slots[i] = new NoiseSeries(prefix, channel, options, &lock);
    used++;
  }
  return slots[i];
}

void NoiseTimeTable::WriteFileCsvHeader(const NoiseTextWriter &writer) const {
  writer("Folder,File,Channel,Offset (s),Samples (s),Correction (dB)" + NoiseBandColumnsHeader(options) + "\r\n");
}

void NoiseTimeTable::WriteCsv(const NoiseTextWriter &writer) {
  writer("Prefix,Channel,Date,Time,Samples (s),Correction (dB)" + NoiseBandColumnsHeader(options) + "\r\n");
  for (NoiseSeries *s : slots)
    if (s) s->WriteRows(writer);
}
