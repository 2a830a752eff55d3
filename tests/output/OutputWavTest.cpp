// The WAV output through real batches: the files it writes are checked byte by byte,
// by outside tools (soxi, sndfile-info, Python's hashlib) and read back by the program's
// own reader; the noise decision, tag names, duplicates and failures through their log
// lines and database rows.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "OutputTestSupport.h"
#include "batch/Batch.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "storage/FileWav.h"
#include "storage/Q4vCodec.h"
#include "tests/batch/BatchTestSupport.h"

using namespace outtest;

namespace output_wav_test {

NV_THREADED_SUITE(WavConversions)
NV_THREADED_SUITE(WavFailures)
NV_THREADED_SUITE(WavFormats)
NV_THREADED_SUITE(WavNoise)
NV_THREADED_TEST(WavOutput, InterleavedDetectionOnChannelOneIsJudgedByItsPulsesAndKeepsItsRow)
NV_THREADED_TEST(WavOutput, InterleavedNoiseOnBothChannelsIsDeleted)
NV_THREADED_TEST(WavOutput, LateTagNamesTheFileAndIsNeverNoise)
NV_THREADED_TEST(WavOutput, ParallelWorkersNeverShareAName)
NV_THREADED_TEST(WavOutput, SecondOutputOfOneNameIsKeptBesideTheFirst)

BatchSettings WavSettings(const batchtest::BatchFolder &folder) {
  // OutputSettings leaves every output off, so only the WAV output is switched on here; the noise,
  // split, time-expansion and compression settings stay as OutputSettings made them unless a test
  // sets them.
  BatchSettings s = OutputSettings(folder);
  s.wavEnable = 1;
  return s;
}

// Strips trailing newlines, carriage returns and spaces, so a tool's answer such as "256000\n"
// compares equal to the bare number.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The cells of a database line after its two-byte code (no quoted cells expected).
std::vector<std::string> Cells(const std::string &line) {
  std::vector<std::string> cells;
  // Starting at 2 skips the two-byte code ("P=", "P:", "R:"). Empty cells are kept: "P:a,,b" gives
  // {"a", "", "b"}. This matters because an input's profile leaves its TE cell empty.
  size_t start = 2;
  for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
    cells.push_back(line.substr(start, comma - start));
  }
  // Whatever follows the last comma is the final cell; a line with no comma after its code yields
  // one cell.
  cells.push_back(line.substr(start));
  return cells;
}

std::string Soxi(const std::string &option, const std::string &path) {
  // Each soxi option prints one value, trimmed here to compare with std::to_string of the expected
  // number.
  return Trimmed(RunProgram("soxi", {option, path}).out);
}

// One channel, or all of them, of interleaved samples, whole frames only.
std::vector<int16_t> Expected(const std::vector<int16_t> &interleaved, int channels, int channel, size_t frames,
                              int frameLength) {
  std::vector<int16_t> out;
  // Samples per channel in whole frames: each frame holds frameLength samples of each channel (256
  // mono, 128 stereo). Any partial frame at the end of the input is not expected in the output.
  const size_t perChannel = frames * static_cast<size_t>(frameLength);
  for (size_t k = 0; k < perChannel; ++k) {
    // A negative channel keeps the interleaved pairs as they are, for an unsplit stereo file;
    // otherwise only that channel's samples are taken.
    if (channel < 0) {
      for (int c = 0; c < channels; ++c) out.push_back(interleaved[k * channels + c]);
    } else {
      out.push_back(interleaved[k * channels + channel]);
    }
  }
  return out;
}

