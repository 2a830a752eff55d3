#include "foundation/GeoPosition.h"

#include "foundation/GuanoMetadata.h"
#include "foundation/TextNumber.h"

#include <algorithm>
#include <cmath>

namespace {

bool GeoIsBlank(wxUniChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int32_t GeoFixed(double degrees) { return static_cast<int32_t>(std::lround(degrees * GeoPosition::kFixedScale)); }

}  // namespace

GeoPosition GeoPosition::FromDegrees(double latitude, double longitude) {
  GeoPosition p;
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return p;
  if (std::fabs(latitude) > kMaxLatitude || std::fabs(longitude) > kMaxLongitude) return p;
  p.latitude_ = latitude;
  p.longitude_ = longitude;
  p.known_ = true;
  return p;
}

GeoPosition GeoPosition::FromFixed(int64_t latitude, int64_t longitude) {
  return FromDegrees(static_cast<double>(latitude) / kFixedScale, static_cast<double>(longitude) / kFixedScale);
}

bool GeoPosition::ReadWholeNumber(const wxString &field, double *value) {
  size_t used = 0;
  const double v = nv::ReadLeadingDouble(field, &used);
  if (used == 0) return false;
  for (size_t i = used; i < field.length(); ++i) {
    if (!GeoIsBlank(field[i])) return false;
  }
  *value = v;
  return true;
}

GeoPosition GeoPosition::FromText(const wxString &text, wxString *remainder) {
  // As the fuzz step has always split it: the latitude before the first blank, the
  // longitude up to the next blank of the trimmed rest, and whatever follows that. A
  // blank is a space or a tab, as other readers of GUANO take them, and a run of them
  // is one.
  const wxString blanks = " \t";
  const size_t firstBlank = text.find_first_of(blanks);
  if (firstBlank == wxString::npos) return GeoPosition();
  wxString rest = text.Mid(firstBlank + 1);
  rest.Trim(false).Trim(true);
  const size_t secondBlank = rest.find_first_of(blanks);
  double latitude = 0, longitude = 0;
  if (!ReadWholeNumber(text.Left(firstBlank), &latitude) || !ReadWholeNumber(rest.Left(secondBlank), &longitude))
    return GeoPosition();
  if (remainder) *remainder = secondBlank == wxString::npos ? wxString() : rest.Mid(secondBlank + 1);
  return FromDegrees(latitude, longitude);
}

GeoPosition GeoPosition::Rounded(double step) const {
  if (!known_ || step == 0) return *this;
  const double latitude = RoundToMultiple(latitude_, step);
  const double longitude = RoundToMultiple(longitude_, step);
  // A step that is itself not finite rounds to nothing.
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return GeoPosition();
  GeoPosition p = *this;
  p.latitude_ = std::max(-kMaxLatitude, std::min(kMaxLatitude, latitude));
  p.longitude_ = std::max(-kMaxLongitude, std::min(kMaxLongitude, longitude));
  return p;
}

int32_t GeoPosition::FixedLatitude() const { return known_ ? GeoFixed(latitude_) : 0; }

int32_t GeoPosition::FixedLongitude() const { return known_ ? GeoFixed(longitude_) : 0; }
