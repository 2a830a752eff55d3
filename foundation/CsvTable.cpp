/*
 * Loads a CSV file into memory as packed rows and sorts them on several threads. Load skips a
 * byte-order mark and leading "#" records, then takes the header, where a trailing "*" marks the
 * key column. Each following record, padded to the header's width, goes to AddRow, which packs it
 * into one CsvRow block and updates each column's longest length and inferred type. A read or
 * memory failure frees the rows and leaves ok_ false. SortBy puts the chosen column first among
 * the keys, merges in per-thread blocks and then in shared passes, and rewrites the row pointers
 * in sorted order.
 */
#include "foundation/CsvTable.h"

#include "foundation/CsvRecordReader.h"
#include "foundation/ThreadStarts.h"
#include "foundation/VirtualFile.h"

#include <wx/thread.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

const size_t kRowsPerChunk = 8192;
// Below this many rows a job is not worth a thread of its own.
const size_t kRowsPerThread = 16384;

// One sort at a time in the process, so that the passes of two tables never
// compete for the processors.
wxMutex &SortLock() {
  // A function-local static, built on first use, so it exists before any sort can lock it.
  static wxMutex lock;
  return lock;
}

// Set by SetSortThreads; 0 means one thread per processor.
std::atomic<int> g_sortThreads{0};

