#pragma once
// Builds "calls.dat", the call member of a cluster-based classifier package, from a
// finished clustering batch whose cluster.csv rows the user sorted into one folder per
// class. Per class it keeps up to 20 slots, the call clusters that cover nine tenths of
// the class's own rows, and gives each slot a time-frequency template: the points of
// its rows' zero-crossing inputs, re-read and segmented again, aligned in time to the
// template as it grows and added as small bumps.
//
// The file must be the same bytes on any machine and any thread count: the first pass
// only parses its row slice, the sums are made in table order, and each slot's rows
// are aligned and added in table order by one thread (the threads share the slots,
// never a slot's rows). All work is done in the constructor.

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "storage/ReaderSettings.h"
#include "training/TrainingTable.h"

// A slot's image: rows are time, columns frequency.
struct SlotTemplate {
  float base = 0;  // Hz of column 0
  float hzPerColumn = 500.0f;
  float secondsPerRow = 0.0002f;
  int width = 0, rows = 0;
  std::vector<float> cells;  // rows x width, row-major
};

namespace slottemplate {

// Beyond this distance the bump is below 1e-30 and is left out: after the image is
// scaled to 1 and cut at 0.05 such terms cannot show.
constexpr int kKernelRadius = 11;

// exp(-floor((dr² + dc²) / 2)) with the halving in integers, 0 where not above 1e-30.
float Kernel(int dr, int dc);

// The starting image of a slot from the means and deviations of its rows' duration (s),
// lowest and highest frequency (Hz): a bump centred in it. At least one row and column.
SlotTemplate Start(double duration, double sdDuration, double fmin, double sdFmin, double fmax, double sdFmax);

// Adds the bump centred on (row, column), which must lie inside the image.
void AddKernel(SlotTemplate &t, int row, int column);

using Point = ZcPulseSegmenter::Point;  // time in s, frequency in Hz

// Aligns one detection's points (time order) to the image and adds them with the best
// shift. Points outside the image add nothing.
void AddDetection(SlotTemplate &t, const Point *points, size_t count);

// Scales to 1, cuts what is 0.05 or less and trims the empty border, keeping a tenth of
// the kept rows as a margin.
void Finish(SlotTemplate &t);

}  // namespace slottemplate

class TrainingMember;

class AutoIdCallsBuilder {
public:
  static constexpr int kSlots = 20;

  // Reads the output folder's cluster.csv itself, or takes the table already read
  // (which must outlive the builder's constructor).
  explicit AutoIdCallsBuilder(const TrainingSettings &settings);
  AutoIdCallsBuilder(const TrainingSettings &settings, const TrainingTable &table);
  ~AutoIdCallsBuilder();

  // False with the message the runner prints (an unreadable table, a missing column,
  // no row of a class, a class without a template, calls.dat not written); nothing is
  // written then.
  bool IsOk() const { return ok_; }
  const wxString &GetError() const { return error_; }

private:
  struct Slot {
    int cluster = -1;  // -1: empty
    int count = 0;
    double mean[4] = {}, sd[4] = {};  // DURATION, Fmin, Fmax, Fmean
    SlotTemplate image;
  };

  friend class ClusterAutoIdPass1;
  friend class ClusterAutoIdPass2;

  AutoIdCallsBuilder(const TrainingSettings &settings, std::unique_ptr<TrainingTable> owned);
  void Build();
  int Threads() const;
  void ReadValues();
  void FillSlots();
  // False with the refusal when a class got no slot.
  bool EveryClassHasATemplate();
  bool BuildTemplates();
  // False with the error when a name is too long for the classifier to read back.
  bool Serialize(TrainingMember *member);
  // The slot lines; false with the error when they did not reach the output.
  bool Print();

  const TrainingSettings &settings_;
  std::unique_ptr<TrainingTable> owned_;  // when the builder read the table
  const TrainingTable &table_;
  bool ok_ = false;
  wxString error_;
  int classes_ = 0, clusters_ = 0;
  // Per row, written by the first pass: whether it counts for its class's slots (a char
  // each, so threads never share a byte), and its four values.
  std::vector<char> counted_;
  std::vector<double> values_;      // rows x 4
  std::vector<wxString> prefixes_;  // per class, its name and "."
  // Per class: its slots, kSlots each; the filled ones and their rows in table order.
  std::vector<Slot> slots_;
  std::vector<size_t> filled_;
  std::vector<std::vector<size_t>> slotRows_;
  ReaderSettings readerSettings_;  // for re-reading the inputs
  wxMutex mutex_;                  // guards nextSlot_
  size_t nextSlot_ = 0;
};