// Every sample a decoded block may miss by: within two quantiser steps of the block's
// first differences (a generous bound for both encoders; a wrong decode is far outside).
void ExpectWithinCodecError(const std::vector<int16_t> &decoded, const std::vector<int16_t> &original, int channels,
                            int n, int bits) {
  ASSERT_EQ(decoded.size(), original.size());
  // Only whole blocks of n samples per channel are checked; the sizes were asserted equal just
  // above.
  const size_t blocks = original.size() / (static_cast<size_t>(n) * channels);
  double errorEnergy = 0, signalEnergy = 0;
  for (size_t b = 0; b < blocks; ++b) {
    for (int c = 0; c < channels; ++c) {
      // The limits start at plus and minus 2^20, beyond any difference of two int16 samples, so
      // the block's first difference always sets both.
      int lo = 1 << 20, hi = -(1 << 20);
      for (int k = 1; k < n; ++k) {
        // i - channels is the previous sample of the same channel, so d is the first difference
        // within one channel of interleaved data.
        const size_t i = (b * n + k) * channels + c;
        const int d = original[i] - original[i - channels];
        lo = std::min(lo, d);
        hi = std::max(hi, d);
      }
      // The step is the spread of differences over 2^(bits-1), plus one so a constant block still
      // allows some error. Example: 4 bits and differences from -400 to 400 give 800/8+1 = 101,
      // allowing errors up to 202.
      const int step = (hi - lo) / (1 << (bits - 1)) + 1;
      for (int k = 0; k < n; ++k) {
        const size_t i = (b * n + k) * channels + c;
        const int err = std::abs(decoded[i] - original[i]);
        ASSERT_LE(err, 2 * step) << "block " << b << " channel " << c << " sample " << k;
        errorEnergy += static_cast<double>(err) * err;
        signalEnergy += static_cast<double>(original[i]) * original[i];
      }
    }
  }
  // And as a whole the decoded audio is close: more code bits, less error.
  const double snrDb = 10 * std::log10(signalEnergy / std::max(errorEnergy, 1.0));
  // The required SNR grows by 3 dB per code bit: 12 dB for 4-bit blocks, 24 dB for 8-bit.
  EXPECT_GT(snrDb, bits * 3.0) << "SNR " << snrDb << " dB";
}

// split asks for one file per channel of a stereo input, timeExpansion divides the rate written in
// the header, and codeBits 0 means PCM, any other value Q4V blocks of that many bits.
struct FormatCase {
  const char *label;
  int rate;
  int channels;
  int split;
  int timeExpansion;
  int codeBits;
};

class WavFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WavFormats, FilesCarryTheSegmentsSamplesAndMetadata) {
  PrepareProcess();
  const FormatCase &fc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  s.wavSplit = fc.split;
  s.wavTimeExpansion = fc.timeExpansion;
  s.wavCompress = fc.codeBits;

  const double seconds = 0.5;
  // A stereo input gets a second channel with three calls from 0.1 s and its own seed, so the two
  // split files hold different audio.
  std::vector<int16_t> samples = CallChannel(fc.rate, seconds, 0.05, 4, 7);
  if (fc.channels == 2) samples = fixtures::Interleave(samples, CallChannel(fc.rate, seconds, 0.1, 3, 8));
  // The recorder key holds one audio-settings entry per channel (gain 11, gain 22); each split
  // file must keep only its own channel's entry.
  const std::string guano =
      "GUANO|Version:1.0\nLoc Position:-3.5 151.25\nNote:format test\n"
      "QB|Cricketbox|Audio settings:[{\"gain\":11},{\"gain\":22}]\n";
  const std::string input = folder.in + "/F_20200101_120000.wav";
  WriteInputWav(input, fc.rate, fc.channels, samples, guano);
  RunBatch({input}, s, nullptr);

  // Each frame read is 256 interleaved samples, so frames counts whole frames of the input and
  // frameLength is the per-channel share of one.
  const int frameLength = 256 / fc.channels;
  const size_t frames = samples.size() / 256;
  const std::string ext = fc.codeBits ? ".q4v" : ".wav";
  std::vector<std::string> names;
  std::vector<int> fileChannel;  // -1: all channels
  // Split stereo inserts the channel number after the prefix; every other case writes one file,
  // holding all channels.
  if (fc.channels == 2 && fc.split) {
    names = {"F_0_20200101_120000_000" + ext, "F_1_20200101_120000_000" + ext};
    fileChannel = {0, 1};
  } else {
    names = {"F_20200101_120000_000" + ext};
    fileChannel = {fc.channels == 2 ? -1 : 0};
  }
  std::vector<std::string> expectedFiles = names;
  for (const char *f : {"db-batch.qdb", "log.txt", "meta.csv"}) expectedFiles.push_back(f);
  std::sort(expectedFiles.begin(), expectedFiles.end());
  // The output folder must hold exactly these files and nothing else; the list is sorted because
  // FilesBelow returns its names sorted.
  ASSERT_EQ(FilesBelow(folder.out), expectedFiles);

