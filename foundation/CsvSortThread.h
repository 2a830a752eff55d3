// The merge passes of the CSV table sort, one slice of rows per thread.
//
// Passes whose runs fit inside one thread's block run back to back on that
// thread; only the passes that join blocks wait for each other, with each
// of their merges shared among all threads.
//
// A sort works on items that stand for rows: the context readies each
// row's cells once (numbers converted, texts as UTF-8 spans), and the passes
// move items between two arrays. Within a pass each thread writes only its
// own slice of the destination.
#pragma once

#include <wx/thread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class ChunkArray;
class CsvRow;

struct CsvSortKey {
  int column;
  bool ascending;
  bool numeric;
};

// Length of the decimal number at the start of the text (after white
// space; sign, digits, point, exponent), 0 when there is none.
size_t CsvScanNumber(const char *text, size_t length, double *value);
// Sort value of a numeric cell: the number it starts with (after white
// space), minus infinity when it does not start with one.
double CsvLeadingNumber(const char *text, size_t length);
// Byte order of UTF-8, which is the order of the character codes.
int CsvCompareText(const char *a, size_t aLength, const char *b, size_t bLength);

// One row in the sort: its number and the primary key's cell, carried
// along so that merging streams through memory instead of looking rows up.
// A text key carries its first 16 bytes (big-endian words, zero-padded);
// only texts that agree that far are read from their rows.
struct CsvSortItem {
  union {
    double number;    // numeric primary key
    uint64_t prefix;  // text primary key: bytes 0-7
  };
  uint64_t prefix2;  // bytes 8-15
  uint32_t length;   // of the text
  uint32_t row;
};

class CsvSortContext {
public:
  // tableRows: the table's ChunkArray of CsvRow*; snapshot: room for
  // rowCount pointers, filled by Prepare with the rows in their order now.
  CsvSortContext(const std::vector<CsvSortKey> &keys, const ChunkArray &tableRows, const CsvRow **snapshot,
                 size_t rowCount);

  // Fills items [from, to) (row i at item i) and the snapshot, and readies
  // the secondary keys' cells of those rows.
  void Prepare(CsvSortItem *items, size_t from, size_t to);
  // Inline for the primary key, which decides nearly every comparison.
  int Compare(const CsvSortItem &a, const CsvSortItem &b) const {
    if (keys_.empty()) return 0;
    int c;
    if (primaryNumeric_)
      c = (a.number > b.number) - (a.number < b.number);
    else if (a.prefix != b.prefix)
      c = a.prefix < b.prefix ? -1 : 1;
    else if (a.prefix2 != b.prefix2)
      c = a.prefix2 < b.prefix2 ? -1 : 1;
    else if (a.length <= 16 && b.length <= 16)
      c = (a.length > b.length) - (a.length < b.length);  // the rest is zero padding
    else
      c = CompareLongTexts(a.row, b.row);
    if (c) return primaryAscending_ ? c : -c;
    return keys_.size() > 1 ? CompareSecondary(a.row, b.row) : 0;
  }

private:
  int CompareSecondary(uint32_t a, uint32_t b) const;
  int CompareLongTexts(uint32_t a, uint32_t b) const;

  struct TextCell {
    const char *data;
    size_t length;
  };
  struct Key {
    bool ascending, numeric;
    int column;
    std::vector<double> numbers;  // per row, secondary keys only
    std::vector<TextCell> texts;
  };
  std::vector<Key> keys_;
  bool primaryNumeric_ = false, primaryAscending_ = true;
  const ChunkArray &tableRows_;
  const CsvRow **rows_;
};

class CsvSortThread : public wxThread {
public:
  // A merge pass: `merges` pairs of adjacent runs of width / 2 items, the
  // first beginning at firstRow, from source into destination.
  static CsvSortThread *Pairs(const CsvSortContext &context, const CsvSortItem *source, CsvSortItem *destination,
                              size_t rowCount, size_t firstRow, size_t width, size_t merges);
  // Part of one merge: left [leftBegin, leftEnd) and right [rightBegin,
  // rightEnd) of source into destination from out on; the bounds come
  // from CsvMergeSplit, so the parts together give the whole merge.
  static CsvSortThread *Part(const CsvSortContext &context, const CsvSortItem *source, CsvSortItem *destination,
                             size_t leftBegin, size_t leftEnd, size_t rightBegin, size_t rightEnd, size_t out);
  // One block [firstRow, end) of a sort of rowCount rows: fills its items
  // into first, then runs on it, without waiting for other blocks, the
  // passes of width 2, 4, ... up to blockWidth (a power of two that the
  // block start is a multiple of), alternating between first and second.
  // Every block runs the same passes, so all end in the same array.
  static CsvSortThread *Block(CsvSortContext &context, CsvSortItem *first, CsvSortItem *second, size_t rowCount,
                              size_t firstRow, size_t end, size_t blockWidth);

  // The thread's work, also run inline when no thread can be started.
  void Work();

protected:
  ExitCode Entry() override;

private:
  explicit CsvSortThread(const CsvSortContext &context);
  // The passes of widths firstWidth ... lastWidth over [begin, end), from
  // one array to the other and back.
  void MergePasses(CsvSortItem *from, CsvSortItem *to, size_t begin, size_t end, size_t firstWidth,
                   size_t lastWidth) const;

  const CsvSortContext &context_;
  CsvSortContext *block_ = nullptr;
  CsvSortItem *second_ = nullptr;
  size_t end_ = 0;
  const CsvSortItem *source_ = nullptr;
  CsvSortItem *destination_ = nullptr;
  size_t rowCount_ = 0, firstRow_ = 0, width_ = 0, merges_ = 0;
  bool part_ = false;
  size_t leftBegin_ = 0, leftEnd_ = 0, rightBegin_ = 0, rightEnd_ = 0, out_ = 0;
};

// How many of the first k items of the stable merge of left and right come
// from left, found by bisection, so that one merge can be shared by threads.
size_t CsvMergeSplit(const CsvSortContext &context, const CsvSortItem *left, size_t leftCount, const CsvSortItem *right,
                     size_t rightCount, size_t k);
