/*
 * Tests how RecordingInfo reads and writes qbmd chunk bodies and how GuanoMetadata::MergeInfo
 * reconciles them with a GUANO record. Reading tests build sub-chunks with QbmdBuilder and pass
 * them through Read as a file plus a size, then check the decoded fields. ComposeQbmd and
 * ComposeQbmdWithin leave their output in composed, starting with an 8-byte RIFF header that Body
 * strips so the result can be read again. Round-trip tests chain read, compose and read to show
 * that texts, kept sub-chunks, voice notes and randomly damaged input come back unchanged. The
 * MergeInfo tests check which side fills which blank and how timestamps, notes, positions, fuzz
 * and time expansion are settled.
 */
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"
#include "foundation/VirtualFile.h"

#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using fixtures::QbmdBuilder;

namespace recording_info_test {

// UTF-8 bytes let EXPECT_EQ compare with plain literals and print readable text.
std::string Utf8(const wxString &s) {
  const wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

// Reads chunk data as the WAV reader hands it over: the file positioned at
// the first sub-chunk, the size from the RIFF header.
void Read(RecordingInfo &info, const std::vector<uint8_t> &data, double fuzz = 0, uint64_t size = UINT64_MAX) {
  // An ASSERT here returns from Read only; the calling test goes on with whatever info holds.
  VirtualFile file(data);
  ASSERT_TRUE(file.IsOpened());
  // UINT64_MAX stands for the byte count; other sizes test chunk sizes larger or smaller than the
  // bytes given.
  info.ReadQbmd(file, size == UINT64_MAX ? data.size() : size, fuzz);
}

// The sub-chunks of a composed chunk, without its RIFF header.
std::vector<uint8_t> Body(const RecordingInfo &info) {
  // Requires a composed chunk with its 8-byte id and size; every caller runs ComposeQbmd first.
  return std::vector<uint8_t>(info.composed.begin() + 8, info.composed.end());
}

TEST(RecordingInfo, ComposesTheExampleChunkByteForByte) {
  // The size byte 50 is 8 + 8 + 9 + 25: version (6 + 2), factor (6 + 2), model (6 + 3) and
  // software (6 + 19), giving 58 in all.
  RecordingInfo info;
  // Only model and time expansion are set; ComposeQbmd adds the software name itself and also
  // stores it in info.software.
  info.model = "CB4";
  info.timeExpansion = 10;
  info.ComposeQbmd();
  std::vector<uint8_t> expected = {'q', 'b', 'm', 'd', 50, 0, 0,  0,  // id, size of the rest
                                   0,   0,   2,   0,   0,  0, 1,  0,  // version 1
                                   15,  0,   2,   0,   0,  0, 10, 0,  // factor 10
                                   1,   0,   3,   0,   0,  0};        // model
  for (char c : std::string("CB4")) expected.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {8, 0, 19, 0, 0, 0}) expected.push_back(b);
  for (char c : std::string("Noctivagrant 5.1.9g")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(info.composed, expected);
  EXPECT_EQ(info.composed.size(), 58u);
  EXPECT_EQ(Utf8(info.software), "Noctivagrant 5.1.9g");
}

TEST(RecordingInfo, ComposeWritesTextsInOrderAndKeptBlocksLast) {
  RecordingInfo info;
  // Texts go out as version, ids 1 to 6, software 8, then 10, 11, 14, 12, 18, 19 and 21, with kept
  // sub-chunks last in their own order; a zero time expansion writes no id 15 at all.
  info.model = "M";
  info.serial = "S";
  info.firmware = "F";
  info.prefix = "P";
  info.timestamp = "2019-05-30 12:00:00";
  info.location = "WGS84,1,N,2,E";
  info.notes = "n";
  info.speciesAutoId = "a";
  info.text14 = "14";
  info.speciesManualId = "m";
  info.text18 = "18";
  info.calibrationText = "1,2";
  info.temperature = "20C";
  info.zone = "+01:00";       // not written as text
  info.audioSettings = "[]";  // not written as text
  info.extraSpecies = "[x]";  // not written as text
  info.kept = QbmdBuilder().Text(7, "seven").Text(300, "k").Take();
  info.ComposeQbmd();
  const std::vector<uint8_t> expected = QbmdBuilder()
                                            .U16(0, 1)
                                            .Text(1, "M")
                                            .Text(2, "S")
                                            .Text(3, "F")
                                            .Text(4, "P")
                                            .Text(5, "2019-05-30 12:00:00")
                                            .Text(6, "WGS84,1,N,2,E")
                                            .Text(8, "Noctivagrant 5.1.9g")
                                            .Text(10, "n")
                                            .Text(11, "a")
                                            .Text(14, "14")
                                            .Text(12, "m")
                                            .Text(18, "18")
                                            .Text(19, "1,2")
                                            .Text(21, "20C")
                                            .Text(7, "seven")
                                            .Text(300, "k")
                                            .Take();
  EXPECT_EQ(Body(info), expected);
  // The low two bytes of the size field hold composed.size() - 8.
  EXPECT_EQ(info.composed[4] | (info.composed[5] << 8), static_cast<int>(info.composed.size() - 8));
}

// Fitted to a limit, the chunk gives way in its free texts only: the notes first, then
// the longest of the others; times, positions and numbers stay, every text keeps one
// character at least, the record keeps its texts whole, and what is read back of the
// chunk is the start of each text.
TEST(RecordingInfo, ChunkFittedToALimitShortensItsFreeTextsOnly) {
  // shortened lists the texts cut, in the order they gave way; fits tells whether the result ended
  // within the limit.
  struct Case {
    const char *label;
    size_t notes, model, serial;
    uint64_t limit;
    std::vector<wxString> shortened;
    bool fits;
  };
  // In the third case cutting notes leaves a 9000-character model over the 6000 limit, so the
  // model, the longest other text, is cut too and serial stays whole. In the last case the
  // timestamp, location, software, calibration, version and factor sub-chunks alone take 108
  // bytes, over the limit of 100.
  const Case cases[] = {
      {"whole", 100, 100, 100, 4096, {}, true},
      {"notes alone give way", 50000, 2000, 10, 20000, {"notes"}, true},
      {"then the longest other", 3000, 9000, 10, 6000, {"notes", "model"}, true},
      {"every text at one character is still too long", 3000, 3000, 3000, 100, {"notes", "model", "serial"}, false},
  };
  for (const Case &c : cases) {
    RecordingInfo info;
    // The notes end in a two-byte character, so a cut by bytes could land inside it; invalid UTF-8
    // reads back as an empty text, which the check below refuses.
    info.notes = wxString('n', c.notes) + wxString::FromUTF8("\xc3\xa9");
    info.model = wxString('m', c.model);
    info.serial = wxString('s', c.serial);
    info.timestamp = "2019-05-30 12:00:00";
    info.location = "WGS84,45.12345,N,73.98765,W";
    info.calibrationText = "1.5";
    info.timeExpansion = 10;
    // A copy taken before composing shows that ComposeQbmdWithin shortens only the chunk and
    // leaves the fields themselves whole.
    const RecordingInfo before = info;
    std::vector<wxString> shortened;
    EXPECT_EQ(info.ComposeQbmdWithin(c.limit, &shortened), c.fits) << c.label;
    EXPECT_EQ(shortened, c.shortened) << c.label;
    // Checked even when the chunk does not fit: the size still matches the bytes written.
    EXPECT_EQ(info.ComposedChunkSize(), info.composed.size() - 8) << c.label;
    if (c.fits) {
      EXPECT_LE(info.ComposedChunkSize(), c.limit) << c.label;
    }
    // The low three bytes of the size field must also match ComposedChunkSize.
    EXPECT_EQ(info.composed[4] | info.composed[5] << 8 | info.composed[6] << 16,
              static_cast<int>(info.ComposedChunkSize()))
        << c.label;
    EXPECT_EQ(info.notes, before.notes) << c.label;
    EXPECT_EQ(info.model, before.model) << c.label;

    RecordingInfo back;
    Read(back, Body(info));
    // Each cut text must read back as a non-empty prefix of the original.
    EXPECT_TRUE(before.notes.StartsWith(back.notes) && !back.notes.empty()) << c.label;
    EXPECT_TRUE(before.model.StartsWith(back.model) && !back.model.empty()) << c.label;
    EXPECT_EQ(back.serial.empty(), false) << c.label;
    EXPECT_EQ(back.timestamp, before.timestamp) << c.label;
    EXPECT_EQ(back.location, before.location) << c.label;
    EXPECT_EQ(back.calibrationText, before.calibrationText) << c.label;
    EXPECT_EQ(back.timeExpansion, 10) << c.label;
    if (c.shortened.empty()) {
      EXPECT_EQ(back.notes, before.notes) << c.label;
    }
  }
}

TEST(RecordingInfo, VersionDecidesWhetherReadingGoesOn) {
  struct Case {
    uint16_t version;
    bool goesOn;
  } cases[] = {{0, true}, {1, true}, {256, true}, {2, false}, {255, false}, {65534, false}};
  for (const Case &c : cases) {
    RecordingInfo info;
    Read(info, QbmdBuilder().U16(0, c.version).Text(1, "CB4").Take());
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.model == "CB4", c.goesOn) << c.version;
  }
}

TEST(RecordingInfo, ReadsTextsAndTimeExpansion) {
  RecordingInfo info;
  // Ids 9 and 65535 are read and dropped, the unknown id 22 is kept, and the zone is taken from
  // the timestamp's suffix.
  Read(info, QbmdBuilder()
                 .U16(0, 1)
                 .Text(1, "CB4")
                 .Text(2, "1234")
                 .Text(3, "2.1")
                 .Text(4, "PRE")
                 .Text(5, "2019-05-30 12:00:00-07:00")
                 .Text(8, "Other 1.0")
                 .Text(9, "skipped")
                 .Text(10, "Bat box 3")
                 .Text(11, "Epfu")
                 .Text(12, "Lano")
                 .Text(14, "t14")
                 .Text(18, "t18")
                 .Text(21, "12.5C")
                 .U16(15, 10)
                 .Sub(65535, {1, 2, 3})
                 .Text(22, "\xc3\xa9t\xc3\xa9")
                 .Take());
  EXPECT_EQ(info.model, "CB4");
  EXPECT_EQ(info.serial, "1234");
  EXPECT_EQ(info.firmware, "2.1");
  EXPECT_EQ(info.prefix, "PRE");
  EXPECT_EQ(info.timestamp, "2019-05-30 12:00:00-07:00");
  EXPECT_EQ(info.zone, "-07:00");
  EXPECT_EQ(info.software, "Other 1.0");
  EXPECT_EQ(info.notes, "Bat box 3");
  EXPECT_EQ(info.speciesAutoId, "Epfu");
  EXPECT_EQ(info.speciesManualId, "Lano");
  EXPECT_EQ(info.text14, "t14");
  EXPECT_EQ(info.text18, "t18");
  EXPECT_EQ(info.temperature, "12.5C");
  EXPECT_EQ(info.timeExpansion, 10);
  // Only the unknown id is kept; 9 and 65535 are skipped.
  EXPECT_EQ(info.kept, QbmdBuilder().Text(22, "\xc3\xa9t\xc3\xa9").Take());

  struct TeCase {
    uint16_t stored;
    int factor;
  } te[] = {{1, 1}, {8, 8}, {10, 10}, {16, 16}, {2, 0}, {0, 0}, {65535, 0}};
  for (const TeCase &c : te) {
    RecordingInfo r;
    Read(r, QbmdBuilder().U16(15, c.stored).Take());
    EXPECT_EQ(r.timeExpansion, c.factor) << c.stored;
  }
}

TEST(RecordingInfo, ZoneSuffixNeedsAFullTimestamp) {
  struct Case {
    const char *text;
    const char *zone;
  } cases[] = {{"2019-05-30 12:00:00-07:00", "-07:00"},
               {"2019-05-30 12:00:00+05:30", "+05:30"},
               {"2019-05-30 12:00:00", ""},
               {"19-5-30 1:0:0-07:00", ""},
               {"2019-05-30 12:00:00.123", ""},
               {"2019-05-30 12:00:00 07:00", ""}};
  for (const Case &c : cases) {
    RecordingInfo info;
    Read(info, QbmdBuilder().Text(5, c.text).Take());
    EXPECT_EQ(Utf8(info.timestamp), c.text);
    EXPECT_EQ(Utf8(info.zone), c.zone) << c.text;
  }
}

struct LocationCase {
  const char *text;
  double fuzz;
  const char *location;
  double latitude, longitude, rawLatitude, rawLongitude;
};

class QbmdLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(QbmdLocation, Parses) {
  const LocationCase &c = GetParam();
  // Ids 6 and 20 must parse the same way.
  for (uint16_t id : {6, 20}) {
    RecordingInfo info;
    Read(info, QbmdBuilder().Text(id, c.text).Take(), c.fuzz);
    EXPECT_EQ(Utf8(info.location), c.location) << c.text;
    EXPECT_NEAR(info.latitude, c.latitude, 1e-9) << c.text;
    EXPECT_NEAR(info.longitude, c.longitude, 1e-9) << c.text;
    EXPECT_NEAR(info.rawLatitude, c.rawLatitude, 1e-9) << c.text;
    EXPECT_NEAR(info.rawLongitude, c.rawLongitude, 1e-9) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QbmdLocation,
    ::testing::Values(LocationCase{"WGS84,45.12345,N,122.67891,W", 0, "WGS84,45.12345,N,122.67891,W", 45.12345,
                                   -122.67891, 45.12345, -122.67891},
                      LocationCase{"WGS84,45.12345,N,122.67891,W", 0.01, "WGS84,45.12000,N,122.68000,W", 45.12, -122.68,
                                   45.12345, -122.67891},
                      LocationCase{"WGS84,45.12345,s,122.67891,e,120,m", 0.01, "WGS84,45.12000,S,122.68000,E,120,m",
                                   -45.12, 122.68, -45.12345, 122.67891},
                      LocationCase{"WGS84,45.1,-122.6,100", 0.1, "WGS84,45.10000,N,122.60000,W,100", 45.1, -122.6, 45.1,
                                   -122.6},
                      LocationCase{"WGS84,45.1,-122.6,100", 0, "WGS84,45.1,-122.6,100", 45.1, -122.6, 45.1, -122.6},
                      // Missing commas empty the text and leave the position alone.
                      LocationCase{"WGS84 45.1 -122.6", 0, "", 0, 0, 0, 0},
                      LocationCase{"WGS84,45.1,-122.6", 0, "", 0, 0, 0, 0},
                      LocationCase{"WGS84,45.1,N,122.6", 0, "", 0, 0, 0, 0}));

TEST(RecordingInfo, Calibration) {
  struct Case {
    const char *text;
    double ch0, ch1;
  } cases[] = {{"3.5", 3.5, 3.5}, {"3.5,-1.25", 3.5, -1.25}, {"3.5,", 3.5, -9}, {"", -9, -9}, {"x,2", 0, 2}};
  for (const Case &c : cases) {
    RecordingInfo info;
    // The -9 sentinel tells a channel left alone from one set to zero.
    info.calibration[0] = info.calibration[1] = -9;
    Read(info, QbmdBuilder().Text(19, c.text).Take());
    EXPECT_EQ(Utf8(info.calibrationText), c.text);
    EXPECT_DOUBLE_EQ(info.calibration[0], c.ch0) << c.text;
    EXPECT_DOUBLE_EQ(info.calibration[1], c.ch1) << c.text;
  }
}

TEST(RecordingInfo, InvalidUtf8TextIsEmpty) {
  RecordingInfo info;
  info.model = "old";
  Read(info, QbmdBuilder().Text(1, "CB\xff").Text(2, "ok").Take());
  // Invalid UTF-8 empties the model, replacing the earlier "old", and reading goes on to the
  // serial.
  EXPECT_EQ(info.model, "");
  EXPECT_EQ(info.serial, "ok");
}

TEST(RecordingInfo, VoiceNoteSurvivesReadComposeRead) {
  std::vector<int16_t> samples;
  // 70000 samples need more than 16 bits to count; (i * 37) % 65536 - 32768 spreads them over the
  // whole int16 range.
  for (int i = 0; i < 70000; ++i) samples.push_back(static_cast<int16_t>((i * 37) % 65536 - 32768));
  RecordingInfo info;
  Read(info, QbmdBuilder().Text(1, "CB4").Sub(13, fixtures::VoiceNoteWave(samples, 8000)).Text(2, "after").Take());
  ASSERT_TRUE(info.HasVoiceNote());
  EXPECT_EQ(info.VoiceCount(), 70000u);
  EXPECT_EQ(info.voiceRate, 8000);
  EXPECT_EQ(info.VoiceSample(0), samples[0]);
  EXPECT_EQ(info.VoiceSample(69999), samples[69999]);
  EXPECT_EQ(info.serial, "after");

  // ComposeQbmd leaves the voice note out; AppendVoiceNoteBytes adds it and must update all four
  // size bytes, checked against chunk.size() - 8.
  info.ComposeQbmd();
  std::vector<uint8_t> chunk = info.composed;
  info.AppendVoiceNoteBytes(chunk);
  const uint32_t sizeField = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<uint32_t>(chunk[7]) << 24);
  EXPECT_EQ(sizeField, chunk.size() - 8);