  for (size_t f = 0; f < names.size(); ++f) {
    SCOPED_TRACE(names[f]);
    const std::string path = folder.out + "/" + names[f];
    const std::vector<uint8_t> bytes = ReadBytes(path);
    const int fileChannels = fileChannel[f] < 0 ? fc.channels : 1;
    const std::vector<int16_t> want = Expected(samples, fc.channels, fileChannel[f], frames, frameLength);

    const RiffLayout layout = WalkRiff(bytes);
    ASSERT_TRUE(layout.ok) << layout.error;
    // The RIFF size field counts every byte after the 8-byte "RIFF"+size header.
    EXPECT_EQ(layout.riffSize, bytes.size() - 8);
    std::vector<std::string> order;
    for (const Chunk &c : layout.chunks) order.push_back(c.id);
    // Compressed files carry a fact chunk between fmt and data; the metadata chunks follow the
    // audio in both layouts.
    const std::vector<std::string> wantOrder = fc.codeBits
                                                   ? std::vector<std::string>{"fmt ", "fact", "data", "qbmd", "guan"}
                                                   : std::vector<std::string>{"fmt ", "data", "qbmd", "guan"};
    EXPECT_EQ(order, wantOrder);
    const Chunk *fmt = layout.Find("fmt ");
    const Chunk *data = layout.Find("data");
    ASSERT_TRUE(fmt && data);
    // The header holds the time-expanded rate, for example 384000 / 10 = 38400 Hz for
    // PcmTimeExpanded.
    const int fileRate = fc.rate / fc.timeExpansion;
    // The standard fmt body offsets past the 8-byte chunk header are: format tag +8, channels +10,
    // rate +12, byte rate +16, block align +20, bits per sample +22. Tag 1 is PCM, and 0x5142 is
    // the tag this test requires of Q4V files.
    EXPECT_EQ(U16(bytes, fmt->offset + 8), fc.codeBits ? 0x5142 : 1);
    EXPECT_EQ(U16(bytes, fmt->offset + 10), fileChannels);
    EXPECT_EQ(U32(bytes, fmt->offset + 12), static_cast<uint32_t>(fileRate));
    EXPECT_EQ(U16(bytes, fmt->offset + 22), 16);

    const std::vector<uint8_t> wantBytes = SampleBytes(want);
    if (fc.codeBits == 0) {
      // With PCM, the 12-byte RIFF header and a 24-byte fmt chunk put data at offset 36, with no
      // chunk between them.
      EXPECT_EQ(data->offset, 36u);
      // PCM byte rate is rate × channels × 2 bytes per sample.
      EXPECT_EQ(U32(bytes, fmt->offset + 16), static_cast<uint32_t>(fileRate * fileChannels * 2));
      ASSERT_EQ(data->size, wantBytes.size());
      EXPECT_TRUE(std::equal(wantBytes.begin(), wantBytes.end(), bytes.begin() + data->offset + 8))
          << "the data chunk differs from the input's samples";
      EXPECT_EQ(Soxi("-r", path), std::to_string(fileRate));
      EXPECT_EQ(Soxi("-c", path), std::to_string(fileChannels));
      // soxi -s reports samples per channel, so the interleaved count is divided by the channels.
      EXPECT_EQ(Soxi("-s", path), std::to_string(want.size() / fileChannels));
      const ProgramResult info = RunProgram("sndfile-info", {path});
      EXPECT_EQ(info.status, 0);
      EXPECT_NE(info.out.find("Frames      : " + std::to_string(want.size() / fileChannels)), std::string::npos)
          << info.out;
      // Searching for "rror" catches both "Error" and "error" in sndfile-info's report.
      EXPECT_EQ(info.out.find("rror"), std::string::npos) << info.out;
      EXPECT_EQ(info.out.find("should be"), std::string::npos) << info.out;
    } else {
      const int blockBytes = Q4vBlockBytes(fc.codeBits, frameLength);
      // The fact chunk before data moves it to offset 50.
      EXPECT_EQ(data->offset, 50u);
      // Block align covers one coded block of frameLength samples for each channel.
      EXPECT_EQ(U16(bytes, fmt->offset + 20), fileChannels * blockBytes);
      EXPECT_EQ(U32(bytes, fmt->offset + 16),
                static_cast<uint32_t>(static_cast<int64_t>(fileRate) * blockBytes * fileChannels / frameLength));
      // One coded block per channel per input frame.
      EXPECT_EQ(data->size, frames * fileChannels * blockBytes);
      // The fact chunk counts the 16-bit samples before coding, all channels together.
      EXPECT_EQ(U32(bytes, layout.Find("fact")->offset + 8), want.size());
    }

    // Read back through the program's own reader: the recorder chunk restores the
    // real-time rate, the samples come back exactly (PCM) or within the codec's error.
    FileWav reader(wxFileName(wxString::FromUTF8(path)), ReaderSettingsFromBatch(s, BatchContextOfProcess()), 0);
    ASSERT_TRUE(reader.IsOk()) << reader.GetError();
    EXPECT_EQ(reader.GetError(), wxString());
    EXPECT_EQ(reader.GetSampleRate(), fc.rate);
    EXPECT_EQ(reader.GetChannels(), fileChannels);
    std::vector<int16_t> back;
    int mask, lat, lon, tag;
    // Each ReadFrame returns 256 interleaved samples until it returns null at the end.
    while (const int16_t *frame = reader.ReadFrame(&mask, &lat, &lon, &tag))
      back.insert(back.end(), frame, frame + 256);
    if (fc.codeBits == 0) {
      EXPECT_EQ(back, want);
    } else {
      ExpectWithinCodecError(back, want, fileChannels, frameLength, fc.codeBits);
    }

    std::map<std::string, std::string> g = GuanoOf(bytes);
    // GUANO keeps the real-time rate even where the header rate is time-expanded.
    EXPECT_EQ(g["Samplerate"], std::to_string(fc.rate));
    EXPECT_EQ(g.count("TE"), fc.timeExpansion > 1 ? 1u : 0u);
    if (fc.timeExpansion > 1) {
      EXPECT_EQ(g["TE"], std::to_string(fc.timeExpansion));
    }
    // The digest of the 16-bit samples, before any compression, by an outside MD5.
    EXPECT_EQ(g["QB|Noctivagrant|Fingerprint"], PythonMd5Base64(wantBytes));
    // Base64 of a 16-byte MD5, padding included, is always 24 characters.
    EXPECT_EQ(g["QB|Noctivagrant|Fingerprint"].size(), 24u);
    char length[32];
    // Length is the per-channel sample count over the real-time rate, with six decimals: 500
    // frames of 256 at 256000 Hz give "0.500000".
    snprintf(length, sizeof length, "%.06f", static_cast<double>(frames) * frameLength / fc.rate);
    EXPECT_EQ(g["Length"], length);
    EXPECT_EQ(g["Timestamp"].substr(0, 19), "2020-01-01T12:00:00");
    // The input's "-3.5 151.25" must come back with five decimals on each coordinate.
    EXPECT_EQ(g["Loc Position"], "-3.50000 151.25000");
    EXPECT_EQ(g["Note"], "format test");
    EXPECT_EQ(g["Original Filename"], "F_20200101_120000.wav");
    EXPECT_EQ(g["QB|Noctivagrant|Version"], "5.1.9g");
    EXPECT_EQ(g.count("QB|Noctivagrant|Conversion"), 0u);  // neither QBC nor zero-crossing input
    if (fc.channels == 2 && fc.split) {
      EXPECT_EQ(g["QB|Noctivagrant|Channel"], std::to_string(fileChannel[f]));
      const std::string audio = g["QB|Cricketbox|Audio settings"];
      EXPECT_NE(audio.find(fileChannel[f] == 0 ? "11" : "22"), std::string::npos) << audio;
      EXPECT_EQ(audio.find(fileChannel[f] == 0 ? "22" : "11"), std::string::npos) << audio;
    } else {
      EXPECT_EQ(g.count("QB|Noctivagrant|Channel"), 0u);
    }
    if (fc.codeBits) {
      EXPECT_EQ(g["QB|Noctivagrant|Compression"], "Q4V-" + std::to_string(fc.codeBits));
    } else {
      EXPECT_EQ(g.count("QB|Noctivagrant|Compression"), 0u);
    }
    // No key of the written metadata may begin with "QB|*".
    for (const auto &kv : g) EXPECT_NE(kv.first.compare(0, 4, "QB|*"), 0) << kv.first;

    // The file's database row names it, with its path identifiers.
    bool found = false;
    // Rows of the database begin "R:"; at least one must name this output file.
    for (const std::string &row : DatabaseRows(folder.out, "R:")) found |= row.find(names[f]) != std::string::npos;
    EXPECT_TRUE(found);
  }

