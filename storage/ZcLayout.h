// The zero-crossing file layout as this program writes it: the version 132
// header, its blank-padded 8-bit text fields, and the interval codes (7-bit
// differences, then the 13-, 21- and 29-bit forms; never status codes). The
// zero-crossing output writes whole files with these; the reader uses the text
// fields when it rewrites a file's species and notes.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kZcBaseHeader = 288;  // versions 129 to 131
constexpr size_t kZcHeader132 = 336;
constexpr size_t kZcDataOffsetAt = 282;  // 16 bits, little-endian
// The largest interval one code holds (29 bits).
constexpr int64_t kZcMaxCode = 0x1FFFFFFF;

// One interval value (0 to kZcMaxCode) after the previous one: the bytes go to
// out, their count is returned (1 to 4).
int ZcEncodeInterval(int64_t value, int64_t previous, uint8_t out[4]);

// The codes of a stream of event times (µs from the stream's start, ascending).
// Each interval is rounded to whole microseconds with the rounding remainder
// carried to the next, so the n-th decoded time stays within half a
// microsecond of the n-th event; a gap longer than one code holds is split by
// added crossings.
class ZcIntervalWriter {
public:
  // A new stream: time, remainder and previous value back to 0.
  void Restart();
  // Appends the codes of the interval up to the event to out.
  void AddEvent(double timeUs, std::vector<uint8_t> *out);
  // Intervals written since Restart (added crossings included).
  int64_t Intervals() const { return intervals_; }

private:
  void Append(int64_t value, std::vector<uint8_t> *out);

  double previousTime_ = 0;
  double remainder_ = 0;
  int64_t previousValue_ = 0;
  int64_t intervals_ = 0;
};

// A text written blank-padded (first characters, 8-bit) into a field.
void ZcPutField(uint8_t *header, size_t offset, size_t size, const wxString &text);

// A note's lines: "Tape: ", "Location: " and "Spec: " lines fill those fields
// when they hold text; the other lines, trimmed and joined with "\r\n", fill
// the notes field when there are any, and are returned.
wxString ZcPutNoteFields(uint8_t *header, const wxString &note);

// The 50-character species field of a detection with an auto ID: the manual
// ID and " !" (or the auto ID and a blank), then "(NV " + auto ID, the
// alternates (comma-separated) as ",[...]", and ")". A field too long for its
// place loses whole alternates from the end, so that it still ends with ")".
wxString ZcSpeciesField(const wxString &manualId, const wxString &autoId, const wxString &alternates);

// What a version 132 header carries besides its text fields.
struct ZcHeaderValues {
  int divRatio = 8;
  // year, month, day, hour, minute, second, milliseconds; year 0: no date.
  int date[7] = {};
  // Degrees x 100,000; both 0: no position.
  int latitude = 0;
  int longitude = 0;
};

// A version 132 header with blank text fields, data offset 336 and timer
// resolution 25,000 (codes count microseconds).
void ZcWriteHeader132(uint8_t header[kZcHeader132], const ZcHeaderValues &values);

// The position field of a version 132 header (18 bytes from 314) from degrees
// x 100,000: "N" or "S", two degree digits and five fraction digits, a blank,
// "E" or "W", three and five.
constexpr size_t kZcPositionAt = 314;
void ZcPutPosition(uint8_t *header, int latitude, int longitude);