  RecordingInfo back;
  Read(back, std::vector<uint8_t>(chunk.begin() + 8, chunk.end()));
  ASSERT_TRUE(back.HasVoiceNote());
  EXPECT_EQ(back.VoiceCount(), 70000u);
  EXPECT_EQ(back.voiceRate, 8000);
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back.VoiceSample(i), samples[i]) << i;

  // The nested header is an ordinary WAVE file to an outside reader.
  const size_t at = chunk.size() - 2 * samples.size() - 44;
  // The nested file is the last thing in the chunk: 44 header bytes before its 140000 sample
  // bytes, so at points to its RIFF tag.
  const std::string path = ProcessScratchDir() + "voice_note.wav";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(chunk.data() + at), static_cast<std::streamsize>(chunk.size() - at));
  }
  const std::string cmd =
      "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
      "sys.exit(0 if (w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())"
      "==(1,2,8000,70000) else 1)\" " +
      path;
  // python3's wave module must find one channel, 2-byte samples, 8000 Hz and 70000 frames; the
  // script exits 0 only on a match, and python3 must be on the path.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::remove(path.c_str());

  // Copies are deep.
  RecordingInfo copy(back);
  // Clearing the source must leave the copy's samples intact.
  back.ClearVoiceNote();
  ASSERT_TRUE(copy.HasVoiceNote());
  EXPECT_EQ(copy.VoiceSample(12345), samples[12345]);
  RecordingInfo assigned;
  assigned = copy;
  // Assigning through a reference to itself must keep the samples.
  const RecordingInfo &self = assigned;  // self-assignment must keep the samples
  assigned = self;
  EXPECT_EQ(assigned.VoiceSample(69999), samples[69999]);
}

