/*
 * Decodes recorder device blocks into per-channel settings, a model name, a sample rate and a
 * mode. Id 16 blocks are told apart by a "CB4P" or "CB3P" tag, and id 17 blocks come in a long and
 * a short size. Apply then writes the results into a RecordingInfo as a model, a JSON array of
 * channel settings and a high-pass text. Each Decode overwrites only what its block holds, so
 * several blocks add up until Reset. Id 16 blocks also supply a fallback position, and
 * FuzzPosition rounds that stored position in place.
 */
#include "foundation/RecorderDeviceBlocks.h"

#include "foundation/ByteView.h"
#include "foundation/GeoPosition.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/JsonValue.h"
#include "foundation/RecordingInfo.h"
#include "foundation/TextNumber.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Minimum sizes: PositionOffset and Decode check the size against these before they pick a layout.
const size_t kCb4pSize = 606;
const size_t kCb3pSize = 486;
const size_t kId17LongSize = 884;
const size_t kId17ShortSize = 872;

// Where the two layouts keep latitude and longitude (degrees x 100, signed).
const size_t kCb4pPosition = 500;
// Latitude is at this offset and longitude two bytes after it, each a little-endian int16.
const size_t kCb3pPosition = 452;

// Microphone type codes as MicName names them; Reset's 8 is none of them and prints "Unknown".
const int kMicInternal = 7;
const int kMicJ2 = 6;
const int kMicV1 = 3;
const int kMicV2 = 4;

// The ok flag is not checked, so every read yields a number whatever the block's size.
uint16_t U16(const ByteView &v, size_t offset) {
  bool ok = true;
  return ReadU16LE(v, offset, &ok);
}

// 32 bits stored as two uint16, high word first.
uint32_t Wide(const ByteView &v, size_t offset) {
  // Example: words 0x0001 and 0x86A0 give 0x000186A0, which is 100000.
  return (static_cast<uint32_t>(U16(v, offset)) << 16) | U16(v, offset + 2);
}

}  // namespace

RecorderDeviceBlocks::RecorderDeviceBlocks() { Reset(); }

// Mode 6 is none of 0, 1 or 2, so until a block sets the mode Apply lists both channels and takes
// the high-pass from channel 1.
void RecorderDeviceBlocks::Reset() {
  for (Channel &c : channel_) {
    c = Channel{};
    c.micType = 8;
  }
  rate_ = 0;
  mode_ = 6;
  model_.clear();
  ultrasonic_ = false;
  readCb4p_ = false;
  readFirstForm_ = false;
}

wxString RecorderDeviceBlocks::MicName(int type) {
  switch (type) {
    case 1: return "R1";
    case 2: return "R2";
    case 3: return "V1";
    case 4: return "V2";
    case 5: return "J1";
    case 6: return "J2";
    case 7: return "Internal";
    default: return "Unknown";
  }
}

// Turns stored codes into units. Gain code 12 becomes 6.0, high-pass code 2 becomes 1000, a
// trigger frequency word of 15 becomes 15000, and a duration of 250 becomes 0.025.
void RecorderDeviceBlocks::DecodeCommon(const uint8_t *data, size_t size, const Layout &layout) {
  const ByteView v(data, size);
  for (int ch = 0; ch < 2; ++ch) {
    Channel &c = channel_[ch];
    switch (U16(v, layout.highPass[ch])) {
      case 0: c.highPass = 0; break;
      case 1: c.highPass = 220; break;
      case 2: c.highPass = 1000; break;
      case 3: c.highPass = 16000; break;
      default: break;  // unknown code: the previous value stands
    }
    c.gain = U16(v, layout.gain[ch]) * 0.5;
    c.trigLevel = U16(v, layout.trigLevel[ch]);
    // windowScale is 1.0 for CB4P and 0.1 for id 17, where 35 becomes 3.5.
    c.trigWindow = U16(v, layout.trigWindow[ch]) * layout.windowScale;
    c.trigMaxLength = U16(v, layout.trigMaxLength[ch]) * layout.windowScale;
    c.trigMinFreq = Wide(v, layout.trigMinFreq[ch]) * 1000.0;
    c.trigMaxFreq = Wide(v, layout.trigMaxFreq[ch]) * 1000.0;
    c.trigMinDur = U16(v, layout.trigMinDur[ch]) / 10000.0;
    c.trigMaxDur = U16(v, layout.trigMaxDur[ch]) / 10000.0;
  }
  rate_ = static_cast<long>(Wide(v, layout.rate));
  mode_ = U16(v, layout.mode);
}