  // A profile names the time expansion of its own file: the input's has none, and an
  // output written in real time has none either, so it shares the input's profile.
  const std::vector<std::string> header = DatabaseRows(folder.out, "P=");
  // The single "P=" row names the profile columns; the TE column's index is looked up in it.
  ASSERT_EQ(header.size(), 1u);
  const std::vector<std::string> columns = Cells(header[0]);
  const size_t te = std::find(columns.begin(), columns.end(), "TE") - columns.begin();
  // std::find returns the end when no "TE" column exists, which makes te equal to the size.
  ASSERT_LT(te, columns.size());
  std::vector<std::string> factors;
  for (const std::string &row : DatabaseRows(folder.out, "P:")) {
    const std::vector<std::string> cells = Cells(row);
    ASSERT_EQ(cells.size(), columns.size()) << row;
    // Collects each distinct TE value over all profile rows: the empty one shared by the input and
    // real-time outputs, plus the factor of a time-expanded output.
    if (std::find(factors.begin(), factors.end(), cells[te]) == factors.end()) factors.push_back(cells[te]);
  }
  std::sort(factors.begin(), factors.end());
  std::vector<std::string> wantFactors = {""};
  if (fc.timeExpansion > 1) wantFactors.push_back(std::to_string(fc.timeExpansion));
  EXPECT_EQ(factors, wantFactors);
}

