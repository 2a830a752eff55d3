#include "training/AutoIdCallsBuilder.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <wx/filename.h>
#include <wx/thread.h>

#include "storage/FileZC.h"
#include "training/TrainingMember.h"

namespace slottemplate {

namespace {

constexpr double kSecondsPerRow = 0.0002;
constexpr double kHzPerColumn = 500.0;
// A template larger than this (256 MB) comes only from nonsense in the table.
constexpr double kMaxCells = 1 << 26;

constexpr int kSide = 2 * kKernelRadius + 1;

// The whole bump, centre at (kKernelRadius, kKernelRadius), so that a row of it adds to
// a row of the image element by element.
struct KernelTable {
  float k[kSide][kSide];
  KernelTable() {
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c) {
        const int dr = r - kKernelRadius, dc = c - kKernelRadius;
        const double v = std::exp(-static_cast<double>((dr * dr + dc * dc) / 2));
        k[r][c] = v > 1e-30 ? static_cast<float>(v) : 0.0f;
      }
  }
};

const KernelTable &Table() {
  static const KernelTable table;
  return table;
}

}  // namespace

float Kernel(int dr, int dc) {
  dr = std::abs(dr);
  dc = std::abs(dc);
  if (dr > kKernelRadius || dc > kKernelRadius) return 0.0f;
  return Table().k[dr + kKernelRadius][dc + kKernelRadius];
}

SlotTemplate Start(double duration, double sdDuration, double fmin, double sdFmin, double fmax, double sdFmax) {
  SlotTemplate t;
  const double rows = std::floor((2 * duration + 3 * sdDuration) / kSecondsPerRow + 0.5);
  double low = std::floor((fmin - 3 * sdFmin) / kHzPerColumn + 0.5);
  if (!(low > 0)) low = 0;
  const double high = std::floor((fmax + 3 * sdFmax) / kHzPerColumn + 0.5);
  // A pure tone has no width and a click no length; one row and column still hold its bump.
  const double r = rows >= 1 ? rows : 1, w = high - low >= 1 ? high - low : 1;
  if (!(r * w <= kMaxCells)) return t;  // rows 0: too large
  t.rows = static_cast<int>(r);
  t.width = static_cast<int>(w);
  t.base = static_cast<float>(low * kHzPerColumn);
  t.cells.assign(static_cast<size_t>(t.rows) * static_cast<size_t>(t.width), 0.0f);
  const int r0 = t.rows / 2, c0 = t.width / 2;
  for (int i = std::max(0, r0 - kKernelRadius); i <= std::min(t.rows - 1, r0 + kKernelRadius); ++i)
    for (int j = std::max(0, c0 - kKernelRadius); j <= std::min(t.width - 1, c0 + kKernelRadius); ++j)
      t.cells[static_cast<size_t>(i) * t.width + j] = Kernel(i - r0, j - c0);
  return t;
}

void AddKernel(SlotTemplate &t, int row, int column) {
  const KernelTable &k = Table();
  const int r0 = std::max(0, row - kKernelRadius), r1 = std::min(t.rows - 1, row + kKernelRadius);
  const int c0 = std::max(0, column - kKernelRadius), c1 = std::min(t.width - 1, column + kKernelRadius);
  for (int r = r0; r <= r1; ++r) {
    const float *kr = k.k[r - row + kKernelRadius] + (c0 - column + kKernelRadius);
    float *cells = &t.cells[static_cast<size_t>(r) * t.width + c0];
    for (int c = 0; c <= c1 - c0; ++c) cells[c] += kr[c];
  }
}

