/*
 * Feeds hand-built qbmd sub-chunks carrying device parameter blocks to RecordingInfo::ReadQbmd and
 * checks the model, audio-settings JSON, high-pass text, compression and location it derives. Id
 * 16 blocks are tagged CB4P or CB3P and built by Cb4p and Cb3p; id 17 blocks are untagged and
 * built by Id17; each helper zeroes a block of the right size and pokes little-endian values at
 * fixed offsets. Each BlockCase pairs a builder lambda with the expected texts, and the Decode
 * test also walks the kept bytes to show that every id 16 and 17 block is kept whether or not it
 * decoded. Further tests cover the high-pass table, an unknown filter code and a fuzzed position
 * reaching GUANO.
 */
#include "foundation/GuanoMetadata.h"
#include "foundation/JsonValue.h"
#include "foundation/RecordingInfo.h"
#include "foundation/VirtualFile.h"

#include "fixtures/RiffFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using fixtures::PutDeviceU32;
using fixtures::PutU16LE;
using fixtures::QbmdBuilder;

namespace recorder_device_blocks_test {

// Converting to UTF-8 bytes lets EXPECT_EQ compare against the plain literals below and print
// readable text on failure.
std::string Utf8(const wxString &s) {
  const wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

// CB4P offsets.
enum : size_t {
  // Offsets ending in 0 and 1 hold one value per channel; each frequency pair is 8 bytes apart to
  // hold two 32-bit values, each duration pair 4 apart for two 16-bit values.
  kLat = 500,
  kLon = 502,
  kMode = 540,
  kGain0 = 544,
  kGain1 = 546,
  kHp0 = 548,
  kHp1 = 550,
  kRate = 552,
  kFlags = 558,
  kMinDur0 = 560,
  kMaxDur0 = 564,
  kMinFreq0 = 568,
  kMaxFreq0 = 576,
  kLevel0 = 584,
  kWindow0 = 588,
  kMaxLen0 = 592,
  kCompression = 600,
  kVariant = 604,
  kMic0 = 612,
  kMic1 = 614
};

// Everything but variant and mode stays zero; the default 616 bytes ends right after kMic1 (614 +
// 2).
std::vector<uint8_t> Cb4p(uint16_t variant, uint16_t mode, size_t size = 616) {
  std::vector<uint8_t> b = fixtures::DeviceBlock("CB4P", size);
  PutU16LE(b, kVariant, variant);
  PutU16LE(b, kMode, mode);
  return b;
}

// A 486-byte CB3P block: variant at 472 and the two mic codes at 482 and 484, which end the block;
// the position sits at 452 and 454.
std::vector<uint8_t> Cb3p(uint16_t variant, uint16_t mic0, uint16_t mic1) {
  std::vector<uint8_t> b = fixtures::DeviceBlock("CB3P", 486);
  PutU16LE(b, 472, variant);
  PutU16LE(b, 482, mic0);
  PutU16LE(b, 484, mic1);
  return b;
}

// An id-17 block (long layout: 884 bytes, short: 872) with one channel's
// trigger set up.
std::vector<uint8_t> Id17(bool longLayout, uint16_t mode) {
  // Every field lies later in the long layout, 4 bytes at the gains growing to 16 at level, window
  // and max length; the filter codes at 812 and 814 are shared by both layouts.
  std::vector<uint8_t> b(longLayout ? 884 : 872, 0);
  const size_t gain0 = longLayout ? 820 : 816, rate = longLayout ? 828 : 820, modeAt = longLayout ? 836 : 824,
               minF = longLayout ? 844 : 832, maxF = longLayout ? 852 : 840, minD = longLayout ? 860 : 848,
               maxD = longLayout ? 864 : 852, level = longLayout ? 872 : 856, window = longLayout ? 876 : 860,
               maxLen = longLayout ? 880 : 864;
  PutU16LE(b, 812, 2);        // channel 0 filter 1000 Hz
  PutU16LE(b, 814, 3);        // channel 1 filter 16000 Hz
  // Gains are in half-decibel steps: 12 gives the 6.0 and 5 the 2.5 that the expected JSON shows.
  PutU16LE(b, gain0, 12);     // 6 dB
  PutU16LE(b, gain0 + 2, 5);  // 2.5 dB
  PutDeviceU32(b, rate, 256000);
  PutU16LE(b, modeAt, mode);
  for (int ch = 0; ch < 2; ++ch) {
    // Frequencies are stored in kHz and come out in Hz (15 becomes 15000); durations in tenths of
    // a millisecond come out in seconds (20 becomes 0.0020).
    PutDeviceU32(b, minF + 4 * ch, 15);  // kHz
    PutDeviceU32(b, maxF + 4 * ch, 100);
    PutU16LE(b, minD + 2 * ch, 20);   // 2 ms
    PutU16LE(b, maxD + 2 * ch, 500);  // 50 ms
    PutU16LE(b, level + 2 * ch, 12);
    PutU16LE(b, window + 2 * ch, 35);   // tenths: 3.5
    PutU16LE(b, maxLen + 2 * ch, 150);  // tenths: 15.0
  }
  return b;
}

// The const char* members are the expected UTF-8 texts, with kNone meaning the field must stay
// empty; chunk is a lambda so each instance builds its own bytes.
struct BlockCase {
  const char *name;
  std::function<std::vector<uint8_t>()> chunk;  // sub-chunks
  double fuzz;
  const char *model;
  const char *audioSettings;
  const char *highPass;
  const char *compression;
  const char *location;
};

class DeviceBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DeviceBlocks, Decode) {
  const BlockCase &c = GetParam();
  const std::vector<uint8_t> bytes = c.chunk();
  RecordingInfo info;
  {
    // The file lives only in this block, so the checks below run on info after its source is gone.
    VirtualFile file(bytes);
    info.ReadQbmd(file, bytes.size(), c.fuzz);
  }
  EXPECT_EQ(Utf8(info.model), c.model);
  EXPECT_EQ(Utf8(info.audioSettings), c.audioSettings);
  EXPECT_EQ(Utf8(info.highPass), c.highPass);
  EXPECT_EQ(Utf8(info.compression), c.compression);
  EXPECT_EQ(Utf8(info.location), c.location);
  // Any non-empty settings text must also parse as a JSON array, not just match the expected
  // string.
  if (!info.audioSettings.empty()) {
    JsonValue v;
    ASSERT_TRUE(v.Parse(info.audioSettings));
    EXPECT_EQ(v.type, JsonValue::TYPE_ARRAY);
  }
  // The blocks are kept whatever was decoded from them.
  size_t blocks = 0;
  // Each sub-chunk is a 2-byte id and a 4-byte size, then its data; only the low three size bytes
  // are read, enough for these sizes, and the walk stops with fewer than 6 bytes left. A 616-byte
  // CB4P advances the walk by 622.
  for (size_t at = 0; at + 6 <= info.kept.size();) {
    const uint16_t id = info.kept[at] | (info.kept[at + 1] << 8);
    const uint32_t size = info.kept[at + 2] | (info.kept[at + 3] << 8) | (info.kept[at + 4] << 16);
    if (id == 16 || id == 17) ++blocks;
    at += 6 + size;
  }
  size_t expectedBlocks = 0;
  // The same walk over the input, so the counts agree even for blocks rejected as too short,
  // wrongly tagged or of an unknown variant.
  for (size_t at = 0; at + 6 <= bytes.size();) {
    const uint16_t id = bytes[at] | (bytes[at + 1] << 8);
    const uint32_t size = bytes[at + 2] | (bytes[at + 3] << 8) | (bytes[at + 4] << 16);
    if (id == 16 || id == 17) ++expectedBlocks;
    at += 6 + size;
  }
  EXPECT_EQ(blocks, expectedBlocks);
}

const char *const kNone = "";

// The last argument names each instance after BlockCase::name, so names must be unique and usable
// as test names.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DeviceBlocks,
    ::testing::Values(
        BlockCase{"Cb4pZeroCrossingVariant",
                  [] {
                    // A 606-byte block still decodes, while the 605-byte case below is only kept;
                    // this pair brackets the length the decoder needs.
                    auto b = Cb4p(2, 0, 606);
                    // With variant 2, filter code 1 reads as 16000 Hz; in the HighPassText table
                    // for variant 0 the same code gives 0.220 or 8 depending on the microphone.
                    PutU16LE(b, kHp0, 1);
                    // The model text from sub-chunk 1 is replaced by the one the block gives,
                    // CB4ULT-ZC.
                    return QbmdBuilder().Text(1, "CB4").Sub(16, b).Take();
                  },
                  0, "CB4ULT-ZC", R"([{"rate":0,"mic":"Unknown","gain":0.0,"hpf":16000}])", "16", kNone, kNone},
        BlockCase{
            "Cb4pInternalMicsWithPreamps",
            [] {
              // Mode 2 lists both channels; one rate field serves both, so both entries show
              // 48000.
              auto b = Cb4p(0, 2);
              PutU16LE(b, kGain0, 10);
              PutU16LE(b, kGain1, 20);
              // With flags 0xC000 an Internal mic (code 7) adds 26.2 dB to its half-dB gain: 10
              // gives 5.0 + 26.2 = 31.2 and 20 gives 10.0 + 26.2 = 36.2.
              PutU16LE(b, kFlags, 0xC000);
              PutU16LE(b, kMic0, 7);
              PutU16LE(b, kMic1, 7);
              PutDeviceU32(b, kRate, 48000);
              return QbmdBuilder().Sub(16, b).Take();
            },
            0, "CB4",
            R"([{"rate":48000,"mic":"Internal","gain":31.2,"hpf":0},{"rate":48000,"mic":"Internal","gain":36.2,"hpf":0}])",
            kNone, kNone, kNone},
        BlockCase{"Cb4pOnlyChannelOneInternal",
                  [] {
                    auto b = Cb4p(0, 2);
                    PutU16LE(b, kGain0, 10);
                    PutU16LE(b, kGain1, 20);
                    PutU16LE(b, kFlags, 0xC000);
                    // Only channel 1 is Internal, so only it gets the 26.2 dB; R1 on channel 0
                    // keeps the plain 10 half-dB, 5.0.
                    PutU16LE(b, kMic0, 1);
                    PutU16LE(b, kMic1, 7);
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0, "CB4",
                  R"([{"rate":0,"mic":"R1","gain":5.0,"hpf":0},{"rate":0,"mic":"Internal","gain":36.2,"hpf":0}])",
                  kNone, kNone, kNone},
        BlockCase{"Cb4pPreampWithoutInternalMic",
                  [] {
                    auto b = Cb4p(0, 0);
                    // Flag 0x8000 without the internal-mic mic code adds nothing: J1 with zero
                    // gain stays 0.0.
                    PutU16LE(b, kFlags, 0x8000);
                    PutU16LE(b, kMic0, 5);
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0, "CB4", R"([{"rate":0,"mic":"J1","gain":0.0,"hpf":0}])", "0.000", kNone, kNone},
        BlockCase{"Cb4pBothJ2",
                  [] {
                    // Mode 1 selects channel 1 alone, so its filter code 2 at kHp1 gives hpf 1000
                    // and high-pass text 1.000, and two J2 mics give the CB4H model.
                    auto b = Cb4p(0, 1);
                    PutU16LE(b, kMic0, 6);
                    PutU16LE(b, kMic1, 6);
                    PutU16LE(b, kHp1, 2);
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0, "CB4H", R"([{"rate":0,"mic":"J2","gain":0.0,"hpf":1000}])", "1.000", kNone, kNone},
        BlockCase{"Cb4pUltrasonicJ2",
                  [] {
                    // Within variant 1 the mic decides the model: J2 gives CB4HU, R1 in the next
                    // case CB4ULT-FS.
                    auto b = Cb4p(1, 2);
                    PutU16LE(b, kMic0, 6);
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0, "CB4HU", R"([{"rate":0,"mic":"J2","gain":0.0,"hpf":0}])", kNone, kNone, kNone},
        BlockCase{"Cb4pUltrasonicFullSpectrum",
                  [] {
                    auto b = Cb4p(1, 2);
                    PutU16LE(b, kMic0, 1);
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0, "CB4ULT-FS", R"([{"rate":0,"mic":"R1","gain":0.0,"hpf":0}])", kNone, kNone, kNone},
        BlockCase{"Cb4pUnknownVariantGivesNoModel",
                  [] { return QbmdBuilder().Text(1, "Own").Sub(16, Cb4p(9, 0)).Take(); }, 0, "Own", kNone, kNone, kNone,
                  kNone},
        BlockCase{
            "Cb4pUltrasonicTrigger",
            [] {
              // A non-zero trigger level adds trigger members: 20 and 120 kHz become 20000 and
              // 120000 Hz, durations 5 and 100 tenths of a millisecond become 0.0005 and 0.0100 s,
              // and compression 4 gives Q4V-12. Variant 2 lists one channel whatever the mode.
              auto b = Cb4p(2, 0);
              PutU16LE(b, kHp0, 3);
              PutDeviceU32(b, kRate, 384000);
              PutU16LE(b, kLevel0, 5);
              PutU16LE(b, kWindow0, 3);
              PutU16LE(b, kMaxLen0, 7);
              PutDeviceU32(b, kMinFreq0, 20);
              PutDeviceU32(b, kMaxFreq0, 120);
              PutU16LE(b, kMinDur0, 5);
              PutU16LE(b, kMaxDur0, 100);
              PutU16LE(b, kCompression, 0x0004);
              return QbmdBuilder().Sub(16, b).Take();
            },
            0, "CB4ULT-ZC",
            R"([{"rate":384000,"mic":"Unknown","gain":0.0,"hpf":16000,"trig level":5,"trig window":3.0,"trig max len":7.0,"trig min freq":20000,"trig max freq":120000,"trig min dur":0.0005,"trig max dur":0.0100}])",
            "16", "Q4V-12", kNone},
        BlockCase{
            "Cb4pTriggerOffAndOptionalMembers",
            [] {
              // Max length, max frequency and max duration are left out when zero, while window
              // and min duration always appear; variant 2 still lists one channel though mode is
              // 2.
              auto b = Cb4p(2, 2);
              PutU16LE(b, kLevel0, 1);
              PutDeviceU32(b, kMinFreq0, 10);
              PutU16LE(b, kCompression, 0x00F0);  // low bits 0: no compression text
              return QbmdBuilder().Sub(16, b).Take();
            },
            0, "CB4ULT-ZC",
            R"([{"rate":0,"mic":"Unknown","gain":0.0,"hpf":0,"trig level":1,"trig window":0.0,"trig min freq":10000,"trig min dur":0.0000}])",
            kNone, kNone, kNone},
        BlockCase{"Cb4pSouthWestPositionFuzzed",
                  [] {
                    auto b = Cb4p(0, 0);
                    // Negative hundredths stored as 16-bit two's complement read back signed:
                    // -45.12 and -122.68, rounded by fuzz 0.1 to -45.10 and -122.70 and written in
                    // signed form.
                    PutU16LE(b, kLat, static_cast<uint16_t>(-4512));
                    PutU16LE(b, kLon, static_cast<uint16_t>(-12268));
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0.1, "CB4", R"([{"rate":0,"mic":"Unknown","gain":0.0,"hpf":0}])", "0.000", kNone,
                  "WGS84,-45.10,-122.70"},
        BlockCase{"Cb4pPositionIgnoredWhenKnown",
                  [] {
                    // A location text from sub-chunk 6 is kept and the block's position does not
                    // replace it.
                    auto b = Cb4p(0, 0);
                    PutU16LE(b, kLat, 4512);
                    PutU16LE(b, kLon, 1000);
                    return QbmdBuilder().Text(6, "WGS84,1.5,N,2.5,E").Sub(16, b).Take();
                  },
                  0, "CB4", R"([{"rate":0,"mic":"Unknown","gain":0.0,"hpf":0}])", "0.000", kNone, "WGS84,1.5,N,2.5,E"},
        BlockCase{"Cb4pWithoutFixGivesNoPosition", [] { return QbmdBuilder().Sub(16, Cb4p(0, 0)).Take(); }, 0, "CB4",
                  R"([{"rate":0,"mic":"Unknown","gain":0.0,"hpf":0}])", "0.000", kNone, kNone},
        BlockCase{"Cb4pTooShortIsOnlyKept",
                  [] {
                    // The compression code at 600 lies inside the 605 bytes, yet neither it nor a
                    // model comes out, so the whole block is ignored below the length it needs.
                    auto b = Cb4p(0, 0);
                    PutU16LE(b, kCompression, 4);
                    b.resize(605);
                    return QbmdBuilder().Text(1, "Own").Sub(16, b).Take();
                  },
                  0, "Own", kNone, kNone, kNone, kNone},
        BlockCase{"WrongTagIsOnlyKept", [] { return QbmdBuilder().Sub(16, fixtures::DeviceBlock("CB5P", 700)).Take(); },
                  0, kNone, kNone, kNone, kNone, kNone},
        BlockCase{"Cb3pBothJ2", [] { return QbmdBuilder().Sub(16, Cb3p(0, 6, 6)).Take(); }, 0, "CB3H",
                  R"([{"rate":0,"mic":"J2","gain":0.0,"hpf":0},{"rate":0,"mic":"J2","gain":0.0,"hpf":0}])", "0.000",
                  kNone, kNone},
        BlockCase{"Cb3pUltrasonicVariant",
                  [] {
                    // Position values 5000 and -100 at 452 and 454 give 50.00 and -1.00; V1 and V2
                    // mics with variant 1 give CB3ULT.
                    auto b = Cb3p(1, 3, 4);
                    PutU16LE(b, 452, 5000);
                    PutU16LE(b, 454, static_cast<uint16_t>(-100));
                    return QbmdBuilder().Sub(16, b).Take();
                  },
                  0, "CB3ULT", R"([{"rate":0,"mic":"V1","gain":0.0,"hpf":0},{"rate":0,"mic":"V2","gain":0.0,"hpf":0}])",
                  "1.000", kNone, "WGS84,50.00,-1.00"},
        BlockCase{"Cb3pUnknownVariant", [] { return QbmdBuilder().Sub(16, Cb3p(2, 1, 1)).Take(); }, 0, kNone, kNone,
                  kNone, kNone, kNone},
        BlockCase{"Id17AloneChangesNothing", [] { return QbmdBuilder().Text(1, "Own").Sub(17, Id17(true, 2)).Take(); },
                  0, "Own", kNone, kNone, kNone, kNone},
        BlockCase{
            "Cb3pWithLongId17Triggers",
            [] { return QbmdBuilder().Sub(16, Cb3p(0, 1, 2)).Sub(17, Id17(true, 2)).Take(); }, 0, "CB3",
            R"([{"rate":256000,"mic":"R1","gain":6.0,"hpf":1000,"trig level":12,"trig window":3.5,"trig max len":15.0,"trig min freq":15000,"trig max freq":100000,"trig min dur":0.0020,"trig max dur":0.0500},)"
            R"({"rate":256000,"mic":"R2","gain":2.5,"hpf":16000,"trig level":12,"trig window":3.5,"trig max len":15.0,"trig min freq":15000,"trig max freq":100000.0,"trig min dur":0.0020,"trig max dur":0.0500}])",
            kNone, kNone, kNone},
        BlockCase{
            "ShortId17BeforeCb3pMode0",
            [] { return QbmdBuilder().Sub(17, Id17(false, 0)).Sub(16, Cb3p(0, 1, 1)).Take(); }, 0, "CB3",
            R"([{"rate":256000,"mic":"R1","gain":6.0,"hpf":1000,"trig level":12,"trig window":3.5,"trig max len":15.0,"trig min freq":15000,"trig max freq":100000,"trig min dur":0.0020,"trig max dur":0.0500}])",
            "1.000", kNone, kNone},
        BlockCase{"Id17TooShortIsOnlyKept",
                  [] { return QbmdBuilder().Sub(17, std::vector<uint8_t>(871, 1)).Sub(16, Cb3p(0, 1, 1)).Take(); }, 0,
                  "CB3", R"([{"rate":0,"mic":"R1","gain":0.0,"hpf":0},{"rate":0,"mic":"R1","gain":0.0,"hpf":0}])",
                  "0.000", kNone, kNone},
        BlockCase{"Cb4pFormReplacesTheFirstForm",
                  [] {
                    // The CB4P channel list, with R2 from kMic0 = 2 and no trigger values,
                    // replaces the one the id 17 block would have given.
                    auto b = Cb4p(0, 0);
                    PutU16LE(b, kMic0, 2);
                    return QbmdBuilder().Sub(17, Id17(true, 2)).Sub(16, b).Take();
                  },
                  0, "CB4", R"([{"rate":0,"mic":"R2","gain":0.0,"hpf":0}])", "0.000", kNone, kNone}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return info.param.name; });

struct HighPassCase {
  uint16_t mode;
  // The mic and filter code are written to channel 0 for mode 0 and to channel 1 for every other
  // mode.
  uint16_t mic;  // of the channel the mode selects
  uint16_t code;
  const char *text;
};

TEST(DeviceBlocks, HighPassText) {
  // Code 1 gives 8 with mic 3 but 0.220 with mic 1; code 0 gives 1.000 with mic 4 and 8 with mic
  // 3; code 3 gives 16 with any mic; mode 6 reads channel 1 as mode 1 does, and mode 2, listing
  // both channels, gives no text.
  const HighPassCase cases[] = {{0, 3, 1, "8"},  {0, 4, 0, "1.000"}, {0, 1, 2, "1.000"},
                                {0, 1, 3, "16"}, {0, 1, 1, "0.220"}, {0, 4, 3, "16"},
                                {1, 3, 0, "8"},  {6, 1, 3, "16"},    {2, 1, 3, ""}};
  for (const HighPassCase &c : cases) {
    auto b = Cb4p(0, c.mode);
    const bool channel0 = c.mode == 0;
    PutU16LE(b, channel0 ? kMic0 : kMic1, c.mic);
    PutU16LE(b, channel0 ? kHp0 : kHp1, c.code);
    const std::vector<uint8_t> bytes = QbmdBuilder().Sub(16, b).Take();
    VirtualFile file(bytes);
    RecordingInfo info;
    info.ReadQbmd(file, bytes.size(), 0);
    EXPECT_EQ(Utf8(info.highPass), c.text) << c.mode << " " << c.mic << " " << c.code;
  }
}

// Code 7 is not in the filter table, so the second block leaves the 1000 Hz from the first; its
// other zero values match the first block anyway.
TEST(DeviceBlocks, UnknownFilterCodeKeepsTheEarlierValue) {
  auto first = Cb4p(0, 0);
  PutU16LE(first, kHp0, 2);
  auto second = Cb4p(0, 0);
  PutU16LE(second, kHp0, 7);
  const std::vector<uint8_t> bytes = QbmdBuilder().Sub(16, first).Sub(16, second).Take();
  VirtualFile file(bytes);
  RecordingInfo info;
  info.ReadQbmd(file, bytes.size(), 0);
  EXPECT_EQ(info.audioSettings, R"([{"rate":0,"mic":"Unknown","gain":0.0,"hpf":1000}])");
}

// A device position reaches GUANO rounded like any other, with its sign.
TEST(DeviceBlocks, PositionReachesGuanoFuzzed) {
  // Fuzz 0.5 rounds to the nearest half: -33.67 / 0.5 = -67.34, rounded to -67, giving -33.5;
  // -70.12 / 0.5 = -140.24, rounded to -140, giving -70.0. The raw values keep the unrounded
  // position.
  auto b = Cb4p(0, 0);
  PutU16LE(b, kLat, static_cast<uint16_t>(-3367));  // 33.67 S
  PutU16LE(b, kLon, static_cast<uint16_t>(-7012));  // 70.12 W
  const std::vector<uint8_t> bytes = QbmdBuilder().Sub(16, b).Take();
  VirtualFile file(bytes);
  RecordingInfo info;
  info.ReadQbmd(file, bytes.size(), 0.5);
  EXPECT_DOUBLE_EQ(info.latitude, -33.5);
  EXPECT_DOUBLE_EQ(info.longitude, -70.0);
  EXPECT_DOUBLE_EQ(info.rawLatitude, -33.67);
  EXPECT_DOUBLE_EQ(info.rawLongitude, -70.12);
  GuanoMetadata g;
  // File name, fuzz, sample rate 0 and length 0; GUANO gets the fuzzed position with five decimals
  // and the fuzz with six.
  g.MergeInfo(info, "x.wav", 0.5, 0, 0);
  EXPECT_EQ(g.Get("Loc Position"), "-33.50000 -70.00000");
  EXPECT_EQ(g.Get("QB|Noctivagrant|GPS Fuzz"), "0.500000");
}

}  // namespace recorder_device_blocks_test