// Eight layouts covering PCM and Q4V, mono, split and interleaved stereo, and time expansion; each
// test is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Layouts, WavFormats,
    ::testing::Values(FormatCase{"PcmMono", 256000, 1, 1, 1, 0}, FormatCase{"PcmStereoSplit", 384000, 2, 1, 1, 0},
                      FormatCase{"PcmStereoInterleaved", 384000, 2, 0, 1, 0},
                      FormatCase{"PcmTimeExpanded", 384000, 1, 1, 10, 0}, FormatCase{"Q4v4Mono", 256000, 1, 1, 1, 4},
                      FormatCase{"Q4v6StereoSplit", 384000, 2, 1, 1, 6},
                      FormatCase{"Q4v8StereoInterleaved", 384000, 2, 0, 1, 8},
                      FormatCase{"Q4v5Mono", 256000, 1, 1, 1, 5}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.label); });

// 136 is the block size the Q4vMono case's byte rate rests on: 136000 bytes per second at 256000
// Hz.
TEST(WavOutput, Q4vFourBitMonoBlocksHold136Bytes) { EXPECT_EQ(Q4vBlockBytes(4, 256), 136); }

// "/output/noise" against clean (calls) and noisy (none) detections.
struct NoiseCase {
  const char *label;
  // noise is the noiseOutput setting. In the table, 0 keeps every file, 1 deletes noisy ones, and
  // 2 moves them below "NOISE/".
  int noise;
  bool calls;
  const char *tag;    // the log line's tag
  const char *where;  // "" final place, "NOISE/" moved, nullptr: no file
};

class WavNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(WavNoise, KeepsDeletesOrMovesWithItsLogLine) {
  PrepareProcess();
  const NoiseCase &nc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  s.noiseOutput = nc.noise;
  std::unique_ptr<Batch> batch = RunNoiseCase(folder, s, nc.calls, nc.tag, nc.where, ".wav");
  // Only the empty string means the file stayed at its final place; nullptr (deleted) and "NOISE/"
  // (moved) both count as scrubbed.
  const bool kept = nc.where != nullptr && *nc.where == '\0';
  const InputFile *in = batch->GetInput(0);
  EXPECT_EQ(in->wavOutputs.load(), kept ? 1 : 0);
  EXPECT_EQ(in->wavScrubbed.load(), kept ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Settings, WavNoise,
                         ::testing::Values(NoiseCase{"KeepNoisy", 0, false, "OK         : ", ""},
                                           NoiseCase{"KeepClean", 0, true, "OK         : ", ""},
                                           NoiseCase{"DeleteNoisy", 1, false, "NOISE      : ", nullptr},
                                           NoiseCase{"DeleteClean", 1, true, "OK         : ", ""},
                                           NoiseCase{"MoveNoisy", 2, false, "NOISE(KEEP): ", "NOISE/"},
                                           NoiseCase{"MoveClean", 2, true, "OK         : ", ""}),
                         [](const ::testing::TestParamInfo<NoiseCase> &info) { return std::string(info.param.label); });

Script QuietScript(int frames, int channels = 1) {
  // QuietScript builds quiet samples for the given frames with a fixed seed.
  Script script;
  script.channels = channels;
  // Passing a rate of 256000 × channels with a duration of frames × 256 over that rate yields
  // frames × 256 interleaved samples. For example, 210 mono frames give 0.21 s.
  script.samples = QuietChannel(256000 * channels, frames * 256.0 / (256000 * channels), 5);
  return script;
}

TEST(WavOutput, LateTagNamesTheFileAndIsNeverNoise) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  s.noiseOutput = 1;
  OutputParts parts;
  Script script = QuietScript(210);
  // Each run is {count, mask, tag}: 100 open frames untagged, 100 tagged 2, then 10 with no
  // channel open, which closes the file after 200 frames.
  script.runs = {{100, 1, 0}, {100, 1, 2}, {10, 0, 0}};
  parts.scripts["T.wav"] = script;
  RunBatch({folder.in + "/T.wav"}, s, &parts);
  // The tag that arrives halfway still names the whole file, and with noiseOutput 1 the quiet,
  // tagged file is kept.
  const std::string tagged = folder.out + "/T_B_00000_000.wav";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"OK         : " + tagged});
  EXPECT_TRUE(FileExists(tagged));
  EXPECT_FALSE(FileExists(folder.out + "/T_00000_000.wav"));
  // 200 open frames of 256 samples at 2 bytes each: 102400 bytes.
  EXPECT_EQ(WalkRiff(ReadBytes(tagged)).Find("data")->size, 200u * 512);
}