void AddDetection(SlotTemplate &t, const Point *points, size_t count) {
  if (count == 0 || t.rows <= 0) return;
  const double t0 = points[0].time;
  // Each point's row at shift 0 and its column; -1 outside the image. A shift k moves
  // every row down by k, so the scores only gather cells.
  std::vector<int> rows(count), columns(count);
  int latest = 0;
  bool fits = true;
  for (size_t i = 0; i < count; ++i) {
    const double c = std::floor((points[i].frequency - t.base) / kHzPerColumn + 0.5);
    columns[i] = c >= 0 && c < t.width ? static_cast<int>(c) : -1;
    const double r = std::floor((points[i].time - t0) / kSecondsPerRow + 0.5);
    rows[i] = r >= 0 && r < t.rows ? static_cast<int>(r) : -1;
    if (r >= t.rows) fits = false;  // longer than the image: no shift fits
    latest = std::max(latest, rows[i]);
  }

  int best = 0;
  if (fits) {
    double bestScore = -1;
    for (int k = 0; latest + k < t.rows; ++k) {
      double score = 0;
      for (size_t i = 0; i < count; ++i) {
        if (rows[i] < 0 || columns[i] < 0) continue;
        const double v = t.cells[static_cast<size_t>(rows[i] + k) * t.width + columns[i]];
        score += v * v;
      }
      if (score > bestScore) {  // the first of equal scores
        bestScore = score;
        best = k;
      }
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (rows[i] >= 0 && columns[i] >= 0 && rows[i] + best < t.rows) AddKernel(t, rows[i] + best, columns[i]);
}

void Finish(SlotTemplate &t) {
  if (t.cells.empty()) return;
  const float top = *std::max_element(t.cells.begin(), t.cells.end());
  int firstRow = t.rows, lastRow = -1, firstColumn = t.width, lastColumn = -1;
  for (int r = 0; r < t.rows; ++r)
    for (int c = 0; c < t.width; ++c) {
      float &v = t.cells[static_cast<size_t>(r) * t.width + c];
      if (top > 0) v /= top;
      if (v <= 0.05f) {
        v = 0;
        continue;
      }
      firstRow = std::min(firstRow, r);
      lastRow = std::max(lastRow, r);
      firstColumn = std::min(firstColumn, c);
      lastColumn = std::max(lastColumn, c);
    }
  if (lastRow < 0) {
    // Nothing kept: one empty cell still makes a template the reader can hold.
    firstRow = lastRow = firstColumn = lastColumn = 0;
  }
  const int margin = (lastRow - firstRow) / 10;
  const int r0 = std::max(firstRow - margin, 0), r1 = std::min(lastRow + margin, t.rows - 1);
  const int width = lastColumn - firstColumn + 1;
  std::vector<float> kept(static_cast<size_t>(r1 - r0 + 1) * width);
  for (int r = r0; r <= r1; ++r)
    std::copy_n(&t.cells[static_cast<size_t>(r) * t.width + firstColumn], width,
                &kept[static_cast<size_t>(r - r0) * width]);
  t.cells.swap(kept);
  t.rows = r1 - r0 + 1;
  t.width = width;
  t.base += static_cast<float>(kHzPerColumn * firstColumn);
}

}  // namespace slottemplate

namespace {

enum { kDuration, kFmin, kFmax, kFmean, kValues };

double Number(const wxString &text) {
  double v = 0;
  if (!text.ToCDouble(&v) || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

// The first pass over one row slice: which rows count for their class, and their
// values. Each thread writes only its own rows; the sums come afterwards, in order.
class ClusterAutoIdPass1 : public wxThread {
public:
  ClusterAutoIdPass1(AutoIdCallsBuilder *builder, size_t first, size_t end)
      : wxThread(wxTHREAD_JOINABLE), builder_(builder), first_(first), end_(end) {}

  ExitCode Entry() override {
    Body();
    return nullptr;
  }

  void Body() {
    const TrainingTable &table = builder_->table_;
    for (size_t r = first_; r < end_; ++r) {
      const int c = table.RowClass(r);
      // A cluster is the class's own when its name is the class name and a suffix.
      if (c < 0 || !table.Cell(r, TrainingTable::kTop1Match).StartsWith(builder_->prefixes_[c])) continue;
      builder_->counted_[r] = 1;
      double *v = &builder_->values_[r * kValues];
      v[kDuration] = Number(table.Cell(r, TrainingTable::kDuration));
      v[kFmin] = Number(table.Cell(r, TrainingTable::kFmin));
      v[kFmax] = Number(table.Cell(r, TrainingTable::kFmax));
      v[kFmean] = Number(table.Cell(r, TrainingTable::kFmean));
    }
  }

private:
  AutoIdCallsBuilder *builder_;
  size_t first_, end_;
};

// The second pass: takes whole slots, one at a time, and aligns and adds their rows in
// table order. Keeps the points of the files it read last, by full path, since the rows
// of one recording are spread through the table.
class ClusterAutoIdPass2 : public wxThread {
public:
  explicit ClusterAutoIdPass2(AutoIdCallsBuilder *builder)
      : wxThread(wxTHREAD_JOINABLE), builder_(builder), segmenter_(builder->settings_.limits) {}

  ExitCode Entry() override {
    Body();
    return nullptr;
  }

  void Body() {
    for (;;) {
      size_t slot;
      {
        wxMutexLocker lock(builder_->mutex_);
        if (builder_->nextSlot_ >= builder_->filled_.size()) return;
        slot = builder_->filled_[builder_->nextSlot_++];
      }
      Build(slot);
    }
  }

private:
  // The workers write cluster.csv rows as their recordings end, so a few recordings
  // are in flight at any place of the table.
  static constexpr size_t kCached = 16;
  struct CachedFile {
    wxString path;
    std::vector<slottemplate::Point> points;
    unsigned long long used = 0;
  };

  void Build(size_t slot) {
    const TrainingTable &table = builder_->table_;
    SlotTemplate &image = builder_->slots_[slot].image;
    for (size_t r : builder_->slotRows_[slot]) {
      // A signal: the builder says so before it would write anything.
      if (builder_->settings_.stopped && builder_->settings_.stopped()) return;
      const wxString path = builder_->settings_.inputDirectory + wxFileName::GetPathSeparator() +
                            table.Cell(r, TrainingTable::kFolder) + wxFileName::GetPathSeparator() +
                            table.Cell(r, TrainingTable::kInFile);
      const std::vector<slottemplate::Point> &points = PointsOf(path);
      const float start = static_cast<float>(Number(table.Cell(r, TrainingTable::kOffset)));
      const float end = start + static_cast<float>(Number(table.Cell(r, TrainingTable::kDuration)));
      // Times compared in single precision, as the table holds them.
      const slottemplate::Point *begin = points.data(), *stop = begin + points.size();
      const slottemplate::Point *first = std::partition_point(
          begin, stop, [start](const slottemplate::Point &p) { return static_cast<float>(p.time) < start; });
      const slottemplate::Point *last = std::partition_point(
          first, stop, [end](const slottemplate::Point &p) { return static_cast<float>(p.time) <= end; });
      slottemplate::AddDetection(image, first, static_cast<size_t>(last - first));
    }
  }

  const std::vector<slottemplate::Point> &PointsOf(const wxString &path) {
    ++clock_;
    for (CachedFile &f : cache_)
      if (f.path == path) {
        f.used = clock_;
        return f.points;
      }
    // A new entry while there is room, else the one used longest ago.
    CachedFile *f = nullptr;
    if (cache_.size() < kCached) {
      cache_.emplace_back();
      f = &cache_.back();
    } else {
      f = &*std::min_element(cache_.begin(), cache_.end(),
                             [](const CachedFile &a, const CachedFile &b) { return a.used < b.used; });
    }
    f->path = path;
    f->used = clock_;
    Read(path, &f->points);
    return f->points;
  }

  // An input that cannot be opened has no points.
  void Read(const wxString &path, std::vector<slottemplate::Point> *points) {
    points->clear();
    FileZC file{wxFileName(path), builder_->readerSettings_, false, false};
    if (!file.IsOk()) return;
    segmenter_.Reset(file.GetDivRatio(), 0);
    const double *times = file.GetTimes();
    for (int i = 0; times && i < file.GetPointCount(); ++i) segmenter_.AddCrossing(times[i]);
    segmenter_.Finish();
    // The points of the pulses it kept: a last pulse that failed its checks leaves its
    // points in the store.
    const int n = segmenter_.Pulses()[segmenter_.PulseCount()].firstPoint;
    points->assign(segmenter_.Points(), segmenter_.Points() + n);
  }

  AutoIdCallsBuilder *builder_;
  ZcPulseSegmenter segmenter_;
  std::vector<CachedFile> cache_;
  unsigned long long clock_ = 0;
};

namespace {

template <class T, class... Args>
void RunThreads(int count, Args &&...args) {
  std::vector<std::unique_ptr<T>> threads;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<T> t(new T(args(i)...));
    if (t->Create() != wxTHREAD_NO_ERROR || t->Run() != wxTHREAD_NO_ERROR) {
      t->Body();  // no thread to be had: the work still gets done
      continue;
    }
    threads.push_back(std::move(t));
  }
  for (auto &t : threads) t->Wait();
}

}  // namespace

AutoIdCallsBuilder::AutoIdCallsBuilder(const TrainingSettings &settings)
    : AutoIdCallsBuilder(settings, std::unique_ptr<TrainingTable>(new TrainingTable(settings))) {}

AutoIdCallsBuilder::AutoIdCallsBuilder(const TrainingSettings &settings, std::unique_ptr<TrainingTable> owned)
    : settings_(settings), owned_(std::move(owned)), table_(*owned_) {
  Build();
}

AutoIdCallsBuilder::AutoIdCallsBuilder(const TrainingSettings &settings, const TrainingTable &table)
    : settings_(settings), table_(table) {
  Build();
}

void AutoIdCallsBuilder::Build() {
  if (!table_.IsOk()) {
    error_ = table_.GetError();
    return;
  }
  if (!table_.CheckUsed(&error_)) return;
  classes_ = static_cast<int>(settings_.classes.size());
  clusters_ = static_cast<int>(table_.Clusters().size());
  for (const wxString &name : settings_.classes) prefixes_.push_back(name + ".");
  readerSettings_.globalMode = settings_.globalMode;
  readerSettings_.window = settings_.limits.window;

  ReadValues();
  FillSlots();
  const bool built = EveryClassHasATemplate() && BuildTemplates();
  // The templates of a stopped training are made of part of the rows.
  if (TrainingStopped(settings_, "calls.dat", &error_) || !built) return;
  TrainingMember member;
  if (!Serialize(&member) || !WriteTrainingMember(settings_.outputDirectory, "calls.dat", member, &error_)) return;
  ok_ = Print();
}

AutoIdCallsBuilder::~AutoIdCallsBuilder() = default;

int AutoIdCallsBuilder::Threads() const { return std::max(settings_.threads, 1); }

void AutoIdCallsBuilder::ReadValues() {
  const size_t rows = table_.RowCount();
  counted_.assign(rows, 0);
  values_.assign(rows * kValues, 0.0);
  const size_t n = static_cast<size_t>(Threads()), slice = rows / n + 1;
  RunThreads<ClusterAutoIdPass1>(
      Threads(), [this](int) { return this; }, [slice, rows](int t) { return std::min(rows, slice * t); },
      [slice, rows](int t) { return std::min(rows, slice * t + slice); });
}

void AutoIdCallsBuilder::FillSlots() {
  const size_t k = static_cast<size_t>(clusters_);
  std::vector<int> count(static_cast<size_t>(classes_) * k, 0), used(static_cast<size_t>(classes_), 0);
  std::vector<double> sum(count.size() * kValues, 0.0), squares(count.size() * kValues, 0.0);
  for (size_t r = 0; r < table_.RowCount(); ++r) {
    if (!counted_[r]) continue;
    const size_t cell = static_cast<size_t>(table_.RowClass(r)) * k + static_cast<size_t>(table_.RowCluster(r));
    ++count[cell];
    ++used[static_cast<size_t>(table_.RowClass(r))];
    for (int v = 0; v < kValues; ++v) {
      const double x = values_[r * kValues + v];
      sum[cell * kValues + v] += x;
      squares[cell * kValues + v] += x * x;
    }
  }

  slots_.assign(static_cast<size_t>(classes_) * kSlots, Slot());
  for (int i = 0; i < classes_; ++i) {
    int *counts = count.data() + static_cast<size_t>(i) * k;  // no clusters: an empty table
    int remaining = static_cast<int>(std::floor(used[static_cast<size_t>(i)] * 0.9 + 0.5));
    int threshold = 0;
    for (int q = 0; q < kSlots; ++q) {
      const int *top = std::max_element(counts, counts + k);  // the first of equals
      const int c = k == 0 ? 0 : *top;
      if (q == 0) threshold = c / 10;
      if (c < threshold || c < 1 || remaining < 1) break;
      remaining -= c;
      const size_t cluster = static_cast<size_t>(top - counts);
      const size_t cell = static_cast<size_t>(i) * k + cluster;
      Slot &s = slots_[static_cast<size_t>(i) * kSlots + q];
      s.cluster = static_cast<int>(cluster);
      s.count = c;
      for (int v = 0; v < kValues; ++v) {
        s.mean[v] = sum[cell * kValues + v] / c;
        const double variance = squares[cell * kValues + v] / c - s.mean[v] * s.mean[v];
        s.sd[v] = variance > 0 ? std::sqrt(variance) : 0.0;
      }
      counts[cluster] = 0;
    }
  }
}

bool AutoIdCallsBuilder::EveryClassHasATemplate() {
  for (int i = 0; i < classes_; ++i) {
    if (slots_[static_cast<size_t>(i) * kSlots].cluster >= 0) continue;
    // Its rows are there (checked before), but none fell in a cluster of its own.
    error_ = wxString::Format(
        "Class %s gets no call template: none of its %zu rows in cluster.csv has a TOP1MATCH "
        "of its own (%s.n)",
        settings_.classes[static_cast<size_t>(i)], table_.ClassRows(i), settings_.classes[static_cast<size_t>(i)]);
    return false;
  }
  return true;
}

bool AutoIdCallsBuilder::BuildTemplates() {
  std::vector<int> slotOf(static_cast<size_t>(classes_) * clusters_, -1);
  slotRows_.assign(slots_.size(), std::vector<size_t>());
  for (size_t s = 0; s < slots_.size(); ++s) {
    Slot &slot = slots_[s];
    if (slot.cluster < 0) continue;
    slot.image = slottemplate::Start(slot.mean[kDuration], slot.sd[kDuration], slot.mean[kFmin], slot.sd[kFmin],
                                     slot.mean[kFmax], slot.sd[kFmax]);
    if (slot.image.rows == 0) {
      error_ = wxString::Format("The call template of %s in %s is too large", table_.Clusters()[slot.cluster],
                                settings_.classes[s / kSlots]);
      return false;
    }
    slotOf[(s / kSlots) * clusters_ + slot.cluster] = static_cast<int>(s);
    filled_.push_back(s);
  }
  for (size_t r = 0; r < table_.RowCount(); ++r) {
    if (table_.RowClass(r) < 0) continue;
    const int s = slotOf[static_cast<size_t>(table_.RowClass(r)) * clusters_ + table_.RowCluster(r)];
    if (s >= 0) slotRows_[static_cast<size_t>(s)].push_back(r);
  }

  nextSlot_ = 0;
  const int threads = std::min(Threads(), static_cast<int>(filled_.size()));
  RunThreads<ClusterAutoIdPass2>(threads, [this](int) { return this; });
  for (size_t s : filled_) slottemplate::Finish(slots_[s].image);
  return true;
}

bool AutoIdCallsBuilder::Serialize(TrainingMember *member) {
  TrainingMember &m = *member;
  m.Magic("CaDa");
  m.Int(classes_);
  m.Int(clusters_);
  m.Int(kSlots);
  for (float v : table_.Matrix()) m.Float(v);
  auto text = [this, &m](const wxString &name) {
    if (m.Text(name)) return true;
    error_ = wxString::Format("Name too long for calls.dat: %s", name);
    return false;
  };
  for (int i = 0; i < classes_; ++i) {
    if (!text(settings_.classes[static_cast<size_t>(i)])) return false;
    int q = 0;
    for (; q < kSlots; ++q) {
      const Slot &s = slots_[static_cast<size_t>(i) * kSlots + q];
      if (s.cluster < 0) break;
      if (!text(table_.Clusters()[static_cast<size_t>(s.cluster)])) return false;
      m.Float(s.image.base);
      m.Float(s.image.hzPerColumn);
      m.Float(s.image.secondsPerRow);
      m.Int(s.image.width);
      m.Int(s.image.rows);
      for (float v : s.image.cells) m.Float(v);
    }
    if (q < kSlots) m.Int(0);  // a class with every slot filled needs no end mark
  }
  for (const wxString &name : table_.Clusters())
    if (!text(name)) return false;
  return true;
}

bool AutoIdCallsBuilder::Print() {
  for (int i = 0; i < classes_; ++i) {
    std::fprintf(settings_.out, "FOLDER %s\n", static_cast<const char *>(settings_.classes[i].utf8_str()));
    for (int q = 0; q < kSlots; ++q) {
      const Slot &s = slots_[static_cast<size_t>(i) * kSlots + q];
      if (s.cluster < 0) break;
      std::fprintf(settings_.out, "  %s %f %f %f %f %d\n",
                   static_cast<const char *>(table_.Clusters()[static_cast<size_t>(s.cluster)].utf8_str()),
                   s.mean[kDuration], s.mean[kFmin], s.mean[kFmax], s.mean[kFmean], s.count);
    }
  }
  return FlushPrinted(settings_.out, &error_);
}