// Fills the position only when the info has none: a nonzero latitude or longitude, or any location
// text, wins. Example: 4512 and -7350 become raw 45.12 and -73.50, and the location text is built
// from the rounded pair.
void RecorderDeviceBlocks::FallbackPosition(int16_t lat100, int16_t lon100, RecordingInfo &info, double fuzzStep) {
  if (info.latitude != 0 || info.longitude != 0 || !info.location.empty()) return;
  // A recorder without a fix stores zeros; that is no position.
  if (lat100 == 0 && lon100 == 0) return;
  // Stored signed so that south and west fit, in a field wide enough for values
  // no place has (327.67 degrees): those are no position. Rounded like every other
  // position so the output is never more exact than the fuzz it claims.
  const GeoPosition read = GeoPosition::FromDegrees(lat100 / 100.0, lon100 / 100.0);
  if (!read.IsKnown()) return;
  const GeoPosition rounded = read.Rounded(fuzzStep);
  info.rawLatitude = read.Latitude();
  info.rawLongitude = read.Longitude();
  info.latitude = rounded.Latitude();
  info.longitude = rounded.Longitude();
  info.location = nv::FormatC("WGS84,%.2f,%.2f", info.latitude, info.longitude);
}

void RecorderDeviceBlocks::DecodeCb4p(const uint8_t *data, size_t size, RecordingInfo &info, double fuzzStep) {
  // Offsets for DecodeCommon, with a window scale of 1.0 because this layout stores windows whole.
  static const Layout layout = {{548, 550}, {544, 546}, 552,        540,        {568, 572}, {576, 580},
                                {560, 562}, {564, 566}, {584, 586}, {588, 590}, {592, 594}, 1.0};
  const ByteView v(data, size);
  DecodeCommon(data, size, layout);
  // Bit 0x8000 is channel 0's preamp and bit 0x4000 is channel 1's.
  const uint16_t flags = U16(v, 558);
  channel_[0].preamp = (flags & 0x8000) != 0;
  channel_[1].preamp = (flags & 0x4000) != 0;
  // The low four bits: for example, 4 gives "Q4V-12". Zero leaves any earlier compression text as
  // it was.
  const int n = U16(v, 600) & 0x0F;
  if (n != 0) info.compression = nv::FormatC("Q4V-%d", 16 - n);
  const int variant = U16(v, 604);
  // The microphone words lie past kCb4pSize, so they are read only when the block reaches them;
  // otherwise the earlier types stay.
  if (v.Has(612, 2)) channel_[0].micType = U16(v, 612);
  if (v.Has(614, 2)) channel_[1].micType = U16(v, 614);
  // The model depends on the variant and the microphones: variant 0 with J2 on both channels is
  // "CB4H", and an unknown variant clears the model, which makes Apply do nothing.
  switch (variant) {
    case 0: model_ = channel_[0].micType == kMicJ2 && channel_[1].micType == kMicJ2 ? "CB4H" : "CB4"; break;
    case 1: model_ = channel_[0].micType == kMicJ2 ? "CB4HU" : "CB4ULT-FS"; break;
    case 2: model_ = "CB4ULT-ZC"; break;
    default: model_.clear(); break;
  }
  // Variants 1 and 2 are ultrasonic; Apply then lists channel 1 never and forces channel 0's
  // nonzero high-pass to 16000.
  ultrasonic_ = variant == 1 || variant == 2;
  readCb4p_ = true;
  bool ok = true;
  FallbackPosition(ReadI16LE(v, kCb4pPosition, &ok), ReadI16LE(v, kCb4pPosition + 2, &ok), info, fuzzStep);
}

