// A calendar date and time of the years 1970 to 2099 with milliseconds and
// an optional zone offset kept beside the wall clock.
//
// The zone is never folded into the seconds count: two values in different
// zones compare by wall clock. Every fourth year is a leap year, which is
// exact over the range. A plain value, copied freely; each owner guards its
// own copies.
#pragma once

#include <wx/string.h>

#include <cstdint>

// Seconds since 1970-01-01 00:00:00 of the wall clock given by the fields
// (not normalised: 31 February runs on into March).
int64_t CalendarToEpoch(int second, int minute, int hour, int day, int month, int year);
// Days of the month in the calendar's range (every fourth year leap); 0
// for a month outside 1..12.
int DaysInMonth(int month, int year);
void EpochToCalendar(int64_t seconds, int *second, int *minute, int *hour, int *day, int *month, int *year);

class Timestamp {
public:
  // 1970-01-01 00:00:00.000 + seconds, no zone.
  void SetEpoch(int64_t seconds);
  // Stores the fields exactly as given (day first, year third); the
  // milliseconds field takes the whole milliseconds, the total keeps the
  // fraction. The zone is not touched.
  void Set(int day, int month, int year, int hour, int minute, int second, double ms);
  // Zone untouched; use SubtractSeconds rather than negative values.
  void AddSeconds(int64_t seconds, double ms);
  void SubtractSeconds(int64_t seconds, double ms);
  // With a zone present, moves the wall clock to the new zone keeping the
  // instant; without one, declares the wall clock to be in that zone.
  void SetTzOffset(int offset);
  // The machine's offset east of UTC (daylight saving included) at the
  // instant whose local wall clock equals the fields.
  int LocalTzOffset() const;

  wxString DateString() const;  // 2019-05-30
  wxString TimeString() const;  // 12:34:56, 12:34:56.500 or 12:34:56.005500
  wxString TzSuffix() const;    // "", "Z", "+05:30", "-04:30"
  wxString IsoString() const;   // date "T" time zone

  // Tolerant readers of the date and time texts found in metadata,
  // settings and forms. They set fields as they go: after a failure the
  // value must be treated as not set.
  bool ParseDate(const wxString &text);
  bool ParseTime(const wxString &text);
  bool ParseDateTime(const wxString &text);
  // ParseDateTime for the time a recording was made: a word that stands for the
  // moment of reading ("now", "today") dates nothing and reads as no time.
  bool ParseRecordingTime(const wxString &text);

  double totalMs = 0;   // seconds * 1000 + milliseconds, fraction kept
  int64_t seconds = 0;  // of the wall clock the fields show
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  double milliseconds = 0;  // 0 <= ms < 1000
  int tzOffset = 0;         // seconds east of UTC
  bool hasTz = false;
};
