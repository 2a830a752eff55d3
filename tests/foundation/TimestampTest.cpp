/*
 * Checks Timestamp's calendar conversion, field setting, arithmetic, zone offsets, text output and
 * parsing. Two tests compare against tables printed by python3 through outside::Run and fail if it
 * cannot run. ZoneScope pins the TZ variable for one scope, so results that depend on the
 * machine's zone are fixed. Most tests start from Epoch(0) and then call Set, so each begins from
 * known fields and a known count.
 */
#include "foundation/Timestamp.h"

#include "fixtures/OutsideTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace timestamp_test {

// Pins the machine's zone for one test and puts the old one back.
class ZoneScope {
public:
  // Whether TZ existed is kept apart from its text, because the destructor must unset a variable
  // that was absent rather than set it to an empty value. tzset makes the C library reread TZ now.
  explicit ZoneScope(const char *zone) {
    const char *old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Calling tzset again after restoring means later tests see the machine's zone rather than the
  // pinned one.
  ~ZoneScope() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool hadOld_ = false;
  std::string old_;
};

// Builds a starting value from a count of seconds, so that later calls to Set begin from known
// fields.
Timestamp Epoch(int64_t s) {
  Timestamp t;
  t.SetEpoch(s);
  return t;
}

// Every day of 1970-2099 at three times of day, against Python's own
// calendar (calendar.timegm), in both directions.
TEST(Calendar, EveryDayMatchesPythonTimegm) {
  // outside::Run sets ok to report whether the command ran. Each row of the table holds year,
  // month, day, hour, minute, second and the timegm count.
  bool ok = false;
  const std::string table = outside::Run(
      "python3 -c '\n"
      "import calendar, datetime\n"
      "d = datetime.date(1970, 1, 1)\n"
      "i = 0\n"
      "out = []\n"
      "while d.year < 2100:\n"
      "    for h, m, s in ((0, 0, 0), (23, 59, 59), (i * 7 % 24, i * 13 % 60, i * 31 % 60)):\n"
      "        t = (d.year, d.month, d.day, h, m, s)\n"
      "        out.append(\"%d %d %d %d %d %d \" % t + str(calendar.timegm(t)))\n"
      "    d += datetime.timedelta(days=1)\n"
      "    i += 1\n"
      "print(\"\\n\".join(out))\n"
      "'",
      &ok);
  ASSERT_TRUE(ok) << "python3 not runnable";
  std::istringstream in(table);
  int y, mo, d, h, mi, s;
  long long expected;
  long rows = 0, failures = 0;
  // Each row is checked both ways. CalendarToEpoch takes its fields second first, and
  // EpochToCalendar writes them back through pointers in the same order.
  while (in >> y >> mo >> d >> h >> mi >> s >> expected) {
    ++rows;
    const int64_t got = CalendarToEpoch(s, mi, h, d, mo, y);
    int s2, mi2, h2, d2, mo2, y2;
    EpochToCalendar(expected, &s2, &mi2, &h2, &d2, &mo2, &y2);
    if (got != expected || y2 != y || mo2 != mo || d2 != d || h2 != h || mi2 != mi || s2 != s) {
      // Every mismatch is counted, but only the first four are described, so a systematic error
      // cannot flood the output.
      if (++failures < 5)
        ADD_FAILURE() << y << "-" << mo << "-" << d << " " << h << ":" << mi << ":" << s << " expected " << expected
                      << " got " << got << " back " << y2 << "-" << mo2 << "-" << d2;
    }
  }
  EXPECT_EQ(rows, 3L * 47482);  // days from 1970-01-01 to 2099-12-31
  EXPECT_EQ(failures, 0);
}

TEST(Timestamp, SetKeepsFieldsAndRunsTheCountOn) {
  Timestamp t;
  t.SetEpoch(0);
  EXPECT_EQ(t.IsoString(), "1970-01-01T00:00:00");
  // 2019 has a 28-day February, so 31 Feb is three days past 28 Feb, which is 3 Mar. The
  // assertions below require the fields to stay as given while the count runs on to 3 Mar.
  t.Set(31, 2, 2019, 0, 0, 0, 0);
  Timestamp march;
  march.SetEpoch(0);
  march.Set(3, 3, 2019, 0, 0, 0, 0);
  EXPECT_EQ(t.DateString(), "2019-02-31");
  EXPECT_EQ(t.seconds, march.seconds);
  // The last argument is milliseconds as a double. The milliseconds field keeps the whole part,
  // 250, while totalMs keeps the .75.
  t.Set(30, 5, 2019, 12, 0, 0, 250.75);
  EXPECT_EQ(t.milliseconds, 250);
  EXPECT_DOUBLE_EQ(t.totalMs, double(t.seconds) * 1000 + 250.75);
  // The last second of the range converts back to the same fields.
  t.Set(31, 12, 2099, 23, 59, 59, 0);
  // 4102444799 is one second before 2100-01-01T00:00:00 UTC, which is the end of the range.
  EXPECT_EQ(t.seconds, 4102444799LL);
  EXPECT_EQ(Epoch(t.seconds).IsoString(), "2099-12-31T23:59:59");
}

TEST(Timestamp, Arithmetic) {
  Timestamp t = Epoch(0);
  t.Set(1, 6, 2019, 12, 0, 0, 0);
  // 2500 ms carries 2 s into the seconds and leaves 500 ms, so the result is 12:00:02.500.
  t.AddSeconds(0, 2500);
  EXPECT_EQ(t.TimeString(), "12:00:02.500");
  EXPECT_DOUBLE_EQ(t.totalMs, double(CalendarToEpoch(0, 0, 12, 1, 6, 2019)) * 1000 + 2500);

  t.Set(1, 6, 2019, 12, 0, 0, 0);
  // Taking 1 ms from 12:00:00.000 borrows a second, giving 11:59:59.999. Taking 2999 ms from that
  // lands on 11:59:57.000, and TimeString prints no fraction when it is zero.
  t.SubtractSeconds(0, 1);
  EXPECT_EQ(t.TimeString(), "11:59:59.999");
  t.SubtractSeconds(0, 2999);
  EXPECT_EQ(t.TimeString(), "11:59:57");
  EXPECT_EQ(t.milliseconds, 0);

  // 2019 is not a leap year and 2020 is. Adding an hour to 23:00 on 28 Feb crosses midnight into 1
  // Mar or 29 Feb, and taking away a day must return to 28 Feb either way.
  for (int year : {2019, 2020}) {
    t.Set(28, 2, year, 23, 0, 0, 0);
    t.AddSeconds(3600, 0);
    EXPECT_EQ(t.DateString(), year == 2020 ? "2020-02-29" : "2019-03-01");
    t.SubtractSeconds(86400, 0);
    EXPECT_EQ(t.DateString(), year == 2020 ? "2020-02-28" : "2019-02-28");
  }
  // Across a year end, both ways.
  t.Set(31, 12, 2023, 23, 59, 59, 900);
  // 59.900 s plus 200 ms carries through the minute, hour, day, month and year in one step.
  t.AddSeconds(0, 200);
  EXPECT_EQ(t.IsoString(), "2024-01-01T00:00:00.100");
  t.SubtractSeconds(1, 0);
  EXPECT_EQ(t.IsoString(), "2023-12-31T23:59:59.100");
}

TEST(Timestamp, ZoneOffsets) {
  Timestamp t = Epoch(0);
  t.Set(1, 6, 2019, 12, 0, 0, 0);
  // The first SetTzOffset on a value with no zone only declares the offset. Setting the same
  // offset again moves nothing.
  t.SetTzOffset(3600);  // no zone yet: declared, clock unchanged
  EXPECT_EQ(t.IsoString(), "2019-06-01T12:00:00+01:00");
  t.SetTzOffset(3600);
  EXPECT_EQ(t.IsoString(), "2019-06-01T12:00:00+01:00");

  t = Epoch(0);
  t.Set(1, 6, 2019, 12, 0, 0, 0);
  t.SetTzOffset(0);
  // Changing an existing zone keeps the instant and moves the wall clock by the difference. From 0
  // to +3600 gives 13:00, from +3600 to -16200 subtracts 5.5 h to give 07:30, and from -16200 to
  // +19800 adds 10 h to give 17:30.
  t.SetTzOffset(3600);  // same instant, one hour further east
  EXPECT_EQ(t.IsoString(), "2019-06-01T13:00:00+01:00");
  t.SetTzOffset(-16200);
  EXPECT_EQ(t.IsoString(), "2019-06-01T07:30:00-04:30");
  t.SetTzOffset(19800);
  EXPECT_EQ(t.IsoString(), "2019-06-01T17:30:00+05:30");
}

// The cases show IsoString's forms. A zero fraction is omitted, whole milliseconds print three
// digits and sub-millisecond parts print six. A declared zero offset prints Z and any other offset
// prints ±hh:mm.
TEST(Timestamp, TextOutput) {
  struct Case {
    double ms;
    bool zone;
    int offset;
    const char *expected;
  } cases[] = {
      {0, false, 0, "2019-05-30T12:34:56"},
      {5, false, 0, "2019-05-30T12:34:56.005"},
      {5.5, false, 0, "2019-05-30T12:34:56.005500"},
      {500, true, 0, "2019-05-30T12:34:56.500Z"},
      {999, true, 19800, "2019-05-30T12:34:56.999+05:30"},
      {0, true, -16200, "2019-05-30T12:34:56-04:30"},
      {0, true, -28800, "2019-05-30T12:34:56-08:00"},
      {0.25, true, 46800, "2019-05-30T12:34:56.000250+13:00"},
  };
  for (const Case &c : cases) {
    Timestamp t = Epoch(0);
    t.Set(30, 5, 2019, 12, 34, 56, 0);
    t.AddSeconds(0, c.ms);  // AddSeconds keeps fractions of a millisecond
    if (c.zone) t.SetTzOffset(c.offset);
    EXPECT_EQ(t.IsoString(), c.expected) << c.ms << " " << c.offset;
  }
  Timestamp t = Epoch(0);
  t.Set(30, 5, 2019, 12, 34, 56, 0);
  // 5.123 ms keeps its sub-millisecond part, so TimeString shows .005123.
  t.AddSeconds(0, 5.123);
  EXPECT_EQ(t.TimeString(), "12:34:56.005123");
}

enum Which { kDate, kTime, kDateTime };

struct ParseCase {
  Which which;
  const char *text;
  // nullptr means the parse must return false. For a successful parse, the resulting value is
  // checked through IsoString.
  const char *expected;  // IsoString after parsing, nullptr when it must fail
};

// Run with the machine in India (+05:30 all year): a zoneless date-time takes
// that offset, and the start value is 2000-01-01T00:00:00.
const ParseCase kParseCases[] = {
    {kDateTime, "2019-05-30T12:34:56.5+02:00", "2019-05-30T12:34:56.500+02:00"},
    {kDateTime, "2019/5/30 7:05", "2019-05-30T07:05:00+05:30"},
    {kDateTime, "2019-05-30 12:34:56Z", "2019-05-30T12:34:56Z"},
    {kDateTime, "2019-05-30t12:34:56-08:00", "2019-05-30T12:34:56-08:00"},
    {kDateTime, "2019-05-30T12:34:56+0530", "2019-05-30T12:34:56+05:30"},
    {kDateTime, "2019-05-30T12:34:56+02", "2019-05-30T12:34:56+02:00"},
    {kDateTime, "2019-05-30T12:34+", "2019-05-30T12:34:00Z"},
    {kDateTime, "2019-05-30T12:34:56.123Z", "2019-05-30T12:34:56.123Z"},
    {kDateTime, "30 May 2019 12:00", "2019-05-30T12:00:00+05:30"},
    {kDateTime, "2099-12-31T23:59:59Z", "2099-12-31T23:59:59Z"},
    {kDateTime, "2019-05-30T12:34:56z", nullptr},
    {kDateTime, "2019-05-30T12:34:56 ", nullptr},
    {kDateTime, "2019-05-30", nullptr},
    {kDateTime, "2019-05-30T12:34:56+24:00", nullptr},
    {kDateTime, "2019-05-30T12:34:56+05:60", nullptr},
    {kDateTime, "2019-05-30T12:34:56 12", nullptr},
    {kDate, "2019-05-30", "2019-05-30T00:00:00"},
    {kDate, "30 May 2019", "2019-05-30T00:00:00"},
    {kDate, "May 30 2019", "2019-05-30T00:00:00"},
    {kDate, "2019 may 30", "2019-05-30T00:00:00"},
    {kDate, "30-MAY-2019", "2019-05-30T00:00:00"},
    // Days a month does not have are unreadable, not run on into the next month.
    {kDate, "2019-02-31", nullptr},
    {kDate, "2019-04-31", nullptr},
    {kDate, "2023-02-29", nullptr},
    {kDate, "29 Feb 2100", nullptr},
    {kDate, "2024-02-29", "2024-02-29T00:00:00"},
    {kDate, "29 Feb 1972", "1972-02-29T00:00:00"},
    {kDate, "2019-12-31", "2019-12-31T00:00:00"},
    {kDateTime, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
    {kDateTime, "2023-02-29T12:00:00Z", nullptr},
    {kDateTime, "2019-06-31 08:00", nullptr},
    {kDateTime, "2019-13-01T00:00:00Z", nullptr},
    {kDateTime, "2019-05-30T24:00:00Z", nullptr},
    {kDateTime, "2019-05-30T12:60:00Z", nullptr},
    {kDateTime, "2019-05-30T12:30:61Z", nullptr},
    {kDate, "2019-05-30T12:00", "2019-05-30T00:00:00"},
    {kDate, "05/30/2019", nullptr},
    {kDate, "20190530", nullptr},
    {kDate, "30 January 2019", nullptr},
    {kDate, "1969-12-31", nullptr},
    {kDate, "2100-01-01", nullptr},
    {kDate, "2019-13-01", nullptr},
    {kDate, "2019-00-10", nullptr},
    {kDate, "2019-05-32", nullptr},
    {kDate, "2019-05", nullptr},
    {kDate, "", nullptr},
    {kDate, "Now", nullptr},
    {kTime, "12:30", "2000-01-01T12:30:00"},
    {kTime, "7:05:09", "2000-01-01T07:05:09"},
    {kTime, "23:59:59.25", "2000-01-01T23:59:59.250"},
    {kTime, "12:30:45+02:00", "2000-01-01T12:30:45"},
    {kTime, "24:00", nullptr},
    {kTime, "12:60", nullptr},
    {kTime, "12:30:60", nullptr},
    {kTime, "12:30:61", nullptr},
    {kTime, "12:30:99.5", nullptr},
    {kTime, "12.5:30", nullptr},
    {kTime, "12", nullptr},
    {kTime, "12:30 ", nullptr},
    {kTime, "12:30:4.5.6", nullptr},
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

// Set gives the starting value 2000-01-01T00:00:00 that time-only cases keep as their date.
// Pinning Asia/Kolkata fixes the offset that zoneless date-times take.
TEST_P(Parse, Forms) {
  ZoneScope zone("Asia/Kolkata");
  const ParseCase &c = GetParam();
  Timestamp t = Epoch(0);
  t.Set(1, 1, 2000, 0, 0, 0, 0);
  // The parse function is chosen by the case's kind: date, time, or date-time.
  const bool ok = c.which == kDate   ? t.ParseDate(c.text)
                  : c.which == kTime ? t.ParseTime(c.text)
                                     : t.ParseDateTime(c.text);
  if (c.expected) {
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(t.IsoString(), c.expected) << c.text;
    // After any successful parse, the count must still match the wall-clock fields, whatever zone
    // was read.
    EXPECT_EQ(t.seconds, CalendarToEpoch(t.second, t.minute, t.hour, t.day, t.month, t.year));
  } else {
    EXPECT_FALSE(ok) << c.text << " gave " << t.IsoString();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Parse, ::testing::ValuesIn(kParseCases));

TEST(Timestamp, ParsedFieldsAndZone) {
  ZoneScope zone("UTC");
  Timestamp t = Epoch(0);
  ASSERT_TRUE(t.ParseDateTime("2019-05-30T12:34:56.5+02:00"));
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 34);
  EXPECT_EQ(t.second, 56);
  EXPECT_EQ(t.milliseconds, 500);
  EXPECT_EQ(t.tzOffset, 7200);
  EXPECT_TRUE(t.hasTz);
  // The offset sits beside the wall clock, not inside the count.
  EXPECT_EQ(t.seconds, CalendarToEpoch(56, 34, 12, 30, 5, 2019));

  // A trailing sign with no digits reads as a declared zero offset.
  ASSERT_TRUE(t.ParseDateTime("2019-05-30T12:34:56-"));
  EXPECT_EQ(t.tzOffset, 0);
  EXPECT_TRUE(t.hasTz);
  // With no zone in the text, the machine's offset is used. Under UTC that prints as Z.
  ASSERT_TRUE(t.ParseDateTime("2019-05-30T12:34:56"));
  EXPECT_EQ(t.IsoString(), "2019-05-30T12:34:56Z");  // the machine is in UTC
}

// "now" and "today" are the machine's clock in its own zone.
TEST(Timestamp, NowAndToday) {
  // Etc/GMT-13 is UTC+13, because POSIX zone names invert the sign. That is 46800 s.
  ZoneScope zone("Etc/GMT-13");
  const time_t before = time(nullptr);
  for (const char *word : {"now", "today"}) {
    Timestamp t = Epoch(0);
    ASSERT_TRUE(t.ParseDateTime(word)) << word;
    EXPECT_TRUE(t.hasTz);
    EXPECT_EQ(t.tzOffset, 46800);
    // The count holds wall-clock time, so subtracting the offset gives the UTC instant to compare
    // with time(), allowing 5 s of slack.
    const int64_t instant = t.seconds - t.tzOffset;
    EXPECT_LE(std::llabs(instant - int64_t(before)), 5) << t.IsoString();

    Timestamp d = Epoch(0);
    ASSERT_TRUE(d.ParseDate(word));
    EXPECT_EQ(d.DateString(), t.DateString());
    EXPECT_EQ(d.hour, 0);

    Timestamp h = Epoch(0);
    ASSERT_TRUE(h.ParseTime(word));
    EXPECT_EQ(h.DateString(), "1970-01-01");
    // The difference is taken as seconds of the day modulo 86400, so a clock that passes midnight
    // between the two reads still counts as close.
    const int apart = ((h.hour - t.hour) * 3600 + (h.minute - t.minute) * 60 + h.second - t.second + 86400) % 86400;
    EXPECT_TRUE(apart <= 5 || apart >= 86395) << h.TimeString() << " vs " << t.TimeString();
    EXPECT_FALSE(h.hasTz);
  }
  // As the time a recording was made, a word for the moment of reading dates nothing.
  for (const char *word : {"now", "today", " Today ", "NOW"}) EXPECT_FALSE(Epoch(0).ParseRecordingTime(word)) << word;
  // An explicit date-time with an offset is accepted as a recording time and kept as written.
  Timestamp made = Epoch(0);
  ASSERT_TRUE(made.ParseRecordingTime("2019-05-30T12:34:56+01:00"));
  EXPECT_EQ(made.IsoString(), "2019-05-30T12:34:56+01:00");
}

struct ZoneCase {
  const char *zone;
  int day, month, year, hour, minute;
  int offset;
};

TEST(Timestamp, LocalOffsetOfTheMachine) {
  // The Los Angeles rows fall either side of the 2019 daylight-saving changes: 01:30 on 10 Mar is
  // standard time and 03:30 is daylight time, while 3 Nov 03:00 is standard again. The Berlin rows
  // check summer and winter offsets in 2060.
  const ZoneCase cases[] = {
      {"UTC", 30, 5, 2019, 12, 0, 0},
      {"Asia/Kolkata", 1, 1, 2019, 0, 10, 19800},
      {"America/Los_Angeles", 10, 3, 2019, 1, 30, -28800},
      {"America/Los_Angeles", 10, 3, 2019, 3, 30, -25200},
      {"America/Los_Angeles", 3, 11, 2019, 3, 0, -28800},
      {"Europe/Berlin", 1, 7, 2060, 12, 0, 7200},
      {"Europe/Berlin", 1, 1, 2060, 12, 0, 3600},
  };
  for (const ZoneCase &c : cases) {
    ZoneScope zone(c.zone);
    Timestamp t = Epoch(0);
    t.Set(c.day, c.month, c.year, c.hour, c.minute, 0, 0);
    EXPECT_EQ(t.LocalTzOffset(), c.offset) << c.zone << " " << t.IsoString();
  }
  // A day boundary between local and UTC dates at every hour of the day.
  for (const auto &[zoneName, offset] : {std::pair<const char *, int>{"Etc/GMT-13", 46800}, {"Etc/GMT+12", -43200}}) {
    ZoneScope zone(zoneName);
    for (int hour = 0; hour < 24; ++hour) {
      Timestamp t = Epoch(0);
      t.Set(31, 12, 2019, hour, 30, 0, 0);
      EXPECT_EQ(t.LocalTzOffset(), offset) << zoneName << " " << hour;
    }
  }
}

// Noon of every day of 2019 in two daylight-saving zones, against Python's
// zone database.
TEST(Timestamp, LocalOffsetMatchesPythonZoneinfo) {
  for (const char *zoneName : {"Europe/London", "Australia/Sydney"}) {
    bool ok = false;
    // Python prints month, day and the zone's offset in seconds at local noon for each day of
    // 2019.
    const std::string table =
        outside::Run(std::string("python3 -c '\n"
                                 "import datetime, zoneinfo\n"
                                 "z = zoneinfo.ZoneInfo(\"") +
                         zoneName +
                         "\")\n"
                         "d = datetime.datetime(2019, 1, 1, 12)\n"
                         "while d.year == 2019:\n"
                         "    print(d.month, d.day, int(d.replace(tzinfo=z).utcoffset().total_seconds()))\n"
                         "    d += datetime.timedelta(days=1)\n"
                         "'",
                     &ok);
    ASSERT_TRUE(ok) << "python3 not runnable";
    // The zone is pinned only after the table is made. The Python script names its zone
    // explicitly, so it does not depend on TZ.
    ZoneScope zone(zoneName);
    std::istringstream in(table);
    int month, day, offset, rows = 0;
    while (in >> month >> day >> offset) {
      ++rows;
      Timestamp t = Epoch(0);
      t.Set(day, month, 2019, 12, 0, 0, 0);
      EXPECT_EQ(t.LocalTzOffset(), offset) << zoneName << " " << t.DateString();
    }
    // 2019 is not a leap year, so a full table has 365 rows.
    EXPECT_EQ(rows, 365);
  }
}

}  // namespace timestamp_test
