#include "foundation/Timestamp.h"

#include "foundation/TextNumber.h"

#include <wx/datetime.h>

#include <cmath>
#include <ctime>
#include <vector>

namespace {

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int64_t kDay = 86400;
const int64_t kYear = 365 * kDay;

int64_t MonthSeconds(int month, bool leap) { return (month == 2 && leap ? 29 : kMonthDays[month - 1]) * kDay; }

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }
bool IsLetter(wxUniChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(wxUniChar c) { return IsDigit(c) || IsLetter(c); }

// A whole token of digits as a number; large values saturate, which every
// range check then rejects.
bool TokenNumber(const wxString &token, long *value) {
  if (token.empty()) return false;
  long v = 0;
  for (wxUniChar c : token) {
    if (!IsDigit(c)) return false;
    if (v < 100000000) v = v * 10 + (c.GetValue() - '0');
  }
  *value = v;
  return true;
}

int MonthFromName(const wxString &token) {
  static const char *const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (token.IsSameAs(names[i], false)) return i + 1;
  return -1;
}

// Digits with at most one point: the whole part and the milliseconds it
// carries. The fraction is read digit by digit rather than through a binary
// double so that ".123" gives exactly 123 ms.
bool TokenSeconds(const wxString &token, long *whole, double *ms) {
  long w = 0;
  int digits = 0, fractionDigits = 0;
  bool point = false;
  double fractionMs = 0, scale = 100;
  for (wxUniChar c : token) {
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (!IsDigit(c)) return false;
    const int d = c.GetValue() - '0';
    ++digits;
    if (!point) {
      if (w < 100000000) w = w * 10 + d;
    } else if (fractionDigits++ < 16) {
      fractionMs += d * scale;
      scale /= 10;
    }
  }
  if (digits == 0) return false;
  *whole = w;
  *ms = fractionMs;
  return true;
}

// Seconds east of UTC, from one instant's calendar form in local time and
// in UTC.
int OffsetBetween(const struct tm &local, const struct tm &utc) {
  int offset = ((local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60;
  const long localDate = (long(local.tm_year) * 12 + local.tm_mon) * 32 + local.tm_mday;
  const long utcDate = (long(utc.tm_year) * 12 + utc.tm_mon) * 32 + utc.tm_mday;
  if (localDate > utcDate) offset += 86400;
  if (localDate < utcDate) offset -= 86400;
  return offset;
}

wxString OffsetDigits(int offset) {
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return wxString::Format("%c%02d%02d", sign, offset / 3600, offset % 3600 / 60);
}

// The current local date and time texts that "now" and "today" stand for.
wxString NowText(bool date, bool time) {
  const time_t now = wxDateTime::Now().GetTicks();
  struct tm local = {}, utc = {};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  wxString text;
  if (date) text = wxString::Format("%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  if (date && time) text += "T";
  if (time) {
    text += wxString::Format("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    text += OffsetDigits(OffsetBetween(local, utc));
  }
  return text;
}

// Wide literals: a narrow one is converted for each comparison, and these run per value.
bool IsNow(const wxString &text) { return text == L"now" || text == L"today"; }

}  // namespace

int DaysInMonth(int month, int year) {
  if (month < 1 || month > 12) return 0;
  return int(MonthSeconds(month, year % 4 == 0) / kDay);
}

int64_t CalendarToEpoch(int second, int minute, int hour, int day, int month, int year) {
  int64_t s = int64_t(year - 1970) * kYear + int64_t((year - 1969) / 4) * kDay;
  const bool leap = (year - 1972) % 4 == 0;
  // Bounded so that a month beyond 12 from bad input cannot leave the table.
  for (int m = 1; m < month && m <= 12; ++m) s += MonthSeconds(m, leap);
  return s + int64_t(day - 1) * kDay + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
}

void EpochToCalendar(int64_t seconds, int *second, int *minute, int *hour, int *day, int *month, int *year) {
  const int64_t years = seconds / kYear;
  int y = int(1970 + years);
  int64_t rest = seconds % kYear;
  const int64_t leap = ((years + 1) / 4) * kDay;
  if (rest < leap) {
    --y;
    rest += y % 4 == 0 ? kYear + kDay : kYear;
  }
  rest -= leap;
  int m = 1;
  const bool leapYear = y % 4 == 0;
  while (m < 12 && rest >= MonthSeconds(m, leapYear)) rest -= MonthSeconds(m++, leapYear);
  *year = y;
  *month = m;
  *day = int(rest / kDay + 1);
  *hour = int(rest % kDay / 3600);
  *minute = int(rest % 3600 / 60);
  *second = int(rest % 60);
}

void Timestamp::SetEpoch(int64_t s) {
  seconds = s;
  EpochToCalendar(seconds, &second, &minute, &hour, &day, &month, &year);
  milliseconds = 0;
  tzOffset = 0;
  hasTz = false;
  totalMs = double(seconds) * 1000.0;
}

void Timestamp::Set(int d, int mo, int y, int h, int mi, int s, double ms) {
  day = d;
  month = mo;
  year = y;
  hour = h;
  minute = mi;
  second = s;
  milliseconds = std::trunc(ms);
  seconds = CalendarToEpoch(second, minute, hour, day, month, year);
  totalMs = double(seconds) * 1000.0 + ms;
}

void Timestamp::AddSeconds(int64_t s, double ms) {
  seconds += s;
  totalMs += double(s) * 1000.0 + ms;
  milliseconds += ms;
  if (milliseconds >= 1000) {
    const double carry = std::floor(milliseconds / 1000);
    seconds += int64_t(carry);
    milliseconds -= carry * 1000;
  }
  EpochToCalendar(seconds, &second, &minute, &hour, &day, &month, &year);
}

void Timestamp::SubtractSeconds(int64_t s, double ms) {
  seconds -= s;
  totalMs -= double(s) * 1000.0 + ms;
  milliseconds -= ms;
  if (milliseconds < 0) {
    const double borrow = std::ceil(-milliseconds / 1000);
    seconds -= int64_t(borrow);
    milliseconds += borrow * 1000;
    // A tiny negative remainder can round up to exactly 1000.
    if (milliseconds >= 1000) {
      milliseconds -= 1000;
      ++seconds;
    }
  }
  EpochToCalendar(seconds, &second, &minute, &hour, &day, &month, &year);
}

void Timestamp::SetTzOffset(int offset) {
  if (!hasTz) {
    tzOffset = offset;
    hasTz = true;
    return;
  }
  if (offset == tzOffset) return;
  SubtractSeconds(tzOffset, 0);
  AddSeconds(offset, 0);
  tzOffset = offset;
}

int Timestamp::LocalTzOffset() const {
  // The normalised form of the fields (31 February is 3 March), so that
  // no date that does not exist is handed on.
  int s, mi, h, d, mo, y;
  EpochToCalendar(seconds, &s, &mi, &h, &d, &mo, &y);
  if (y < 1900 || d < 1 || h < 0 || mi < 0 || s < 0) return 0;
  struct tm fields = {};
  fields.tm_year = y - 1900;
  fields.tm_mon = mo - 1;
  fields.tm_mday = d;
  fields.tm_hour = h;
  fields.tm_min = mi;
  fields.tm_sec = s;
  fields.tm_isdst = -1;  // the zone rules decide for that date
  // The C library rather than wxDateTime: the framework applies no
  // daylight saving after 2037, and recordings are dated up to 2099.
  const time_t instant = mktime(&fields);
  struct tm local, utc;
  if (!localtime_r(&instant, &local) || !gmtime_r(&instant, &utc)) return 0;
  return OffsetBetween(local, utc);
}

// Number formats through the C library's narrow printf: these texts are made for every
// row a query prints, and the framework's Format converts its format text each call.
wxString Timestamp::DateString() const { return nv::FormatC("%04d-%02d-%02d", year, month, day); }

wxString Timestamp::TimeString() const {
  wxString text = nv::FormatC("%02d:%02d:%02d", hour, minute, second);
  if (milliseconds <= 0) return text;
  // Microseconds; the small allowance keeps 5.123 from printing as .005122.
  const long long u = static_cast<long long>(std::floor(milliseconds * 1000 + 1e-6));
  if (u % 1000 != 0)
    text += nv::FormatC(".%06lld", u);
  else
    text += nv::FormatC(".%03d", static_cast<int>(u / 1000));
  return text;
}

wxString Timestamp::TzSuffix() const {
  if (!hasTz) return wxString();
  if (tzOffset == 0) return "Z";
  const int offset = tzOffset < 0 ? -tzOffset : tzOffset;
  return nv::FormatC("%c%02d:%02d", tzOffset < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
}

wxString Timestamp::IsoString() const { return DateString() + "T" + TimeString() + TzSuffix(); }

// ---- parsing ------------------------------------------------------------

namespace {

// The three steps of a date-time text, each continuing where the last one
// stopped.
struct Cursor {
  const wxString &text;
  size_t pos = 0;
  bool AtEnd() const { return pos >= text.length(); }
  wxUniChar Peek() const { return text[pos]; }
};

bool ReadDate(Cursor &c, Timestamp *t) {
  wxString tokens[3];
  for (int k = 0; k < 3; ++k) {
    while (!c.AtEnd() && !IsAlnum(c.Peek())) ++c.pos;
    const size_t start = c.pos;
    if (k < 2) {
      while (!c.AtEnd() && IsAlnum(c.Peek())) ++c.pos;
      tokens[k] = c.text.substr(start, c.pos - start);
    } else {
      // The last number stops at a letter and swallows it: the "T"
      // before the time.
      while (!c.AtEnd() && IsDigit(c.Peek())) ++c.pos;
      tokens[k] = c.text.substr(start, c.pos - start);
      if (!c.AtEnd() && IsLetter(c.Peek())) ++c.pos;
    }
    if (tokens[k].empty()) return false;
  }

  long year, month, day;
  if (IsLetter(tokens[0][0])) {
    month = MonthFromName(tokens[0]);
    if (month < 0 || !TokenNumber(tokens[1], &day) || !TokenNumber(tokens[2], &year)) return false;
  } else if (IsLetter(tokens[1][0])) {
    month = MonthFromName(tokens[1]);
    long first, third;
    if (month < 0 || !TokenNumber(tokens[0], &first) || !TokenNumber(tokens[2], &third)) return false;
    if (first >= 1970) {
      year = first;
      day = third;
    } else {
      day = first;
      year = third;
    }
  } else if (!TokenNumber(tokens[0], &year) || !TokenNumber(tokens[1], &month) || !TokenNumber(tokens[2], &day)) {
    return false;
  }
  // A day the month does not have (31 April, 29 February of a common year)
  // is a damaged text, not a date to run on into the next month.
  if (year < 1970 || year > 2099 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(int(month), int(year)))
    return false;
  t->Set(int(day), int(month), int(year), 0, 0, 0, 0);
  return true;
}

bool ReadTime(Cursor &c, Timestamp *t) {
  std::vector<wxString> tokens;
  while (tokens.size() < 3) {
    bool skipped = false, zone = false;
    while (!c.AtEnd()) {
      const wxUniChar ch = c.Peek();
      if (IsDigit(ch) || ch == '.') break;
      if (ch == '+' || ch == '-' || ch == 'Z') {
        zone = true;
        break;
      }
      ++c.pos;
      skipped = true;
    }
    if (zone) break;
    if (c.AtEnd()) {
      // Separators running into the end leave an empty token, so
      // "12:30 " is not a whole time.
      if (skipped) tokens.emplace_back();
      break;
    }
    const size_t start = c.pos;
    while (!c.AtEnd() && (IsDigit(c.Peek()) || c.Peek() == '.')) ++c.pos;
    tokens.push_back(c.text.substr(start, c.pos - start));
  }
  if (tokens.size() < 2) return false;
  long hour, minute, whole = 0;
  double ms = 0;
  if (!TokenNumber(tokens[0], &hour) || hour > 23) return false;
  if (!TokenNumber(tokens[1], &minute) || minute > 59) return false;
  if (tokens.size() == 3 && (!TokenSeconds(tokens[2], &whole, &ms) || whole > 59)) return false;
  t->Set(t->day, t->month, t->year, int(hour), int(minute), int(whole), ms);
  return true;
}

bool ReadZone(Cursor &c, Timestamp *t) {
  std::vector<wxString> tokens;
  while (tokens.size() < 3) {
    bool skipped = false;
    while (!c.AtEnd()) {
      const wxUniChar ch = c.Peek();
      if (IsDigit(ch) || ch == '+' || ch == '-' || ch == 'Z') break;
      ++c.pos;
      skipped = true;
    }
    if (c.AtEnd()) {
      if (skipped) tokens.emplace_back();
      break;
    }
    const size_t start = c.pos;
    if (IsDigit(c.Peek())) {
      while (!c.AtEnd() && IsDigit(c.Peek())) ++c.pos;
    } else {
      ++c.pos;
    }
    tokens.push_back(c.text.substr(start, c.pos - start));
  }

  int offset;
  if (tokens.empty()) {
    offset = t->LocalTzOffset();
  } else if (tokens[0] == L"Z") {
    offset = 0;
  } else if (tokens[0] == L"+" || tokens[0] == L"-") {
    long hours = 0, minutes = 0;
    if (tokens.size() == 2) {
      long n;
      if (!TokenNumber(tokens[1], &n)) return false;
      // "+02" is two hours, as ISO 8601 writes it; "+0530" is 5 h 30 min.
      if (tokens[1].length() <= 2) {
        hours = n;
      } else {
        hours = n / 100;
        minutes = n % 100;
      }
    } else if (tokens.size() == 3) {
      if (!TokenNumber(tokens[1], &hours) || !TokenNumber(tokens[2], &minutes)) return false;
    }
    if (hours > 23 || minutes > 59) return false;
    offset = int(hours * 3600 + minutes * 60);
    if (tokens[0] == L"-") offset = -offset;
  } else {
    return false;
  }
  t->tzOffset = offset;
  t->hasTz = true;
  return true;
}

}  // namespace

bool Timestamp::ParseDate(const wxString &text) {
  const wxString source = IsNow(text) ? NowText(true, false) : text;
  Cursor c{source};
  return ReadDate(c, this);
}

bool Timestamp::ParseTime(const wxString &text) {
  const wxString source = IsNow(text) ? NowText(false, true) : text;
  Cursor c{source};
  return ReadTime(c, this);
}

bool Timestamp::ParseRecordingTime(const wxString &text) {
  wxString word = text;
  word.Trim(true).Trim(false);
  return !IsNow(word.Lower()) && ParseDateTime(text);
}

bool Timestamp::ParseDateTime(const wxString &text) {
  const wxString source = IsNow(text) ? NowText(true, true) : text;
  Cursor c{source};
  if (!ReadDate(c, this)) return false;
  while (!c.AtEnd() && (c.Peek() == ' ' || c.Peek() == '\t' || c.Peek() == 'T' || c.Peek() == 't')) ++c.pos;
  return ReadTime(c, this) && ReadZone(c, this);
}
