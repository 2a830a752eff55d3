/*
 * ZcIntervalWriter turns ascending event times into rounded microsecond intervals, splits any that
 * are too long, and encodes each one with ZcEncodeInterval against the value before it. Restart
 * begins each stream. ZcWriteHeader132 fills a header with blanks and fixed values; ZcPutField,
 * ZcPutNoteFields and ZcPutPosition then fill its text fields, and ZcSpeciesField builds the
 * species text.
 */
#include "storage/ZcLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The least extra capacity that each growth adds.
constexpr size_t kZcGrowth = 32768;
}

int ZcEncodeInterval(int64_t value, int64_t previous, uint8_t out[4]) {
  const int64_t d = value - previous;
  // A 7-bit two's-complement difference whose high bit is clear: d = -1 is stored as 0x7F.
  if (d >= -63 && d <= 63) {
    out[0] = static_cast<uint8_t>(d & 0x7F);
    return 1;
  }
  // Longer forms hold the value itself, not the difference. Prefix 100 gives 13 bits: 5000
  // (0x1388) is stored as 0x93 0x88.
  if (value <= 0x1FFF) {
    out[0] = static_cast<uint8_t>(0x80 | ((value >> 8) & 0x1F));
    out[1] = static_cast<uint8_t>(value & 0xFF);
    return 2;
  }
  if (value <= 0x1FFFFF) {
    out[0] = static_cast<uint8_t>(0xA0 | ((value >> 16) & 0x1F));
    out[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
    out[2] = static_cast<uint8_t>(value & 0xFF);
    return 3;
  }
  // Prefix 110 gives 29 bits; callers keep value at or below kZcMaxCode.
  out[0] = static_cast<uint8_t>(0xC0 | ((value >> 24) & 0x1F));
  out[1] = static_cast<uint8_t>((value >> 16) & 0xFF);
  out[2] = static_cast<uint8_t>((value >> 8) & 0xFF);
  out[3] = static_cast<uint8_t>(value & 0xFF);
  return 4;
}

void ZcIntervalWriter::Restart() {
  previousTime_ = 0;
  remainder_ = 0;
  previousValue_ = 0;
  intervals_ = 0;
}

void ZcIntervalWriter::AddEvent(double timeUs, std::vector<uint8_t> *out) {
  // Events at 10.4 and 20.8 µs: the first gives 10 with 0.4 left over, the next 0.4 + 10.4 rounds
  // to 11 with -0.2 left, so the decoded times are 10 and 21.
  remainder_ += timeUs - previousTime_;
  previousTime_ = timeUs;
  int64_t value = static_cast<int64_t>(std::floor(remainder_ + 0.5));
  // An event before the previous one is written as a zero interval; keeping
  // the remainder keeps the later times where they belong.
  if (value < 0) {
    value = 0;
  } else {
    remainder_ -= static_cast<double>(value);
  }
  // One code holds 29 bits: the times after a longer silence stay exact.
  while (value > kZcMaxCode) {
    Append(kZcMaxCode, out);
    value -= kZcMaxCode;
  }
  Append(value, out);
}

void ZcIntervalWriter::Append(int64_t value, std::vector<uint8_t> *out) {
  uint8_t code[4];
  const int n = ZcEncodeInterval(value, previousValue_, code);
  // Files grow in large steps: one segment can hold millions of crossings.
  if (out->size() + n > out->capacity()) out->reserve(out->capacity() * 2 + kZcGrowth);
  out->insert(out->end(), code, code + n);
  // The next 7-bit difference is taken from this value, including each part of a split gap.
  previousValue_ = value;
  ++intervals_;
}

void ZcPutField(uint8_t *header, size_t offset, size_t size, const wxString &text) {
  // Latin-1 by hand: the framework's shared converter is made at its first use, which
  // here is on a worker thread. A character beyond Latin-1 leaves the field blank, as
  // that converter's refusal did.
  size_t n = 0;
  // A character above 0xFF sets n to 0, so the padding loop blanks the whole field, including
  // characters already written.
  for (const wxUniChar c : text) {
    if (c.GetValue() > 0xFF) {
      n = 0;
      break;
    }
    // Text longer than the field is cut off, while n keeps counting; the std::min below keeps the
    // padding inside the field.
    if (n < size) header[offset + n] = static_cast<uint8_t>(c.GetValue());
    ++n;
  }
  for (size_t i = std::min(n, size); i < size; ++i) header[offset + i] = ' ';
}

wxString ZcPutNoteFields(uint8_t *header, const wxString &note) {
  wxString notes, line;
  // The added newline makes the loop handle the last line too.
  const wxString text = note + "\n";
  for (wxUniChar c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.EndsWith("\r")) line.RemoveLast();
    if (line.StartsWith("Tape: ")) {
      // The fields are tape (8 bytes at 6), location (40 at 22), spec (16 at 112) and notes (153
      // at 128). A prefix with nothing after it leaves its field unchanged.
      if (line.length() > 6) ZcPutField(header, 6, 8, line.Mid(6));
    } else if (line.StartsWith("Location: ")) {
      if (line.length() > 10) ZcPutField(header, 22, 40, line.Mid(10));
    } else if (line.StartsWith("Spec: ")) {
      if (line.length() > 6) ZcPutField(header, 112, 16, line.Mid(6));
    } else {
      wxString trimmed = line;
      trimmed.Trim(true).Trim(false);
      if (!trimmed.empty()) notes += (notes.empty() ? "" : "\r\n") + trimmed;
    }
    line.clear();
  }
  if (!notes.empty()) ZcPutField(header, 128, 153, notes);
  return notes;
}