// Converted recordings say so; a zero-crossing input is never judged noise (the
// detector does not analyse it).
struct ConversionCase {
  // The table gives the log tag to expect and the Conversion value ("" for none) for each input
  // kind and noise setting.
  const char *label;
  bool qbc, zeroCrossing;
  int noise;
  const char *tag;
  const char *conversion;  // "" = no such key
};

class WavConversions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(WavConversions, AreNamedInTheMetadata) {
  PrepareProcess();
  const ConversionCase &cc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  s.noiseOutput = cc.noise;
  OutputParts parts;
  Script script = QuietScript(100);
  script.runs = {{100, 1, 0}};
  script.qbc = cc.qbc;
  script.zeroCrossing = cc.zeroCrossing;
  parts.scripts["C.wav"] = script;
  RunBatch({folder.in + "/C.wav"}, s, &parts);
  const std::string path = folder.out + "/C_00000_000.wav";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{cc.tag + path});
  // Only a kept file can be read back; a "NOISE" line means it was deleted.
  if (std::string(cc.tag) != "OK         : ") return;
  std::map<std::string, std::string> g = GuanoOf(ReadBytes(path));
  // The Conversion key appears only where the reader reported itself QBC or zero-crossing.
  EXPECT_EQ(g.count("QB|Noctivagrant|Conversion"), *cc.conversion ? 1u : 0u);
  if (*cc.conversion) {
    EXPECT_EQ(g["QB|Noctivagrant|Conversion"], cc.conversion);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WavConversions,
    ::testing::Values(ConversionCase{"Wav", false, false, 0, "OK         : ", ""},
                      ConversionCase{"Qbc", true, false, 0, "OK         : ", "QBC to WAV"},
                      ConversionCase{"ZeroCrossing", false, true, 0, "OK         : ", "ZC to WAV"},
                      ConversionCase{"QuietQbcIsNoise", true, false, 1, "NOISE      : ", ""},
                      ConversionCase{"ZeroCrossingIsNeverNoise", false, true, 1, "OK         : ", "ZC to WAV"}),
    [](const ::testing::TestParamInfo<ConversionCase> &info) { return std::string(info.param.label); });