int SortThreadCount() {
  const int forced = g_sortThreads.load();
  if (forced > 0) return forced;
  // GetCPUCount reports -1 when the count is unknown, so anything below 1 becomes a single thread.
  const int cpus = wxThread::GetCPUCount();
  return cpus > 0 ? cpus : 1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An empty cell counts as blank, so empty and all-space cells never change a column's type.
bool IsBlank(const std::string &s) {
  for (char c : s)
    if (!IsSpace(c)) return false;
  return true;
}

// Whole cell a base-10 integer that fits 64 bits; leading white space only.
bool IsInteger(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  // std::from_chars rejects a plus sign, so it is skipped here. "+-5" is refused because after the
  // plus, from_chars would read -5.
  if (i < s.size() && s[i] == '+') {
    ++i;
    if (i < s.size() && s[i] == '-') return false;
  }
  const char *first = s.data() + i;
  const char *last = s.data() + s.size();
  long long v;
  const std::from_chars_result r = std::from_chars(first, last, v, 10);
  // The whole rest must convert: " 42" passes, while "42 " and "4x" fail. A value past 64 bits
  // fails with result_out_of_range and is left to IsReal.
  return first != last && r.ec == std::errc() && r.ptr == last;
}

bool IsReal(const std::string &s) {
  double v;
  // The whole cell must be one number as CsvScanNumber reads it, so leading space is allowed but
  // trailing space is not. "1e5" passes; "1e" scans 1 of 2 bytes and fails, and so does "inf".
  return !s.empty() && CsvScanNumber(s.data(), s.size(), &v) == s.size();
}

size_t Utf8Length(const std::string &s) {
  size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (top bits 10), one per character; "é" is two
  // bytes and counts 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Runs the jobs on threads, each inline when its thread cannot start, and
// waits for all of them.
void RunJobs(std::vector<std::unique_ptr<CsvSortThread>> &jobs) {
  PrepareThreadStarts();
  std::vector<CsvSortThread *> running;
  for (auto &job : jobs) {
    // A job whose thread fails to start runs at once on this thread; the jobs write disjoint
    // ranges, so the result does not depend on where each ran.
    if (job->Run() == wxTHREAD_NO_ERROR)
      running.push_back(job.get());
    else
      job->Work();
  }
  // Every started thread is joined before return, so the items are complete and the unique_ptrs
  // may delete the thread objects.
  for (CsvSortThread *t : running) t->Wait();
}

}  // namespace

// Block layout: the CsvRow, then count + 1 offsets, then each cell followed by a NUL. Example
// {"ab", ""}: bytes 4 and offsets 0, 3, 4, so Length(0) is 3 - 0 - 1 = 2 and Length(1) is 0.
CsvRow *CsvRow::Create(const std::vector<std::string> &fields) {
  const size_t count = fields.size();
  size_t bytes = 0;
  for (const std::string &f : fields) bytes += f.size() + 1;
  if (bytes >= 0xFFFFFFFFu || count >= 0x3FFFFFFFu) return nullptr;  // offsets are 32-bit
  const size_t size = sizeof(CsvRow) + (count + 1) * sizeof(uint32_t) + bytes;
  void *block = std::malloc(size);
  if (!block) return nullptr;
  // Placement new on the malloc block; Destroy only frees it, which suffices because CsvRow holds
  // nothing that needs a destructor.
  CsvRow *row = new (block) CsvRow;
  row->count_ = uint32_t(count);
  uint32_t *offsets = reinterpret_cast<uint32_t *>(row + 1);
  char *data = reinterpret_cast<char *>(offsets + count + 1);
  uint32_t at = 0;
  for (size_t j = 0; j < count; ++j) {
    offsets[j] = at;
    std::memcpy(data + at, fields[j].data(), fields[j].size());
    at += uint32_t(fields[j].size());
    data[at++] = '\0';
  }
  // The closing offset lets the last cell's Length subtract like any other.
  offsets[count] = at;
  return row;
}

void CsvRow::Destroy(CsvRow *row) { std::free(row); }

wxString CsvRow::Field(size_t j) const {
  // Checks the bound, unlike Data and Length, which do no check and must stay below FieldCount.
  if (j >= count_) return wxString();
  return wxString::FromUTF8(Data(j), Length(j));
}

CsvTable::CsvTable(const wxString &path) : name_(path) {
  VirtualFile file(path, "rb");
  if (!file.IsOpened()) {
    error_ = "Unable to open " + path + ": " + file.GetLastError();
    return;
  }
  Load(file);
}

CsvTable::CsvTable(VirtualFile &file) : name_(file.GetPath()) { Load(file); }

CsvTable::~CsvTable() { FreeRows(); }

void CsvTable::FreeRows() {
  // Only slots below rowCount_ hold rows, which AddRow keeps true by counting a row only after
  // storing it.
  for (size_t i = 0; i < rowCount_; ++i) CsvRow::Destroy(rows_.Get<CsvRow *>(i));
  rowCount_ = 0;
  rows_.Free();
}

void CsvTable::Load(VirtualFile &file) {
  // A 65536-byte buffer, so the file is read in large pieces rather than byte by byte.
  CsvRecordReader reader(file, 65536);
  std::vector<std::string> fields;
  // Records how far the read got and drops the rows read so far, so a file cut short never leaves
  // a partial table behind.
  auto readFailed = [&] {
    error_ = wxString::Format("Read error in %s after %lld bytes: ", name_, (long long)reader.BytesRead()) +
             file.GetLastError();
    FreeRows();
  };

  // A spreadsheet's byte-order mark must not stick to the first header name.
  if (!reader.SkipByteOrderMark()) return readFailed();

  // The header is the first record that is not a "#" comment.
  for (;;) {
    const CsvRecordReader::Result r = reader.Next(0, fields);
    if (r == CsvRecordReader::kError) return readFailed();
    if (r == CsvRecordReader::kEnd) {
      error_ = "No header line in " + name_;
      return;
    }
    // Empty records are skipped too; the loop exits with the header's fields still in fields.
    if (!fields.empty() && !(fields[0].size() && fields[0][0] == '#')) break;
  }
  for (size_t j = 0; j < fields.size(); ++j) {
    std::string name = fields[j];
    if (!name.empty() && name.back() == '*') {
      name.pop_back();
      keyColumn_ = int(j);  // the last starred name wins
    }
    header_.push_back(wxString::FromUTF8(name.data(), name.size()));
    // Each column's longest length starts at its header name, with row -1 standing for the header.
    longest_.push_back(Utf8Length(name));
    longestRow_.push_back(-1);
    types_.push_back(kEmpty);
  }
  // The key column becomes the first sort key, descending and as text; the rows themselves are not
  // sorted here.
  if (keyColumn_ >= 0) sortKeys_.push_back(CsvSortKey{keyColumn_, false, false});

  if (!rows_.Init(sizeof(CsvRow *), kRowsPerChunk)) {
    error_ = "Out of memory reading " + name_;
    return;
  }
  const size_t columns = header_.size();
  for (;;) {
    // Padding to the header's width gives every row at least ColumnCount fields, which AddRow's
    // fields[j] and the sort's Data and Length calls rely on. Extra fields are stored but get no
    // type or length.
    const CsvRecordReader::Result r = reader.Next(columns, fields);
    if (r == CsvRecordReader::kError) return readFailed();
    if (r == CsvRecordReader::kEnd) break;
    if (!AddRow(fields)) {
      error_ = wxString::Format("Out of memory at row %lu of %s", (unsigned long)rowCount_, name_);
      FreeRows();
      return;
    }
  }
  // Reached only after the reader reports the end, never after an error.
  ok_ = true;
}

bool CsvTable::AddRow(const std::vector<std::string> &fields) {
  // If either step fails, nothing is stored and rowCount_ stays the same, so FreeRows frees only
  // rows that exist.
  if (!rows_.Grow(rowCount_)) return false;
  CsvRow *row = CsvRow::Create(fields);
  if (!row) return false;
  rows_.Get<CsvRow *>(rowCount_) = row;
  for (size_t j = 0; j < header_.size(); ++j) {
    const std::string &cell = fields[j];
    const size_t length = Utf8Length(cell);
    // Strictly longer, so the first row to reach a length keeps it.
    if (length > longest_[j]) {
      longest_[j] = length;
      longestRow_[j] = long(rowCount_);
    }
    if (IsBlank(cell)) continue;
    ColumnType &type = types_[j];
    if (type == kText) continue;
    // Types only move toward text: kEmpty or kInteger may become kInteger, kReal or kText, while
    // kReal may only stay or become kText. Example: cells 1, 2.5, 3 make the column kInteger, then
    // kReal, and it stays kReal.
    if (type == kReal)
      type = IsReal(cell) ? kReal : kText;
    else
      type = IsInteger(cell) ? kInteger : IsReal(cell) ? kReal : kText;
  }
  ++rowCount_;
  return true;
}

int CsvTable::FindColumn(const wxString &name) const {
  for (size_t j = 0; j < header_.size(); ++j)
    if (header_[j] == name) return int(j);
  return -1;
}

// Recomputes each value on every call, with the same number and text rules as the sort, so it
// orders rows the way SortBy does.
int CsvTable::CompareRows(const CsvRow *a, const CsvRow *b) const {
  for (const CsvSortKey &key : sortKeys_) {
    const size_t col = size_t(key.column);
    int c;
    if (key.numeric) {
      const double x = CsvLeadingNumber(a->Data(col), a->Length(col));
      const double y = CsvLeadingNumber(b->Data(col), b->Length(col));
      c = x < y ? -1 : x > y ? 1 : 0;
    } else {
      c = CsvCompareText(a->Data(col), a->Length(col), b->Data(col), b->Length(col));
    }
    if (c) return key.ascending ? c : -c;
  }
  return 0;
}

// Negative counts fall back to 0, the processor count.
void CsvTable::SetSortThreads(int threads) { g_sortThreads = threads > 0 ? threads : 0; }

void CsvTable::SortBy(size_t column, bool ascending) {
  if (column >= header_.size()) return;
  // A column appears at most once among the keys: its old place is removed before it goes to the
  // front, and the other keys keep their relative order.
  for (size_t k = 0; k < sortKeys_.size(); ++k) {
    if (sortKeys_[k].column == int(column)) {
      sortKeys_.erase(sortKeys_.begin() + long(k));
      break;
    }
  }
  // kEmpty and kText columns sort as text.
  const bool numeric = types_[column] == kInteger || types_[column] == kReal;
  sortKeys_.insert(sortKeys_.begin(), CsvSortKey{int(column), ascending, numeric});
  if (sortKeys_.size() > header_.size()) sortKeys_.pop_back();

  // Held until SortBy returns, through the write-back, so two tables never sort at once.
  wxMutexLocker hold(SortLock());
  const size_t n = rowCount_;
  if (n == 0 || n >= 0xFFFFFFFFu) return;  // row numbers are 32-bit
  const size_t p = size_t(SortThreadCount());

  // Left uninitialised: the threads touch the pages first, in parallel.
  std::unique_ptr<const CsvRow *[]> rows(new (std::nothrow) const CsvRow *[n]);
  std::unique_ptr<CsvSortItem[]> a(new (std::nothrow) CsvSortItem[n]), b(new (std::nothrow) CsvSortItem[n]);
  if (!rows || !a || !b) return;  // no memory to sort in: the order stays
  // The context reads rows_ and fills the snapshot; both must outlive every job below.
  CsvSortContext context(sortKeys_, rows_, rows.get(), n);
  // Bottom-up passes of runs 1, 2, 4, ... long, while the row count is at
  // least half the width. The first ones run inside blocks of blockWidth rows, one
  // thread each (starting a thread costs more than merging a few thousand
  // rows, so blocks are never small).
  size_t blockWidth = 2;
  while (blockWidth < std::max((n + p - 1) / p, kRowsPerThread)) blockWidth *= 2;
  // blockWidth is the smallest power of two that is at least both the per-thread share and
  // kRowsPerThread. Example: n 1000000 with p 8 gives a share of 125000 and so 131072, which makes
  // eight blocks. blockPasses follows the rule of MergePasses, so its parity names the array the
  // blocks end in.
  size_t blockPasses = 0;
  for (size_t w = 2; w <= blockWidth && n >= w / 2; w *= 2) ++blockPasses;
  {
    std::vector<std::unique_ptr<CsvSortThread>> jobs;
    // Blocks start at multiples of blockWidth, the last one cut at n.
    for (size_t from = 0; from < n; from += blockWidth)
      jobs.emplace_back(
          CsvSortThread::Block(context, a.get(), b.get(), n, from, std::min(from + blockWidth, n), blockWidth));
    RunJobs(jobs);
  }

  // An odd number of block passes leaves the items in b.
  CsvSortItem *source = blockPasses % 2 ? b.get() : a.get();
  CsvSortItem *destination = blockPasses % 2 ? a.get() : b.get();
  // The passes that join blocks have fewer pairs than threads: their
  // merges are cut into parts at bisected split points, so that every pass
  // keeps all processors busy.
  for (size_t w = 2 * blockWidth; n >= w / 2; w *= 2) {
    // Continuing n 1000000, p 8, blockWidth 131072: w 262144 has 4 pairs of 2 parts, w 524288 has
    // 2 pairs of 4 parts, and w 1048576 has 1 pair of 8 parts. w 2097152 ends the loop since n is
    // below 1048576.
    const size_t pairs = (n + w - 1) / w;
    const size_t parts = w / 2 >= kRowsPerThread ? p / pairs : 1;
    std::vector<std::unique_ptr<CsvSortThread>> jobs;
    if (parts < 2) {
      // With too many pairs to split, each job takes m consecutive pairs: 12 pairs on 8 threads
      // give m 2 and 6 jobs.
      const size_t m = (pairs + p - 1) / p;
      for (size_t start = 0; start < n; start += m * w)
        jobs.emplace_back(CsvSortThread::Pairs(context, source, destination, n, start, w, m));
    } else {
      for (size_t start = 0; start < n; start += w) {
        const size_t mid = std::min(start + w / 2, n), end = std::min(start + w, n);
        const size_t total = end - start;
        size_t i0 = 0;
        for (size_t part = 1; part <= parts; ++part) {
          // The part covers outputs [k0, k) of the merge, and i0 and i1 count how many of those
          // first outputs come from the left run. Example: total 10, left 6, k 5, i1 3: left 0-3
          // and right 0-2 fill 0-5, then left 3-6 and right 2-4 fill 5-10.
          const size_t k = total * part / parts;
          // The last part takes the rest of the left run, skipping a bisection.
          const size_t i1 = part == parts
                                ? mid - start
                                : CsvMergeSplit(context, source + start, mid - start, source + mid, end - mid, k);
          const size_t k0 = total * (part - 1) / parts;
          jobs.emplace_back(CsvSortThread::Part(context, source, destination, start + i0, start + i1, mid + (k0 - i0),
                                                mid + (k - i1), start + k0));
          i0 = i1;
        }
      }
    }
    RunJobs(jobs);
    // The next pass reads this pass's output; after the loop, source holds the sorted items.
    std::swap(source, destination);
  }
  // Rows are written back through the snapshot, since rows_ is overwritten here in place and can
  // no longer be read by row number.
  const size_t perChunk = rows_.ElementsPerChunk();
  for (size_t k = 0, i = 0; i < n; ++k) {
    CsvRow **chunk = reinterpret_cast<CsvRow **>(rows_.Chunk(k));
    for (size_t slot = 0; slot < perChunk && i < n; ++slot, ++i)
      chunk[slot] = const_cast<CsvRow *>(rows[source[i].row]);
  }
}