wxString ZcSpeciesField(const wxString &manualId, const wxString &autoId, const wxString &alternates) {
  constexpr size_t kField = 50;
  const wxString lead = manualId.empty() ? autoId + " " : manualId + " !";
  wxString kept = alternates;
  for (;;) {
    const wxString field = lead + "(NV " + autoId + (kept.empty() ? "" : ",[" + kept + "]") + ")";
    // Alternates "A,B,C" that are too long become "A,B", then "A". Once none are left, the text is
    // cut to 50 characters even if that drops the ")".
    if (field.length() <= kField || kept.empty()) return field.Left(kField);
    const int comma = kept.Find(',', true);
    kept = comma == wxNOT_FOUND ? wxString() : kept.Left(static_cast<size_t>(comma));
  }
}

void ZcWriteHeader132(uint8_t h[kZcHeader132], const ZcHeaderValues &v) {
  // Starting from all spaces leaves every text field blank.
  std::memset(h, ' ', kZcHeader132);
  h[0] = 0x1A;
  h[1] = 0x01;
  h[2] = 0;
  h[3] = 132;
  h[4] = h[5] = 0;
  const int year = v.date[0];
  // An undated segment's values are all 0: "00/00/00".
  char text[32];
  // Each part is taken modulo 100, so the 8 copied bytes are always "YY/MM/DD".
  snprintf(text, sizeof text, "%02d/%02d/%02d", year % 100, v.date[1] % 100, v.date[2] % 100);
  std::memcpy(h + 14, text, 8);
  h[282] = static_cast<uint8_t>(kZcHeader132 & 0xFF);
  h[283] = static_cast<uint8_t>(kZcHeader132 >> 8);
  h[284] = 25000 & 0xFF;
  h[285] = 25000 >> 8;
  // The division ratio is clamped to 1..255 to fit one byte.
  h[286] = static_cast<uint8_t>(std::max(1, std::min(v.divRatio, 255)));
  h[287] = 0;
  h[288] = static_cast<uint8_t>(year & 0xFF);
  h[289] = static_cast<uint8_t>((year >> 8) & 0xFF);
  // Month, day, hour, minute and second go in bytes 290 to 294, and byte 295 holds hundredths of a
  // second.
  for (int i = 0; i < 5; ++i) h[290 + i] = static_cast<uint8_t>(v.date[1 + i]);
  h[295] = static_cast<uint8_t>(v.date[6] / 10);
  h[296] = h[297] = 0;
  if (v.latitude != 0 || v.longitude != 0) ZcPutPosition(h, v.latitude, v.longitude);
}

void ZcPutPosition(uint8_t *header, int latitude, int longitude) {
  const int alat = std::abs(latitude), alon = std::abs(longitude);
  char text[64];
  // Latitude -3312345 gives "S3312345" and longitude 15198765 gives "E15198765". The widths and
  // modulos always make exactly 18 characters, copied without the terminating zero.
  snprintf(text, sizeof text, "%c%02d%05d %c%03d%05d", latitude < 0 ? 'S' : 'N', alat / 100000 % 100, alat % 100000,
           longitude < 0 ? 'W' : 'E', alon / 100000 % 1000, alon % 100000);
  std::memcpy(header + kZcPositionAt, text, 18);
}