TEST(RecordingInfo, UnsuitableVoiceNotesKeepNoSamples) {
  const std::vector<int16_t> samples = {1, 2, 3, 4};
  struct Case {
    const char *name;
    std::vector<uint8_t> wave;
  };
  std::vector<Case> cases;
  cases.push_back({"stereo", fixtures::VoiceNoteWave(samples, 8000, 2, 16)});
  cases.push_back({"8-bit", fixtures::VoiceNoteWave(samples, 8000, 1, 8)});
  std::vector<uint8_t> badSize = fixtures::VoiceNoteWave(samples, 8000);
  // Adding one to the low byte of the RIFF size makes it disagree with the bytes that follow.
  badSize[4] += 1;
  cases.push_back({"riff size", badSize});
  std::vector<uint8_t> notWave = fixtures::VoiceNoteWave(samples, 8000);
  notWave[8] = 'X';
  cases.push_back({"not wave", notWave});
  std::vector<uint8_t> bigData = fixtures::VoiceNoteWave(samples, 8000);
  // Offset 40 is the nested data size, just after the "data" tag at 36.
  fixtures::PutU32LE(bigData, 40, 1000);  // nested data larger than the sub-chunk
  cases.push_back({"nested data too large", bigData});
  // Each bad note is dropped, and the sub-chunk after it must still be read.
  for (const Case &c : cases) {
    RecordingInfo info;
    Read(info, QbmdBuilder().Sub(13, c.wave).Text(1, "next").Take());
    EXPECT_FALSE(info.HasVoiceNote()) << c.name;
    EXPECT_EQ(info.model, "next") << c.name;
  }
}

