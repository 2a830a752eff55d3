/*
 * Turns CSV cells into sort values and runs the merge sort of a table's rows. CsvSortContext
 * copies the row pointers into a snapshot and fills one CsvSortItem per row, carrying the primary
 * key's number or its first 16 text bytes, while secondary keys get per-row arrays indexed by
 * original row number. CsvSortThread objects then run stable bottom-up merge passes between two
 * item arrays. Each one works in one of three modes, set by the factory that built it: a whole
 * block, a run of pair merges, or one slice of a merge whose bounds CsvMergeSplit finds. Every
 * comparison goes through the context, so all modes agree on order and on ties.
 */
#include "foundation/CsvSortThread.h"

#include "foundation/ChunkArray.h"
#include "foundation/CsvTable.h"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The same six characters that isspace accepts in the C locale, without depending on the process
// locale.
bool IsCsvSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Example: "  -1.5e3x" skips two spaces and takes the sign, and the mantissa stops at the e at
// index 6. The exponent is accepted because a digit follows it, so the call returns 8 with value
// -1500. An e with no digits after it stays outside the number, so "2e" returns 1.
size_t CsvScanNumber(const char *t, size_t length, double *value) {
  size_t i = 0;
  while (i < length && IsCsvSpace(t[i])) ++i;
  bool negative = false;
  // The sign is taken here and applied at the end because std::from_chars does not accept a
  // leading plus.
  if (i < length && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const size_t start = i;
  size_t digits = 0;
  while (i < length && IsDigit(t[i])) ++i, ++digits;
  // A point with no digit on either side leaves digits at 0, so "." is not a number, while "5."
  // and ".5" are.
  if (i < length && t[i] == '.') {
    ++i;
    while (i < length && IsDigit(t[i])) ++i, ++digits;
  }
  // Decimal numbers only: "inf", "nan" and hexadecimal are not numbers
  // here, so no NaN ever reaches a comparison.
  if (digits == 0) return 0;
  size_t end = i;
  if (i < length && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    if (j < length && (t[j] == '+' || t[j] == '-')) ++j;
    const size_t exponentStart = j;
    while (j < length && IsDigit(t[j])) ++j;
    if (j > exponentStart) end = j;
  }
  double v = 0;
  // Converts only the unsigned span [start, end); the length returned comes from the scan, not
  // from the conversion.
  const std::from_chars_result r = std::from_chars(t + start, t + end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Past the range of a double: the C library rounds to infinity or
    // zero, under the C locale whatever the process uses.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod_l needs a terminated string, and the cell may go on past end (as in "1e999x"), so the
    // span is copied.
    const std::string copy(t + start, end - start);
    v = strtod_l(copy.c_str(), nullptr, cLocale);
  }
  *value = negative ? -v : v;
  // The count includes the leading white space and the sign, which is what IsReal compares against
  // the whole cell length.
  return end;
}

double CsvLeadingNumber(const char *text, size_t length) {
  double v;
  // Cells without a number get minus infinity, so an ascending sort puts them before every numeric
  // cell. They tie with each other and with a number that overflows to minus infinity.
  return CsvScanNumber(text, length, &v) ? v : -std::numeric_limits<double>::infinity();
}

int CsvCompareText(const char *a, size_t aLength, const char *b, size_t bLength) {
  // memcmp compares bytes as unsigned, so UTF-8 bytes above 0x7F sort after ASCII; on a common
  // prefix the shorter text comes first, as "ab" before "abc".
  const int c = std::memcmp(a, b, aLength < bLength ? aLength : bLength);
  if (c) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

namespace {

// Packs 8 bytes so that comparing the integers gives the same order as comparing the bytes with
// memcmp.
uint64_t BigEndianWord(const uint8_t *p) {
  return uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 | uint64_t(p[3]) << 32 |
         uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 8 | uint64_t(p[7]);
}

}  // namespace

// The secondary keys' arrays are sized for every row up front, so blocks that prepare disjoint row
// ranges on different threads write into them without any reallocation.
CsvSortContext::CsvSortContext(const std::vector<CsvSortKey> &keys, const ChunkArray &tableRows,
                               const CsvRow **snapshot, size_t rowCount)
    : tableRows_(tableRows), rows_(snapshot) {
  for (size_t k = 0; k < keys.size(); ++k) {
    Key key;
    key.ascending = keys[k].ascending;
    key.numeric = keys[k].numeric;
    key.column = keys[k].column;
    // The primary key's cells travel inside the items.
    if (k > 0 && key.numeric) key.numbers.resize(rowCount);
    if (k > 0 && !key.numeric) key.texts.resize(rowCount);
    keys_.push_back(std::move(key));
  }
  if (!keys_.empty()) {
    primaryNumeric_ = keys_[0].numeric;
    primaryAscending_ = keys_[0].ascending;
  }
}

void CsvSortContext::Prepare(CsvSortItem *items, size_t from, size_t to) {
  // Chunk by chunk: no division per row.
  const size_t perChunk = tableRows_.ElementsPerChunk();
  // Copies row pointers from the table's chunks into the snapshot. CompareLongTexts,
  // CompareSecondary and the write-back in SortBy read rows through it by original row number.
  for (size_t i = from; i < to;) {
    const size_t k = i / perChunk;
    const CsvRow *const *chunk = reinterpret_cast<const CsvRow *const *>(tableRows_.Chunk(k));
    const size_t end = std::min(to, (k + 1) * perChunk);
    for (; i < end; ++i) rows_[i] = chunk[i - k * perChunk];
  }
  for (size_t i = from; i < to; ++i) {
    CsvSortItem &item = items[i];
    item.row = uint32_t(i);
    // Cleared first because number shares storage with prefix; for a numeric key, prefix2 and
    // length stay 0 and Compare never reads them.
    item.prefix = item.prefix2 = 0;
    item.length = 0;
    if (keys_.empty()) continue;
    const CsvRow *row = rows_[i];
    const size_t column = size_t(keys_[0].column);
    if (keys_[0].numeric) {
      item.number = CsvLeadingNumber(row->Data(column), row->Length(column));
    } else {
      const char *text = row->Data(column);
      item.length = uint32_t(row->Length(column));
      // Zero-filled so a text shorter than 16 bytes compares as if padded with NULs. Compare then
      // breaks those ties by length, so "ab" still sorts before "ab" followed by a NUL.
      uint8_t head[16] = {};
      std::memcpy(head, text, std::min<size_t>(item.length, 16));
      item.prefix = BigEndianWord(head);
      item.prefix2 = BigEndianWord(head + 8);
    }
  }
  // Values land at the original row index, matching item.row, which CompareSecondary looks them up
  // by.
  for (size_t k = 1; k < keys_.size(); ++k) {
    Key &key = keys_[k];
    const size_t column = size_t(key.column);
    for (size_t i = from; i < to; ++i) {
      const CsvRow *row = rows_[i];
      if (key.numeric)
        key.numbers[i] = CsvLeadingNumber(row->Data(column), row->Length(column));
      else
        key.texts[i] = TextCell{row->Data(column), row->Length(column)};
    }
  }
}

// Reached only when both 16-byte prefixes match and one text is longer than 16 bytes; it compares
// the full cells through the snapshot.
int CsvSortContext::CompareLongTexts(uint32_t a, uint32_t b) const {
  const size_t column = size_t(keys_[0].column);
  const CsvRow *x = rows_[a];
  const CsvRow *y = rows_[b];
  return CsvCompareText(x->Data(column), x->Length(column), y->Data(column), y->Length(column));
}

// Keys after the primary decide in order, each sign flipped for a descending key. A final 0 leaves
// the merge's left-first rule in force, which keeps the sort stable.
int CsvSortContext::CompareSecondary(uint32_t a, uint32_t b) const {
  for (size_t k = 1; k < keys_.size(); ++k) {
    const Key &key = keys_[k];
    int c;
    if (key.numeric) {
      const double x = key.numbers[a], y = key.numbers[b];
      c = x < y ? -1 : x > y ? 1 : 0;
    } else {
      const TextCell &x = key.texts[a];
      const TextCell &y = key.texts[b];
      c = CsvCompareText(x.data, x.length, y.data, y.length);
    }
    if (c) return key.ascending ? c : -c;
  }
  return 0;
}

// Joinable, so RunJobs can Wait on it, and the caller owns and deletes the object.
CsvSortThread::CsvSortThread(const CsvSortContext &context) : wxThread(wxTHREAD_JOINABLE), context_(context) {}

// Pairs mode: neither block_ nor part_ is set, and Work takes that as the default.
CsvSortThread *CsvSortThread::Pairs(const CsvSortContext &context, const CsvSortItem *source, CsvSortItem *destination,
                                    size_t rowCount, size_t firstRow, size_t width, size_t merges) {
  CsvSortThread *t = new CsvSortThread(context);
  t->source_ = source;
  t->destination_ = destination;
  t->rowCount_ = rowCount;
  t->firstRow_ = firstRow;
  t->width_ = width;
  t->merges_ = merges;
  return t;
}

CsvSortThread *CsvSortThread::Part(const CsvSortContext &context, const CsvSortItem *source, CsvSortItem *destination,
                                   size_t leftBegin, size_t leftEnd, size_t rightBegin, size_t rightEnd, size_t out) {
  CsvSortThread *t = new CsvSortThread(context);
  t->source_ = source;
  t->destination_ = destination;
  t->part_ = true;
  t->leftBegin_ = leftBegin;
  t->leftEnd_ = leftEnd;
  t->rightBegin_ = rightBegin;
  t->rightEnd_ = rightEnd;
  t->out_ = out;
  return t;
}

// Block mode is marked by block_, the same context held non-const because Prepare writes the
// snapshot and the secondary arrays.
CsvSortThread *CsvSortThread::Block(CsvSortContext &context, CsvSortItem *first, CsvSortItem *second, size_t rowCount,
                                    size_t firstRow, size_t end, size_t blockWidth) {
  CsvSortThread *t = new CsvSortThread(context);
  t->block_ = &context;
  t->destination_ = first;
  t->second_ = second;
  t->rowCount_ = rowCount;
  t->firstRow_ = firstRow;
  t->end_ = end;
  t->width_ = blockWidth;
  return t;
}

namespace {

// The stable merge of [i, mid) and [j, end) of source into destination from
// out on: the left item first on ties. Branch-free, as the outcome of each
// comparison is a coin toss.
void Merge(const CsvSortContext &context, const CsvSortItem *source, CsvSortItem *destination, size_t i, size_t mid,
           size_t j, size_t end, size_t out) {
  // The comparison's outcome serves as a step on both sides instead of a branch; exactly one of i
  // and j advances each round.
  while (i < mid && j < end) {
    const bool right = context.Compare(source[i], source[j]) > 0;
    destination[out++] = source[right ? j : i];
    j += right;
    i += !right;
  }
  while (i < mid) destination[out++] = source[i++];
  while (j < end) destination[out++] = source[j++];
}

}  // namespace

size_t CsvMergeSplit(const CsvSortContext &context, const CsvSortItem *left, size_t leftCount, const CsvSortItem *right,
                     size_t rightCount, size_t k) {
  // The merge takes left[i] before right[k - i - 1] exactly for the i
  // below the answer.
  size_t lo = k > rightCount ? k - rightCount : 0, hi = k < leftCount ? k : leftCount;
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2;
    // A tie counts as taking left, as Merge does, so every part boundary falls where the full
    // merge would put it.
    if (context.Compare(left[i], right[k - i - 1]) <= 0)
      lo = i + 1;
    else
      hi = i;
  }
  return lo;
}

// block_, then part_, selects the mode set by the factory; each mode writes only its own rows of
// the arrays.
void CsvSortThread::Work() {
  if (block_) {
    // Runs up to kCacheRun items are merged a piece at a time while the
    // piece is still in the processor's cache; only the longer runs
    // stream through memory. The merges are the same either way.
    const size_t kCacheRun = 4096;
    const size_t inner = std::min(width_, kCacheRun);
    size_t innerPasses = 0;
    // Counts the inner passes with the stop rule of MergePasses, which depends on the whole row
    // count, so its parity tells which array every piece ends in. Example: rowCount 3 with inner
    // 4096 runs widths 2 and 4, so the pieces end back in first.
    for (size_t w = 2; w <= inner && rowCount_ >= w / 2; w *= 2) ++innerPasses;
    // Pieces start at multiples of inner inside a block that starts at a multiple of blockWidth,
    // so each run of the inner passes lies within one piece.
    for (size_t piece = firstRow_; piece < end_; piece += inner) {
      const size_t pieceEnd = std::min(piece + inner, end_);
      // Items are prepared just before their piece is merged, while they are still in cache.
      block_->Prepare(destination_, piece, pieceEnd);
      MergePasses(destination_, second_, piece, pieceEnd, 2, inner);
    }
    CsvSortItem *from = innerPasses % 2 ? second_ : destination_;
    CsvSortItem *to = innerPasses % 2 ? destination_ : second_;
    // Continues from whichever array the inner passes left the items in; when width_ is at most
    // kCacheRun, this runs no pass.
    MergePasses(from, to, firstRow_, end_, 2 * inner, width_);
    return;
  }
  if (part_) {
    Merge(context_, source_, destination_, leftBegin_, leftEnd_, rightBegin_, rightEnd_, out_);
    return;
  }
  const size_t half = width_ / 2;
  size_t start = firstRow_;
  // Each job owns merges_ consecutive pairs. mid and end clamp to the row count, so a trailing run
  // with no partner is still copied across.
  for (size_t k = 0; k < merges_ && start < rowCount_; ++k, start += width_) {
    const size_t mid = start + half < rowCount_ ? start + half : rowCount_;
    const size_t end = start + width_ < rowCount_ ? start + width_ : rowCount_;
    Merge(context_, source_, destination_, start, mid, mid, end, start);
  }
}

void CsvSortThread::MergePasses(CsvSortItem *from, CsvSortItem *to, size_t begin, size_t end, size_t firstWidth,
                                size_t lastWidth) const {
  // Passes stop once the width exceeds twice the row count. SortBy, Work and this loop share that
  // rule, so all agree on which array holds the result. mid and stop clamp to end, so a trailing
  // run with no partner is copied.
  for (size_t w = firstWidth; w <= lastWidth && rowCount_ >= w / 2; w *= 2) {
    for (size_t start = begin; start < end; start += w) {
      const size_t mid = std::min(start + w / 2, end), stop = std::min(start + w, end);
      Merge(context_, from, to, start, mid, mid, stop, start);
    }
    // The next pass reads what this one wrote.
    std::swap(from, to);
  }
}

// Thread body: the same Work that RunJobs calls inline when a thread cannot start.
wxThread::ExitCode CsvSortThread::Entry() {
  Work();
  return nullptr;
}