// Interleaved stereo: one file while either channel is open, judged by the channels
// that held calls, and written with the row of the channel whose end closes it.
TEST(WavOutput, InterleavedDetectionOnChannelOneIsJudgedByItsPulsesAndKeepsItsRow) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  s.noiseOutput = 1;
  s.wavSplit = 0;
  OutputParts parts;
  Script script;
  // Stereo frames hold 128 sample pairs, so each frame is 512 bytes as in mono.
  script.channels = 2;
  // 128 sample pairs per frame: 256,000 Hz stereo keeps 0.5 ms frames.
  const std::vector<int16_t> left = QuietChannel(256000, 0.6, 1);
  // Only the right channel (channel 1) has calls: four from 0.08 s.
  const std::vector<int16_t> right = CallChannel(256000, 0.6, 0.08, 4, 2);
  script.samples = fixtures::Interleave(left, right);
  // Channel 0 alone, then both, then channel 1 alone, then silence.
  script.runs = {{100, 1, 0}, {100, 3, 0}, {800, 2, 0}, {200, 0, 0}};
  parts.scripts["S_20200101_000000.wav"] = script;
  RunBatch({folder.in + "/S_20200101_000000.wav"}, s, &parts);

  const std::string path = folder.out + "/S_20200101_000000_000.wav";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"OK         : " + path});
  const std::vector<uint8_t> bytes = ReadBytes(path);
  const RiffLayout layout = WalkRiff(bytes);
  ASSERT_TRUE(layout.ok) << layout.error;
  EXPECT_EQ(U16(bytes, layout.Find("fmt ")->offset + 10), 2);
  // The file spans the 1000 frames in which any channel is open (100 + 100 + 800); the 200 silent
  // frames are not written.
  EXPECT_EQ(layout.Find("data")->size, 1000u * 512);
  const std::vector<uint8_t> all = SampleBytes(script.samples);
  const std::vector<uint8_t> want(all.begin(), all.begin() + 1000 * 512);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + layout.Find("data")->offset + 8));
  std::map<std::string, std::string> g = GuanoOf(bytes);
  // 1000 frames × 128 pairs over 256000 Hz gives 0.500000 s.
  EXPECT_EQ(g["Length"], "0.500000");
  EXPECT_EQ(g["Timestamp"].substr(0, 19), "2020-01-01T00:00:00");
  // Although both channels were open, exactly one "R:" row names the output.
  int outputRows = 0;
  for (const std::string &row : DatabaseRows(folder.out, "R:"))
    outputRows += row.find("S_20200101_000000_000.wav") != std::string::npos;
  EXPECT_EQ(outputRows, 1);
}

TEST(WavOutput, InterleavedNoiseOnBothChannelsIsDeleted) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  s.noiseOutput = 1;
  s.wavSplit = 0;
  OutputParts parts;
  // 600 quiet stereo frames: both channels open for 300, then channel 1 alone; neither holds
  // calls.
  Script script = QuietScript(600, 2);
  script.runs = {{300, 3, 0}, {300, 2, 0}};
  parts.scripts["Q.wav"] = script;
  RunBatch({folder.in + "/Q.wav"}, s, &parts);
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"NOISE      : " + folder.out + "/Q_00000_000.wav"});
}

// Two inputs that map to one output name both keep their results.
TEST(WavOutput, SecondOutputOfOneNameIsKeptBesideTheFirst) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  OutputParts parts;
  // Different frame counts (50 and 80) tell the two files apart by their data sizes.
  Script a = QuietScript(50), b = QuietScript(80);
  a.runs = {{50, 1, 0}};
  b.runs = {{80, 1, 0}};
  parts.scripts["x.wav"] = a;
  // Both inputs have the stem "x", so both map to x_00000_000.wav, and the second is kept as
  // "_dupA".
  parts.scripts["x.q4v"] = b;
  RunBatch({folder.in + "/x.wav", folder.in + "/x.q4v"}, s, &parts);

  const std::string first = folder.out + "/x_00000_000.wav";
  const std::string second = folder.out + "/x_00000_000_dupA.wav";
  EXPECT_EQ(OutputLogLines(folder.out),
            (std::vector<std::string>{"OK         : " + first, "DUPLICATE? : " + first, "OK         : " + second}));
  EXPECT_EQ(WalkRiff(ReadBytes(first)).Find("data")->size, 50u * 512);
  EXPECT_EQ(WalkRiff(ReadBytes(second)).Find("data")->size, 80u * 512);
  // Both files have their rows, under different path identifiers.
  std::vector<std::string> ids;
  for (const std::string &row : DatabaseRows(folder.out, "R:")) {
    // The path identifier is the first cell after "R:".
    if (row.find("x_00000_000") != std::string::npos) ids.push_back(row.substr(2, row.find(',') - 2));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// Workers racing for the same names: every segment is kept under its own name.
TEST(WavOutput, ParallelWorkersNeverShareAName) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  OutputParts parts;
  std::vector<std::string> inputs;
  // Four extensions in each of three site folders give 12 inputs. Within a folder all four map to
  // r_00000_000.wav, and four workers race for that name.
  for (const char *ext : {"wav", "q4v", "WAV", "Q4V"}) {
    Script script = QuietScript(40);
    script.runs = {{40, 1, 0}};
    parts.scripts[std::string("r.") + ext] = script;
    for (int site = 0; site < 3; ++site) inputs.push_back(folder.in + "/s" + std::to_string(site) + "/r." + ext);
  }
  // Four workers run at once.
  RunBatch(inputs, s, &parts, 4);
  int ok = 0, duplicates = 0;
  for (const std::string &line : OutputLogLines(folder.out)) {
    ok += line.compare(0, 13, "OK         : ") == 0;
    duplicates += line.compare(0, 13, "DUPLICATE? : ") == 0;
  }
  EXPECT_EQ(ok, 12);
  // Per folder, the first name is free and the other three get dupA to dupC.
  EXPECT_EQ(duplicates, 9);  // three of each folder's four
  for (int site = 0; site < 3; ++site) {
    const std::string dir = folder.out + "/s" + std::to_string(site);
    EXPECT_EQ(FilesBelow(dir), (std::vector<std::string>{"r_00000_000.wav", "r_00000_000_dupA.wav",
                                                         "r_00000_000_dupB.wav", "r_00000_000_dupC.wav"}));
  }
  EXPECT_EQ(DatabaseRows(folder.out, "R:").size(), 24u);  // 12 inputs, 12 outputs
}