TEST(RecordingInfo, KeptSubChunksComeBackByteForByte) {
  // 620 bytes, 4 more than Cb4p's default, show extra bytes are kept too; filling from byte 4
  // leaves the tag intact.
  std::vector<uint8_t> cb4p = fixtures::DeviceBlock("CB4P", 620);
  for (size_t i = 4; i < cb4p.size(); ++i) cb4p[i] = static_cast<uint8_t>(i * 7);
  // A layout variant and mode the decoder knows, so that the block gives a model and
  // settings that the second reading must find again.
  fixtures::PutU16LE(cb4p, 604, 0);
  fixtures::PutU16LE(cb4p, 540, 2);
  const std::vector<uint8_t> original = QbmdBuilder()
                                            .U16(0, 1)
                                            .Text(7, "seven")
                                            .Sub(16, cb4p)
                                            .Sub(17, fixtures::DeviceBlock(nullptr, 100))
                                            .Text(22, "twenty-two")
                                            .Sub(4000, {})
                                            .Take();
  RecordingInfo info;
  Read(info, original);
  // Everything after the 8-byte version sub-chunk is kept, including the decoded id 16 block and
  // the empty id 4000.
  const std::vector<uint8_t> keptExpected(original.begin() + 8, original.end());
  EXPECT_EQ(info.kept, keptExpected);
  EXPECT_EQ(Utf8(info.model), "CB4");
  EXPECT_NE(Utf8(info.audioSettings), "");
  info.ComposeQbmd();
  RecordingInfo again;
  Read(again, Body(info));
  // Kept bytes, model and settings must survive a compose and a second reading.
  EXPECT_EQ(again.kept, keptExpected);
  EXPECT_EQ(again.model, info.model);
  EXPECT_EQ(again.audioSettings, info.audioSettings);
}