// DecodeCommon is not called here, so gains, triggers, rate and mode come from an id 17 block or
// stay as Reset left them. The microphone words end at 486, inside the size Decode has checked.
void RecorderDeviceBlocks::DecodeCb3p(const uint8_t *data, size_t size, RecordingInfo &info, double fuzzStep) {
  const ByteView v(data, size);
  const int variant = U16(v, 472);
  channel_[0].micType = U16(v, 482);
  channel_[1].micType = U16(v, 484);
  // J2 on both channels gives "CB3H" whatever the variant.
  if (channel_[0].micType == kMicJ2 && channel_[1].micType == kMicJ2)
    model_ = "CB3H";
  else if (variant == 0)
    model_ = "CB3";
  else if (variant == 1)
    model_ = "CB3ULT";
  else
    model_.clear();
  readFirstForm_ = true;
  bool ok = true;
  FallbackPosition(ReadI16LE(v, kCb3pPosition, &ok), ReadI16LE(v, kCb3pPosition + 2, &ok), info, fuzzStep);
}

// Zero means no position: it is never a real offset, and it is returned for any other id, tag or
// too short a block.
size_t RecorderDeviceBlocks::PositionOffset(uint16_t id, const uint8_t *data, size_t size) {
  if (id != 16 || data == nullptr) return 0;
  if (size >= kCb4pSize && std::memcmp(data, "CB4P", 4) == 0) return kCb4pPosition;
  if (size >= kCb3pSize && std::memcmp(data, "CB3P", 4) == 0) return kCb3pPosition;
  return 0;
}

void RecorderDeviceBlocks::FuzzPosition(uint16_t id, uint8_t *data, size_t size, double fuzzStep) {
  // A step of zero asks for no rounding, and the block is left untouched.
  if (fuzzStep == 0) return;
  const size_t at = PositionOffset(id, data, size);
  if (at == 0) return;
  const ByteView v(data, size);
  bool ok = true;
  // Rounded as the recording's own position is, so the copy says what the others say: a
  // step that would carry it past a pole or the date line stops there, and a block that
  // holds no place is left as it is.
  const GeoPosition rounded =
      GeoPosition::FromDegrees(ReadI16LE(v, at, &ok) / 100.0, ReadI16LE(v, at + 2, &ok) / 100.0).Rounded(fuzzStep);
  if (!rounded.IsKnown()) return;
  const double degrees[2] = {rounded.Latitude(), rounded.Longitude()};
  for (size_t i = 0; i < 2; ++i) {
    // Rounded, not truncated: 45.12 must stay 4512 under a step of 0.01.
    const uint16_t bits = static_cast<uint16_t>(static_cast<int16_t>(std::lround(degrees[i] * 100.0)));
    data[at + 2 * i] = static_cast<uint8_t>(bits & 0xFF);
    data[at + 2 * i + 1] = static_cast<uint8_t>(bits >> 8);
  }
}

// Id 16 blocks are routed by tag through PositionOffset; an id 17 block takes the long layout from
// 884 bytes and the short one from 872; anything else is ignored.
void RecorderDeviceBlocks::Decode(uint16_t id, const uint8_t *data, size_t size, RecordingInfo &info, double fuzzStep) {
  if (data == nullptr) return;
  if (id == 16) {
    const size_t position = PositionOffset(id, data, size);
    if (position == kCb4pPosition)
      DecodeCb4p(data, size, info, fuzzStep);
    else if (position == kCb3pPosition)
      DecodeCb3p(data, size, info, fuzzStep);
    return;
  }
  if (id != 17) return;
  // Trigger window and maximum length are stored in tenths here.
  static const Layout longLayout = {{812, 814}, {820, 822}, 828,        836,        {844, 848}, {852, 856},
                                    {860, 862}, {864, 866}, {872, 874}, {876, 878}, {880, 882}, 0.1};
  static const Layout shortLayout = {{812, 814}, {816, 818}, 820,        824,        {832, 836}, {840, 844},
                                     {848, 850}, {852, 854}, {856, 858}, {860, 862}, {864, 866}, 0.1};
  if (size >= kId17LongSize)
    DecodeCommon(data, size, longLayout);
  else if (size >= kId17ShortSize)
    DecodeCommon(data, size, shortLayout);
  else
    return;
  readFirstForm_ = true;
}