// A file that cannot be opened, written or committed is logged "ERROR", counted as an
// error of its input, and never shown or counted as written.
struct FailureCase {
  // arrange prepares the output folder before the batch so that one step of writing the output
  // fails.
  const char *label;
  std::function<void(const batchtest::BatchFolder &)> arrange;
  const char *logged;  // path below the output folder
};

class WavFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WavFailures, AreLoggedAsErrors) {
  PrepareProcess();
  const FailureCase &fc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = WavSettings(folder);
  OutputParts parts;
  // 500 frames × 512 bytes is 256000 bytes, over the 100000-byte limit of the Write case.
  Script script = QuietScript(500);
  script.runs = {{500, 1, 0}};
  parts.scripts["E.wav"] = script;
  // The input sits in "sub", so its output goes to "sub" below the output folder, where the
  // arrangements interfere.
  const std::string input = folder.in + "/sub/E.wav";
  fc.arrange(folder);
  std::unique_ptr<Batch> batch = RunBatch({input}, s, &parts);
  // The Write case lifts the file-size limit once the batch is over, so the checks below and the
  // rest of the process are not capped.
  if (std::string(fc.label) == "Write") {
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
  }
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"ERROR      : " + folder.out + fc.logged});
  EXPECT_EQ(batch->GetInput(0)->wavOutputs.load(), 0);
  EXPECT_EQ(batch->GetInput(0)->errors.load(), 1);
  EXPECT_FALSE(FileExists(folder.out + "/sub/E_00000_000.wav"));
  // The failed output adds no row, leaving the input's own "R:" row.
  EXPECT_EQ(DatabaseRows(folder.out, "R:").size(), 1u);  // the input's own row only
}

INSTANTIATE_TEST_SUITE_P(Cases, WavFailures,
                         ::testing::Values(FailureCase{"Open",
                                                       [](const batchtest::BatchFolder &f) {
                                                         // A plain file named "sub" stands where the output's
                                                         // folder must be made, so the output cannot be
                                                         // opened.
                                                         WriteTextFile(f.out + "/sub", "a file where the folder goes");
                                                       },
                                                       "/sub/E_00000_000.wav"},
                                           FailureCase{"Commit",
                                                       [](const batchtest::BatchFolder &f) {
                                                         // A folder occupies the output's final path, so the
                                                         // finished file cannot be put in its place.
                                                         wxFileName::Mkdir(
                                                             wxString::FromUTF8(f.out + "/sub/E_00000_000.wav"), 0755,
                                                             wxPATH_MKDIR_FULL);
                                                       },
                                                       "/sub/E_00000_000.wav"},
                                           FailureCase{"Write",
                                                       [](const batchtest::BatchFolder &) {
                                                         // Files may grow to 100 kB: the 256 kB segment cannot be
                                                         // written.
                                                         signal(SIGXFSZ, SIG_IGN);
                                                         // With SIGXFSZ ignored, a write past the soft limit
                                                         // fails with an error instead of ending the process;
                                                         // the hard limit stays unlimited so it can be raised
                                                         // again.
                                                         struct rlimit small = {100000, RLIM_INFINITY};
                                                         setrlimit(RLIMIT_FSIZE, &small);
                                                       },
                                                       "/sub/E_00000_000.wav"}),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                           // The label names each instantiated case.
                           return std::string(info.param.label);
                         });

}  // namespace output_wav_test