TEST(RecordingInfo, TextsAndCalibrationSurviveReadComposeRead) {
  RecordingInfo info;
  Read(info,
       QbmdBuilder()
           .Text(1, "CB3")
           .Text(5, "2020-01-02 03:04:05+01:00")
           .Text(6, "WGS84,45.12345,N,122.67891,W")
           .Text(10, "Note with \xc3\xa9 and\nline")
           .Text(19, "1.5,2.5")
           .Text(21, "9C")
           .Take(),
       0.01);
  info.ComposeQbmd();
  RecordingInfo back;
  // Fuzz 0.01 already rewrote the location on the first reading; the composed software name
  // replaces the read one.
  Read(back, Body(info), 0.01);
  EXPECT_EQ(back.model, "CB3");
  EXPECT_EQ(back.timestamp, info.timestamp);
  EXPECT_EQ(back.zone, "+01:00");
  EXPECT_EQ(back.location, "WGS84,45.12000,N,122.68000,W");
  EXPECT_DOUBLE_EQ(back.latitude, info.latitude);
  EXPECT_EQ(back.notes, info.notes);
  EXPECT_DOUBLE_EQ(back.calibration[1], 2.5);
  EXPECT_EQ(back.temperature, "9C");
  EXPECT_EQ(back.software, "Noctivagrant 5.1.9g");
}

