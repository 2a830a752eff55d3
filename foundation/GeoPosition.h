// A place on the earth as every part of the program holds it: latitude and longitude
// in degrees (north and east positive), or no position at all.
//
// Recordings carry positions in many forms (GUANO "Loc Position" text, the recorder
// chunk's location text, device blocks in hundredths of a degree, zero-crossing
// headers and QBC streams in 1/100,000 degree) and any of them may hold a value no
// place has: a UTM text read as degrees, a field that overflowed, "nan". Every source
// makes its position here, so the one range test below decides for all of them, and
// the fixed-point form the frames carry is only ever made from a position that passed
// it, so it cannot wrap.
#pragma once

#include <wx/string.h>

#include <cstdint>

class GeoPosition {
public:
  static constexpr double kMaxLatitude = 90.0;
  static constexpr double kMaxLongitude = 180.0;
  // Degrees x this is the fixed-point form of frames, zero-crossing headers and QBC
  // streams; within the ranges above it stays below 2^25 in magnitude.
  static constexpr double kFixedScale = 100000.0;

  // No position.
  GeoPosition() = default;

  // A position when both values are finite, the latitude within +-90 and the
  // longitude within +-180; otherwise no position.
  static GeoPosition FromDegrees(double latitude, double longitude);
  // From degrees x 100,000, under the same test.
  static GeoPosition FromFixed(int64_t latitude, int64_t longitude);
  // A "Loc Position" text: two decimal numbers, each a whole field, separated by a run
  // of blanks (spaces and tabs); what follows a further blank is
  // handed back in remainder. Anything else (UTM, "None", "nan", one number) is no
  // position.
  static GeoPosition FromText(const wxString &text, wxString *remainder = nullptr);
  // A decimal number filling the whole field (blanks around it allowed); false for
  // anything else, including a number followed by other characters.
  static bool ReadWholeNumber(const wxString &field, double *value);

  bool IsKnown() const { return known_; }
  double Latitude() const { return latitude_; }
  double Longitude() const { return longitude_; }

  // Rounded to a GPS fuzz step (degrees; 0 = unchanged). A step that would carry a
  // value past a pole or the date line leaves it at the limit, so a fuzzed position is
  // still one.
  GeoPosition Rounded(double step) const;

  // Degrees x 100,000, rounded; 0 for no position.
  int32_t FixedLatitude() const;
  int32_t FixedLongitude() const;

private:
  double latitude_ = 0;
  double longitude_ = 0;
  bool known_ = false;
};