// Builds one JSON object, e.g. {"rate":256000,"mic":"V2","gain":6.0,"hpf":1000}. Trigger keys
// appear only when withTrigger is set and the trigger level is nonzero; maximum length, frequency
// and duration appear only when positive.
wxString RecorderDeviceBlocks::ChannelObject(const Channel &c, bool withTrigger, const char *maxFreqFormat) const {
  wxString s = nv::FormatC("{\"rate\":%ld,\"mic\":\"", rate_);
  s += JsonEscape(MicName(c.micType));
  s += nv::FormatC("\",\"gain\":%.1f,\"hpf\":%.0f", c.gain, c.highPass);
  if (withTrigger && c.trigLevel != 0) {
    s += nv::FormatC(",\"trig level\":%.0f,\"trig window\":%.1f", static_cast<double>(c.trigLevel), c.trigWindow);
    if (c.trigMaxLength > 0) s += nv::FormatC(",\"trig max len\":%.1f", c.trigMaxLength);
    s += nv::FormatC(",\"trig min freq\":%.0f", c.trigMinFreq);
    if (c.trigMaxFreq > 0) {
      s += ",\"trig max freq\":";
      s += nv::FormatC(maxFreqFormat, c.trigMaxFreq);
    }
    s += nv::FormatC(",\"trig min dur\":%.4f", c.trigMinDur);
    if (c.trigMaxDur > 0) s += nv::FormatC(",\"trig max dur\":%.4f", c.trigMaxDur);
  }
  s += "}";
  return s;
}

void RecorderDeviceBlocks::Apply(RecordingInfo &info) const {
  // Without a model nothing is written, so an id 17 block alone leaves the info unchanged.
  if (model_.empty()) return;
  info.model = model_;

  // Works on copies so the adjustments below never alter the decoded state, and Apply can run
  // again with the same result.
  Channel c[2] = {channel_[0], channel_[1]};
  if (ultrasonic_ && c[0].highPass > 0) c[0].highPass = 16000;

  wxString objects[2];
  int count = 0;
  if (readCb4p_) {
    if (!ultrasonic_) {
      // A non-ultrasonic CB4P adds 26.2 to the gain of an internal microphone with its preamp on.
      for (Channel &ch : c)
        if (ch.preamp && ch.micType == kMicInternal) ch.gain += 26.2;
    }
    // Mode 1 drops channel 0 and mode 0 drops channel 1; on CB4P, channel 0 carries triggers only
    // when ultrasonic.
    if (mode_ != 1) objects[count++] = ChannelObject(c[0], ultrasonic_, "%.0f");
    if (mode_ != 0 && !ultrasonic_) objects[count++] = ChannelObject(c[1], false, "%.0f");
  } else {
    if (mode_ != 1) objects[count++] = ChannelObject(c[0], true, "%.0f");
    // Channel 1's maximum trigger frequency carries one decimal in this
    // form; stored settings texts look like that.
    if (mode_ != 0) objects[count++] = ChannelObject(c[1], true, "%.1f");
  }
  wxString settings = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) settings += ",";
    settings += objects[i];
  }
  settings += "]";
  info.audioSettings = settings;

  // Mode 2 gives no single high-pass, so the text is cleared.
  if (mode_ == 2) {
    info.highPass.clear();
    return;
  }
  // Mode 0 takes channel 0; every other mode takes channel 1.
  const Channel &hp = mode_ == 0 ? c[0] : c[1];
  double freq = hp.highPass;
  // V1 and V2 microphones report at least 8000 and 1000 respectively, whatever the stored filter.
  if (hp.micType == kMicV1) freq = std::max(freq, 8000.0);
  if (hp.micType == kMicV2) freq = std::max(freq, 1000.0);
  // 16000 prints "16"; 1000 is not above 1000, so it prints "1.000", and 220 prints "0.220".
  info.highPass = nv::FormatC(freq > 1000 ? "%.0f" : "%.3f", freq / 1000.0);
}