TEST(RecordingInfo, MalformedChunksEndTheReadingCleanly) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint64_t size;  // UINT64_MAX: the byte count
    const char *model;
  };
  std::vector<Case> cases;
  // A size with the top bit set ends the reading; the model read before it stays.
  cases.push_back({"negative size", QbmdBuilder().Text(1, "A").Header(2, 0x80000000u).Take(), UINT64_MAX, "A"});
  cases.push_back(
      {"size beyond chunk", QbmdBuilder().Text(1, "A").Header(2, 100).Text(3, "x").Take(), UINT64_MAX, "A"});
  // Five bytes are one short of a sub-chunk header.
  cases.push_back({"five bytes left", QbmdBuilder().Text(1, "A").Take(), UINT64_MAX, "A"});
  cases.back().bytes.insert(cases.back().bytes.end(), {2, 0, 0, 0, 0});
  // A chunk size that claims more than the file holds.
  cases.push_back({"truncated file", QbmdBuilder().Text(1, "A").Header(1, 1000).Take(), 5000, "A"});
  cases.push_back({"chunk size 4 GiB", QbmdBuilder().Text(1, "A").Header(1, 0x7FFFFFF0u).Take(), 0xFFFFFFFFu, "A"});
  // A version sub-chunk of one byte does not stop the reading: model A after it is still read.
  cases.push_back({"short version", QbmdBuilder().Sub(0, {1}).Text(1, "A").Take(), UINT64_MAX, "A"});
  cases.push_back({"empty", {}, UINT64_MAX, ""});
  // The 8-byte budget is one short of the 9 bytes of this sub-chunk, 6 of header and 3 of text, so
  // no model is read.
  cases.push_back({"size smaller than data", QbmdBuilder().Text(1, "ABC").Take(), 8, ""});
  for (const Case &c : cases) {
    RecordingInfo info;
    Read(info, c.bytes, 0, c.size);
    EXPECT_EQ(Utf8(info.model), c.model) << c.name;
  }
}

// Random damage to a valid chunk must never read out of bounds or hang
// (run under the sanitizers).
TEST(RecordingInfo, SurvivesRandomDamage) {
  std::vector<uint8_t> cb4p = fixtures::DeviceBlock("CB4P", 616);
  fixtures::PutU16LE(cb4p, 604, 0);
  // A valid chunk with every kind of sub-chunk gives the damage something to hit in each decoder.
  const std::vector<uint8_t> valid = QbmdBuilder()
                                         .U16(0, 1)
                                         .Text(1, "CB4")
                                         .Text(6, "WGS84,45.1,N,122.6,W")
                                         .Text(19, "1,2")
                                         .Sub(13, fixtures::VoiceNoteWave({1, 2, 3, 4, 5}, 8000))
                                         .Sub(16, cb4p)
                                         .Sub(17, fixtures::DeviceBlock(nullptr, 884))
                                         .Take();
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = valid;
    const int flips = 1 + static_cast<int>(rng() % 8);
    // One to eight bytes are overwritten, one round in four is also truncated, possibly to
    // nothing, and one in three passes a random size.
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    RecordingInfo info;
    Read(info, bytes, (rng() % 2) ? 0.01 : 0, (rng() % 3 == 0) ? rng() : bytes.size());
    info.ComposeQbmd();
    // Whatever survived the damage is composed so that it reads back the same.
    std::vector<uint8_t> body = Body(info);
    info.AppendVoiceNoteBytes(body);
    RecordingInfo back;
    // Reading back with fuzz 0 keeps the already-fuzzed location text as it is, so the two can be
    // compared.
    Read(back, body, 0);
    ASSERT_EQ(back.model, info.model) << round;
    ASSERT_EQ(back.kept, info.kept) << round;
    ASSERT_EQ(back.VoiceCount(), info.VoiceCount()) << round;
    ASSERT_EQ(back.audioSettings, info.audioSettings) << round;
    ASSERT_EQ(back.location, info.location) << round;
  }
}

// ---- Merging with the GUANO record ----

TEST(MergeInfo, RecorderValuesFillAnEmptyRecord) {
  RecordingInfo info;
  info.model = "CB4";
  info.serial = "77";
  info.firmware = "3.2";
  info.prefix = "SITE";
  info.audioSettings = "[{\"rate\":1}]";
  info.highPass = "16";
  info.compression = "Q4V-12";
  info.timestamp = "2019-05-30 12:00:00-07:00";
  info.location = "WGS84,45.12,N,122.68,W";
  info.latitude = 45.12;
  info.longitude = -122.68;
  info.timeExpansion = 10;
  info.speciesAutoId = "Epfu";
  info.speciesManualId = "Lano";
  info.temperature = "12.5C";
  info.notes = "Box 3";
  GuanoMetadata g;
  // Fuzz 0.01, rate 384000 and length 2.5 s; the timestamp gets its T, the position becomes "lat
  // lon" with five decimals, and the temperature loses its C.
  g.MergeInfo(info, "a.wav", 0.01, 384000, 2.5);
  EXPECT_EQ(g.Get("QB|Noctivagrant|GPS Fuzz"), "0.010000");
  EXPECT_EQ(g.Get("Original Filename"), "a.wav");
  EXPECT_EQ(g.Get("Make"), "Quellbrook");
  EXPECT_EQ(g.Get("Model"), "CB4");
  EXPECT_EQ(g.Get("Serial"), "77");
  EXPECT_EQ(g.Get("Firmware Version"), "3.2");
  EXPECT_EQ(g.Get("QB|Cricketbox|Prefix"), "SITE");
  EXPECT_EQ(g.Get("QB|Cricketbox|Audio settings"), "[{\"rate\":1}]");
  EXPECT_EQ(g.Get("Filter HP"), "16");
  EXPECT_EQ(g.Get("QB|Cricketbox|Compression"), "Q4V-12");
  EXPECT_EQ(g.Get("Timestamp"), "2019-05-30T12:00:00-07:00");
  EXPECT_EQ(g.Get("Loc Position"), "45.12000 -122.68000");
  EXPECT_EQ(g.Get("TE"), "10");
  EXPECT_EQ(g.Get("Species Auto ID"), "Epfu");
  EXPECT_EQ(g.Get("Species Manual ID"), "Lano");
  EXPECT_EQ(g.Get("Temperature Int"), "12.5");
  EXPECT_EQ(g.Get("Length"), "2.500000");
  EXPECT_EQ(g.Get("Samplerate"), "384000");
  EXPECT_EQ(g.Get("Note"), "Box 3");
  EXPECT_EQ(g.KeyAt(0), "GUANO|Version");
}

TEST(MergeInfo, GuanoValuesFillAnEmptyRecorderRecord) {
  GuanoMetadata g;
  g.Set("Make", "Other");
  g.Set("Model", "M1");
  g.Set("Serial", "S1");
  g.Set("Firmware Version", "F1");
  g.Set("QB|Cricketbox|Prefix", "P1");
  g.Set("Timestamp", "2019-05-30T12:00:00Z");
  g.Set("Loc Position", "-45.1 170.25");
  g.Set("TE", "8");
  g.Set("Species Auto ID", "Mylu");
  g.Set("Temperature Int", "7");
  g.Set("Note", "from guano");
  g.Set("Length", "9");
  RecordingInfo info;
  // Z becomes zone -00:00 with no suffix kept on the timestamp, a negative latitude becomes the S
  // hemisphere, and "7" becomes "7C"; with fuzz 0 and rate 0 neither a fuzz nor a sample rate is
  // added.
  g.MergeInfo(info, "b.wav", 0, 0, 1.0);
  EXPECT_EQ(info.model, "M1");
  EXPECT_EQ(info.serial, "S1");
  EXPECT_EQ(info.firmware, "F1");
  EXPECT_EQ(info.prefix, "P1");
  EXPECT_EQ(g.Get("Make"), "Other");
  EXPECT_EQ(info.timestamp, "2019-05-30 12:00:00");
  EXPECT_EQ(info.zone, "-00:00");
  EXPECT_DOUBLE_EQ(info.latitude, -45.1);
  EXPECT_DOUBLE_EQ(info.longitude, 170.25);
  EXPECT_EQ(info.location, "WGS84,45.10000,S,170.25000,E");
  EXPECT_EQ(info.timeExpansion, 8);
  EXPECT_EQ(info.speciesAutoId, "Mylu");
  EXPECT_EQ(info.temperature, "7C");
  EXPECT_EQ(info.notes, "from guano");
  EXPECT_EQ(g.Get("Length"), "9");
  EXPECT_LT(g.IndexOf("QB|Noctivagrant|GPS Fuzz"), 0);
  EXPECT_LT(g.IndexOf("Samplerate"), 0);
}

TEST(MergeInfo, Timestamps) {
  struct Case {
    const char *recorderText;  // record's timestamp before
    const char *model;
    int rate;
    const char *guano;  // "Timestamp" before ("" = absent)
    const char *guanoAfter;
    const char *recorderAfter;
    const char *zoneAfter;
  } cases[] = {
      {"2019-05-30 12:00:00-07:00", "", 48000, "", "2019-05-30T12:00:00-07:00", "2019-05-30 12:00:00-07:00", ""},
      {"2019-05-30 12:00:00-07:00", "CB2", 192000, "", "", "", ""},
      {"2019-05-30 12:00:00-07:00", "CB2", 191999, "", "2019-05-30T12:00:00-07:00", "2019-05-30 12:00:00-07:00", ""},
      {"2019-05-30 12:00:00", "CB4", 384000, "", "2019-05-30T12:00:00", "2019-05-30 12:00:00", ""},
      {"2019-05-30", "", 0, "", "2019-05-30", "2019-05-30", ""},
      {"", "", 0, "2019-05-30T12:00:00Z", "2019-05-30T12:00:00Z", "2019-05-30 12:00:00", "-00:00"},
      {"", "", 0, "2019-05-30T12:00:00+05:30", "2019-05-30T12:00:00+05:30", "2019-05-30 12:00:00", "+05:30"},
      {"", "", 0, "2019-05-30T12:00:00.250", "2019-05-30T12:00:00.250", "2019-05-30 12:00:00.250", ""},
      {"", "", 0, "2019-05-30", "2019-05-30", "2019-05-30", ""},
      {"2001-01-01 00:00:00", "", 0, "2019-05-30T12:00:00Z", "2019-05-30T12:00:00Z", "2001-01-01 00:00:00", ""},
  };
  for (const auto &c : cases) {
    RecordingInfo info;
    info.timestamp = c.recorderText;
    info.model = c.model;
    GuanoMetadata g;
    if (*c.guano) g.Set("Timestamp", c.guano);
    g.MergeInfo(info, "x.wav", 0, c.rate, 0);
    EXPECT_EQ(Utf8(g.Get("Timestamp")), c.guanoAfter) << c.recorderText << " | " << c.guano;
    EXPECT_EQ(Utf8(info.timestamp), c.recorderAfter) << c.recorderText << " | " << c.guano;
    EXPECT_EQ(Utf8(info.zone), c.zoneAfter) << c.recorderText << " | " << c.guano;
  }
}

TEST(MergeInfo, Notes) {
  struct Case {
    const char *recorder;
    const char *guano;
    const char *recorderAfter;
    const char *guanoAfter;
  } cases[] = {
      {"Bat box 3", "bat box 3", "Bat box 3\nbat box 3", "Bat box 3\nbat box 3"},
      {"Box 3", "Box 3 near pond", "Box 3 near pond", "Box 3 near pond"},
      {"Box 3 near pond", "Box 3", "Box 3 near pond", "Box 3 near pond"},
      {"Box  3\r\n", "Box 3", "Box  3\r\n", "Box  3\r\n"},
      {"same", "same", "same", "same"},
      {"only recorder", "", "only recorder", "only recorder"},
      {"", "only guano", "only guano", "only guano"},
      {"", "", "", ""},
  };
  for (const auto &c : cases) {
    RecordingInfo info;
    info.notes = c.recorder;
    GuanoMetadata g;
    if (*c.guano) g.Set("Note", c.guano);
    g.MergeInfo(info, "x.wav", 0, 0, 0);
    EXPECT_EQ(Utf8(info.notes), c.recorderAfter) << c.recorder << " | " << c.guano;
    EXPECT_EQ(Utf8(g.Get("Note")), c.guanoAfter) << c.recorder << " | " << c.guano;
  }
}

TEST(MergeInfo, PositionsTimeExpansionAndFuzz) {
  {
    // An unreadable position stays unknown rather than becoming 0, 0.
    GuanoMetadata g;
    // A text that is not a position, or a single number, leaves the location empty rather than 0,
    // 0.
    g.Set("Loc Position", "unknown");
    RecordingInfo info;
    g.MergeInfo(info, "x.wav", 0, 0, 0);
    EXPECT_EQ(info.location, "");
    g.Set("Loc Position", "45.5");
    g.MergeInfo(info, "x.wav", 0, 0, 0);
    EXPECT_EQ(info.location, "");
  }
  {
    GuanoMetadata g;
    // The larger fuzz wins: GUANO's 0.5 stays over 0.01, while 0.001 is replaced by 0.01.
    g.Set("QB|Noctivagrant|GPS Fuzz", "0.5");
    RecordingInfo info;
    g.MergeInfo(info, "x.wav", 0.01, 0, 0);
    EXPECT_EQ(g.Get("QB|Noctivagrant|GPS Fuzz"), "0.500000");
    g.Set("QB|Noctivagrant|GPS Fuzz", "0.001");
    g.MergeInfo(info, "x.wav", 0.01, 0, 0);
    EXPECT_EQ(g.Get("QB|Noctivagrant|GPS Fuzz"), "0.010000");
  }
  struct TeCase {
    int factor;
    const char *te;  // "" = absent
    int factorAfter;
    const char *teAfter;
  } te[] = {{10, "", 10, "10"}, {1, "", 1, ""},   {0, "", 0, ""},        {0, "8", 8, "8"},  {10, "16", 16, "16"},
            {0, "x", 0, ""},    {1, "1", 1, "1"}, {0, "10.0", 10, "10"}, {0, "10.5", 0, ""}};
  for (const TeCase &c : te) {
    GuanoMetadata g;
    if (*c.te) g.Set("TE", c.te);
    RecordingInfo info;
    info.timeExpansion = c.factor;
    g.MergeInfo(info, "x.wav", 0, 0, 0);
    EXPECT_EQ(info.timeExpansion, c.factorAfter) << c.factor << " " << c.te;
    EXPECT_EQ(Utf8(g.Get("TE")), c.teAfter) << c.factor << " " << c.te;
  }
  {
    // Existing GUANO values win where the merge only fills blanks.
    GuanoMetadata g;
    g.Set("Original Filename", "orig.wav");
    g.Set("Make", "Maker");
    g.Set("Species Auto ID", "Guano");
    g.Set("Temperature Int", "3");
    RecordingInfo info;
    info.model = "CB4";
    info.speciesAutoId = "Rec";
    info.temperature = "5C";
    g.MergeInfo(info, "x.wav", 0, 0, 0);
    // The species from GUANO also overwrites the recorder's, while each side keeps its own
    // temperature.
    EXPECT_EQ(g.Get("Original Filename"), "orig.wav");
    EXPECT_EQ(g.Get("Make"), "Maker");
    EXPECT_EQ(g.Get("Species Auto ID"), "Guano");
    EXPECT_EQ(info.speciesAutoId, "Guano");
    EXPECT_EQ(g.Get("Temperature Int"), "3");
    EXPECT_EQ(info.temperature, "5C");
  }
}

}  // namespace recording_info_test
