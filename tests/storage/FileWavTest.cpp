#include "ReaderTestUtil.h"
#include "tests/foundation/FakeCloudStore.h"
#include "tests/foundation/StorageTestUtil.h"

#include "fixtures/RiffFixtures.h"
#include "storage/FileWav.h"
#include "storage/Q4vCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

using namespace fixtures;

namespace file_wav_test {

class WavTest : public ::testing::Test {
protected:
  wxString Write(const std::string &name, const Bytes &bytes) {
    const wxString path = dir_ / wxString::FromUTF8(name);
    EXPECT_TRUE(WriteBytes(path.utf8_str().data(), bytes));
    return path;
  }
  std::unique_ptr<FileWav> Open(const std::string &name, const Bytes &bytes, int te = 0, double fuzz = 0,
                                bool removeDc = false, bool writable = false) {
    const wxString path = Write(name, bytes);
    ReaderSettings settings = PlainReaderSettings(fuzz, removeDc);
    settings.globalMode = globalMode_;
    return std::make_unique<FileWav>(wxFileName(path), settings, te, writable);
  }

  ScratchDir dir_;
  int globalMode_ = 0;  // 0 = bats, other = audible
};

std::vector<int16_t> Ramp(int n, int channels = 1, int step = 37) {
  std::vector<int16_t> x(static_cast<size_t>(n) * channels);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>((static_cast<int>(i) * step) % 60000 - 30000);
  return x;
}

// ---------------------------------------------------------------- outside check against sox

struct SoxCase {
  const char *name;
  bool aiff;
  int channels;
  int bits;
  int frames;  // per channel
};

class WavAgainstSox : public WavTest, public ::testing::WithParamInterface<SoxCase> {};

// sox decodes PCM WAV and AIFF independently; its 16-bit little-endian
// stream is exactly what the reader must deliver (less the final partial
// frame) and digest (all of it).
TEST_P(WavAgainstSox, SamplesAndDigestMatchSox) {
  const SoxCase c = GetParam();
  auto samples = NoiseSamples(c.frames, 6000, 11, c.channels);
  Bytes bytes;
  if (c.aiff) {
    AiffParts layout;
    layout.channels = c.channels;
    layout.bits = c.bits;
    layout.sampleRate = 250000;
    layout.samples = samples;
    bytes = BuildAiff(layout);
  } else {
    WavParts layout;
    layout.channels = c.channels;
    layout.bits = c.bits;
    layout.sampleRate = 250000;
    layout.samples = samples;
    layout.guano = GuanoText({{"Note", "sox check"}});
    bytes = BuildWav(layout);
  }
  const std::string file = std::string(c.name) + (c.aiff ? ".aif" : ".wav");
  const wxString path = Write(file, bytes);
  int status = 0;
  const std::string raw =
      CommandOutput("sox -D '" + std::string(path.utf8_str()) + "' -t raw -e signed -b 16 -L - 2>/dev/null", &status);
  ASSERT_EQ(status, 0) << "sox failed on " << file;
  std::vector<int16_t> expected(raw.size() / 2);
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  ASSERT_EQ(expected.size(), static_cast<size_t>(c.frames) * c.channels);

  FileWav reader(wxFileName(path), PlainReaderSettings(), 0);
  ASSERT_TRUE(reader.IsOk()) << reader.GetError();
  EXPECT_EQ(reader.GetError(), "");
  EXPECT_EQ(reader.GetChannels(), c.channels);
  EXPECT_EQ(reader.GetFrameLength() * reader.GetChannels(), 256);
  EXPECT_EQ(reader.GetSampleCount(), c.frames);
  const DrainedFrames d = Drain(reader);
  const size_t whole = expected.size() / 256 * 256;
  EXPECT_EQ(d.samples.size(), whole);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_TRUE(d.nullAgain);
  EXPECT_EQ(DigestOf(reader), Md5OfSamples(expected));
  for (int m : d.masks) EXPECT_EQ(m, (1 << c.channels) - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WavAgainstSox,
    ::testing::Values(SoxCase{"wav16mono", false, 1, 16, 1000}, SoxCase{"wav16stereo", false, 2, 16, 700},
                      // An odd 8-bit sample count: the pad byte must not become a sample.
                      SoxCase{"wav8mono_odd", false, 1, 8, 1025}, SoxCase{"wav8stereo", false, 2, 8, 640},
                      SoxCase{"aiff16mono", true, 1, 16, 999}, SoxCase{"aiff16stereo", true, 2, 16, 512},
                      SoxCase{"aiff8mono_odd", true, 1, 8, 769}),
    [](const ::testing::TestParamInfo<SoxCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- samples and frames

TEST_F(WavTest, EightBitValuesAndStereoFrames) {
  ByteBuilder bytes8;
  for (int i = 0; i < 256; ++i) bytes8.U8(i % 3 == 0 ? 0 : (i % 3 == 1 ? 128 : 255));
  auto wav = Open("b8.wav", RiffFile({PcmFmtChunk(1, 250000, 8), DataChunk8(bytes8.Data())}));
  ASSERT_TRUE(wav->IsOk()) << wav->GetError();
  const DrainedFrames d = Drain(*wav);
  ASSERT_EQ(d.frames, 1);
  EXPECT_EQ(d.samples[0], -32768);
  EXPECT_EQ(d.samples[1], 0);
  EXPECT_EQ(d.samples[2], 32512);

  auto aiff = Open("b8.aif", FormFile({CommChunk(2, 128, 8, 250000), SsndChunk(Bytes(256, 0x80))}));
  ASSERT_TRUE(aiff->IsOk()) << aiff->GetError();
  EXPECT_EQ(aiff->GetFrameLength(), 128);
  const DrainedFrames a = Drain(*aiff);
  ASSERT_EQ(a.frames, 1);
  EXPECT_EQ(a.samples[0], -32768);
  EXPECT_EQ(a.masks[0], 3);
}

TEST_F(WavTest, ThousandSamplesGiveThreeFramesAndADigestOfAll) {
  const auto x = Ramp(1000);
  WavParts layout;
  layout.samples = x;
  auto r = Open("k.wav", BuildWav(layout));
  ASSERT_TRUE(r->IsOk());
  EXPECT_EQ(r->GetAudioDigest(), nullptr);  // not before the end
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(d.frames, 3);
  EXPECT_TRUE(d.nullAgain);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), x.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(x));
  EXPECT_EQ(r->GetBytePosition(), 44 + 3 * 256 * 2);
}

// A read that fails part-way (an object store that stopped answering) is not a
// recording that ends early: the reader stops being ok and says why. A cut-off file
// read to its end stays ok.
TEST_F(WavTest, ReadFailingMidwayIsNotTheEnd) {
  const auto x = Ramp(40000);
  WavParts layout;
  layout.samples = x;
  const Bytes bytes = BuildWav(layout);
  ScopedFakeStore fake;
  fake.store.Put("in/a.wav", std::string(bytes.begin(), bytes.end()));
  fake.store.failReadAt = 44 + 30000;
  FileWav failing(wxFileName("/@/in/a.wav"), PlainReaderSettings(0, false), 0, false);
  ASSERT_TRUE(failing.IsOk()) << failing.GetError();
  const DrainedFrames d = Drain(failing);
  EXPECT_LT(d.frames, 15000 / 256 + 1);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), x.begin()));
  EXPECT_FALSE(failing.IsOk());
  EXPECT_TRUE(failing.HasReadFailure());
  EXPECT_NE(failing.GetError().Find("Read of samples failed"), wxNOT_FOUND) << failing.GetError();

  const Bytes cut(bytes.begin(), bytes.begin() + 44 + 30000);
  auto r = Open("cut.wav", cut);
  ASSERT_TRUE(r->IsOk());
  EXPECT_EQ(Drain(*r).frames, 15000 / 256);
  EXPECT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_FALSE(r->HasReadFailure());
}

// A file the layer below cannot deliver is a failed read with its cause, wherever it
// fails: opening it in the store, in its header, in a chunk after the audio, or a local
// file that cannot be read at all. A file that is merely short or damaged is not.
TEST_F(WavTest, ReadFailuresNameTheirCause) {
  WavParts layout;
  layout.samples = Ramp(40000);
  layout.guano = "GUANO|Version: 1.0\nNote: after the audio\n";
  const Bytes bytes = BuildWav(layout);
  ScopedFakeStore fake;
  fake.store.Put("in/a.wav", std::string(bytes.begin(), bytes.end()));
  const struct {
    const char *name;
    std::string path;
    int64_t failAt;
    bool readFailure;
    const char *said;  // the start of the error text
  } cases[] = {
      {"missing object", "/@/in/none.wav", -1, true, "open failed: Not found: in/none.wav"},
      {"header", "/@/in/a.wav", 4, true, "read failed: fetch failed"},
      {"chunk after the audio", "/@/in/a.wav", 44 + 80000 + 4, true, "read failed: fetch failed"},
      {"a folder", std::string(dir_.Path().utf8_str()), -1, true, "read failed: Is a directory"},
      {"cut short on the card", std::string(Write("short.wav", Bytes(bytes.begin(), bytes.begin() + 9)).utf8_str()), -1,
       false, "read failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.store.failReadAt = c.failAt;
    FileWav r(wxFileName(wxString::FromUTF8(c.path)), PlainReaderSettings(0, false), 0, false);
    EXPECT_FALSE(r.IsOk());
    EXPECT_EQ(r.HasReadFailure(), c.readFailure);
    EXPECT_TRUE(r.GetError().StartsWith(c.said)) << r.GetError();
  }
}

// ---------------------------------------------------------------- time expansion

struct TeCase {
  const char *name;
  uint32_t rate;
  int override_;
  int globalMode;
  Bytes qbmd;
  std::string guano;
  std::string hiddenText;  // in the fmt extension
  int factor;
  bool assumed = false;  // ten taken from the rate alone
};

class WavTimeExpansion : public WavTest, public ::testing::WithParamInterface<TeCase> {};

TEST_P(WavTimeExpansion, Factor) {
  const TeCase c = GetParam();
  globalMode_ = c.globalMode;
  std::vector<Chunk> chunks;
  Chunk fmt = PcmFmtChunk(1, c.rate, 16);
  if (!c.hiddenText.empty()) {
    const Bytes ext = FmtExtension(c.hiddenText);
    fmt.payload.insert(fmt.payload.end(), ext.begin(), ext.end());
  }
  chunks.push_back(fmt);
  chunks.push_back(DataChunk16(Ramp(512)));
  if (!c.qbmd.empty()) chunks.push_back(QbmdChunk(c.qbmd));
  if (!c.guano.empty()) chunks.push_back(GuanChunk(c.guano));
  auto r = Open(std::string(c.name) + ".wav", RiffFile(chunks), c.override_);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetTimeExpansion(), c.factor);
  EXPECT_EQ(r->GetSampleRate(), static_cast<int>(c.rate) * c.factor);
  EXPECT_EQ(r->GetStoredSampleRate(), static_cast<int>(c.rate));
  EXPECT_EQ(r->IsTimeExpansionAssumed(), c.assumed);
}

INSTANTIATE_TEST_SUITE_P(Cases, WavTimeExpansion,
                         ::testing::Values(TeCase{"slow_default", 44100, 0, 0, {}, "", "", 10, true},
                                           TeCase{"fast_default", 250000, 0, 0, {}, "", "", 1},
                                           TeCase{"at_96k", 96000, 0, 0, {}, "", "", 10, true},
                                           TeCase{"override", 44100, 5, 0, {}, "", "", 5},
                                           TeCase{"audible_mode", 44100, 0, 1, {}, "", "", 1},
                                           TeCase{"recorder_chunk", 44100, 0, 0, QbmdRecord(16), "", "", 16},
                                           TeCase{"override_beats_chunk", 44100, 8, 0, QbmdRecord(16), "", "", 8},
                                           TeCase{"guano_te", 48000, 0, 0, {}, GuanoText({{"TE", "8"}}), "", 8},
                                           TeCase{"guano_te_zero", 48000, 0, 0, {}, GuanoText({{"TE", "0"}}), "", 1},
                                           TeCase{
                                               "hidden_text", 44100, 0, 0, {}, "", HiddenFmtText(10, "hello note"), 10},
                                           TeCase{"hidden_text_fast", 192000, 0, 0, {}, "", HiddenFmtText(10, "x"), 1}),
                         [](const ::testing::TestParamInfo<TeCase> &i) { return std::string(i.param.name); });

TEST_F(WavTest, HiddenNoteAndMetadataChunks) {
  Chunk fmt = PcmFmtChunk(1, 44100, 16);
  const Bytes ext = FmtExtension(HiddenFmtText(10, "hello note"));
  fmt.payload.insert(fmt.payload.end(), ext.begin(), ext.end());
  auto r =
      Open("meta.wav", RiffFile({fmt, GuanChunk(GuanoText({{"Species Manual ID", "MYLU"}})), DataChunk16(Ramp(300))}));
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_TRUE(r->HasGuano());
  EXPECT_EQ(r->info.notes, "hello note");
  EXPECT_EQ(r->meta.Get("Note"), "hello note");
  EXPECT_EQ(r->meta.Get("Species Manual ID"), "MYLU");
  EXPECT_EQ(r->meta.Get("QB|*NCHANNELS"), "1");
  EXPECT_EQ(r->meta.Get("Original Filename"), "meta.wav");
  EXPECT_EQ(r->meta.Get("Samplerate"), "441000");
}

// A recorder's position 40.12300 must not come back as 4012299.
TEST_F(WavTest, FramePositionIsRounded) {
  WavParts layout;
  layout.samples = Ramp(512);
  layout.qbmd = QbmdRecord(0, "WGS84,40.12300,N,105.12345,W");
  auto r = Open("gps.wav", BuildWav(layout));
  ASSERT_TRUE(r->IsOk());
  const DrainedFrames d = Drain(*r);
  ASSERT_EQ(d.frames, 2);
  EXPECT_EQ(d.latitudes[1], 4012300);
  EXPECT_EQ(d.longitudes[1], -10512345);
  EXPECT_EQ(d.tags[1], 0);

  // A position known only from GUANO reaches the frames through the merge.
  layout.qbmd.clear();
  layout.guano = GuanoText({{"Loc Position", "-33.86785 151.20732"}});
  auto fromGuano = Open("guanogps.wav", BuildWav(layout));
  const DrainedFrames g = Drain(*fromGuano);
  EXPECT_EQ(g.latitudes[0], -3386785);
  EXPECT_EQ(g.longitudes[0], 15120732);

  layout.guano.clear();
  auto none = Open("nogps.wav", BuildWav(layout));
  const DrainedFrames n = Drain(*none);
  EXPECT_EQ(n.latitudes[0], 0);
  EXPECT_EQ(n.longitudes[0], 0);
}

TEST_F(WavTest, RemoveDcUsesTheRunningMeanIncludingTheFrame) {
  std::vector<int16_t> constant(1024, 1000);
  std::vector<int16_t> wobble(1024);
  for (size_t i = 0; i < wobble.size(); ++i) wobble[i] = static_cast<int16_t>(1000 + (i % 2 ? 500 : -500));
  for (const auto &x : {constant, wobble}) {
    WavParts layout;
    layout.samples = x;
    auto r = Open("dc.wav", BuildWav(layout), 0, 0, true);
    ASSERT_TRUE(r->IsOk());
    const DrainedFrames d = Drain(*r);
    ASSERT_EQ(d.frames, 4);
    for (size_t i = 0; i < d.samples.size(); ++i) ASSERT_EQ(d.samples[i], x[i] - 1000) << i;
    EXPECT_EQ(DigestOf(*r), Md5OfSamples(x));  // digest before the DC removal
  }
}

// ---------------------------------------------------------------- tolerated layouts

struct LayoutCase {
  const char *name;
  Bytes bytes;
  size_t frames;        // frames expected
  bool warned = false;  // the reader says what it took on trust
};

std::vector<LayoutCase> TolerantLayouts() {
  const auto x = Ramp(1024);
  const auto xs = Ramp(512, 2);
  const Chunk fmt = PcmFmtChunk(1, 250000, 16);
  const Chunk data = DataChunk16(x);
  std::vector<LayoutCase> cases;
  cases.push_back({"riff_size_past_end", RiffFile({fmt, data}, "WAVE", 4 + 36 + 2048 + 4), 4});
  Bytes lead = RiffFile({MakeChunk("idx1", Bytes(10, 7))}, "AVI ");
  const Bytes wav = RiffFile({fmt, data});
  lead.insert(lead.end(), wav.begin(), wav.end());
  cases.push_back({"leading_foreign_riff", lead, 4});
  // Declared 4000 bytes more than the file holds: the frames present.
  Chunk longData = data;
  longData.declaredSize = 2048 + 4000;
  cases.push_back({"data_past_end", RiffFile({fmt, longData}, "WAVE", 36 + 2048 + 4000), 4});
  Chunk huge = data;
  huge.declaredSize = 0xFFFFFFF0;
  cases.push_back({"data_size_huge", RiffFile({fmt, huge}, "WAVE", 0xFFFFFFFF), 4});
  cases.push_back({"guan_before_data", RiffFile({fmt, GuanChunk(GuanoText({{"TE", "1"}})), data}), 4});
  cases.push_back({"empty_data_first", RiffFile({fmt, DataChunk16({}), MakeChunk("junk", Bytes(3, 1)), data}), 4});
  // A writer that never finished its header: sizes of 0 in front of the audio.
  Chunk unsized = data;
  unsized.declaredSize = 0;
  cases.push_back({"data_size_zero", RiffFile({fmt, unsized}, "WAVE", 36), 4, true});
  cases.push_back({"riff_and_data_size_zero", RiffFile({fmt, unsized}, "WAVE", 0), 4, true});
  cases.push_back({"riff_size_zero", RiffFile({fmt, data}, "WAVE", 0), 4});
  cases.push_back(
      {"odd_chunks", RiffFile({MakeChunk("LIST", Bytes(7, 'a')), fmt, MakeChunk("junk", Bytes(1, 0)), data}), 4});
  cases.push_back(
      {"stereo_declared_mono_align", RiffFile({FmtChunk(1, 2, 250000, 500000, 2, 16), DataChunk16(xs)}), 4});
  cases.push_back({"zero_block_align", RiffFile({FmtChunk(1, 1, 250000, 500000, 0, 16), data}), 4});
  Chunk ssnd = SsndChunk(AiffSampleBytes(x, 16));
  ssnd.declaredSize = 8 + 2048 + 6000;
  cases.push_back(
      {"aiff_ssnd_past_end", FormFile({CommChunk(1, 4000, 16, 250000), ssnd}, "AIFF", 4 + 26 + 16 + 2048 + 6000), 4});
  cases.push_back({"missing_last_pad_byte",
                   RiffFile({fmt, data, MakeChunk("note", Bytes(5, 'n'))}, "WAVE", 36 + 2048 + 8 + 8 + 5), 4});
  return cases;
}

class WavTolerates : public WavTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WavTolerates, ReadsTheFramesPresent) {
  const LayoutCase c = GetParam();
  auto r = Open(std::string(c.name) + ".wav", c.bytes);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetError(), "");
  // Sizes that run past the file do not lengthen the recording, nor one of 0 shorten
  // it (which is said).
  EXPECT_EQ(r->GetSampleCount() * r->GetChannels(), 1024);
  EXPECT_EQ(!r->GetWarning().empty(), c.warned) << r->GetWarning();
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(static_cast<size_t>(d.frames), c.frames);
  const auto expected = r->GetChannels() == 2 ? Ramp(512, 2) : Ramp(1024);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(expected, d.samples.size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavTolerates, ::testing::ValuesIn(TolerantLayouts()),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

// Headers as other programs write them: ffmpeg's extensible header above 48 kHz (with
// its LIST and bext chunks), its RF64-"auto" layout (a JUNK chunk kept for a 64-bit
// header in front of "fmt ") and that 64-bit header itself, its pipe output (sizes left at 0xFFFFFFFF or 0), and AIFF
// written to a pipe (every size 0). Each reads as the samples written.
struct OutsideCase {
  const char *name;
  Bytes bytes;
  int channels;
  int rate;
  std::vector<int16_t> samples;  // what the file holds, as 16-bit values
  bool warned;                   // a header never finished is said
};

std::vector<OutsideCase> OutsideHeaders() {
  // 8-bit bytes of every value, and what they read as: unsigned in WAVE, signed in AIFF.
  Bytes raw8(1000);
  for (size_t i = 0; i < raw8.size(); ++i) raw8[i] = static_cast<uint8_t>((i * 71 + 5) & 0xFF);
  std::vector<int16_t> wave8, aiff8;
  for (uint8_t b : raw8) {
    wave8.push_back(static_cast<int16_t>((b - 128) * 256));
    aiff8.push_back(static_cast<int16_t>(static_cast<int8_t>(b) * 256));
  }
  const std::vector<int16_t> mono = Ramp(1000, 1, 97), stereo = Ramp(700, 2, 131);
  const Chunk list = MakeChunk("LIST", ByteBuilder().Text("INFOISFT").U32LE(14).Text("Lavf59.27.100").U8(0).Take());
  const Chunk bext = MakeChunk("bext", Bytes(602, 0));
  const Chunk junk = MakeChunk("JUNK", Bytes(28, 0));
  Chunk pipeData = DataChunk16(stereo);
  pipeData.declaredSize = 0xFFFFFFFF;
  Chunk zeroData = DataChunk8(raw8);
  zeroData.declaredSize = 0;
  // The 64-bit form a writer past 4 GiB turns the JUNK chunk into: "RF64", the sizes
  // in "ds64", 0xFFFFFFFF in their 32-bit fields; the chunk after the audio is none of it.
  Chunk longData = DataChunk16(mono);
  longData.declaredSize = 0xFFFFFFFF;
  const Chunk ds64 =
      MakeChunk("ds64", ByteBuilder().U32LE(0).U32LE(0).U32LE(2000).U32LE(0).U32LE(1000).U32LE(0).U32LE(0).Take());
  Bytes rf64 = RiffFile({ds64, ExtensibleFmtChunk(1, 250000, 16, 16), longData, list}, "WAVE", 0xFFFFFFFF);
  PutBytes(rf64, 0, {'R', 'F', '6', '4'});
  Chunk ssnd16 = SsndChunk(AiffSampleBytes(mono, 16));
  ssnd16.declaredSize = 0;
  Chunk ssnd8 = SsndChunk(raw8);
  ssnd8.declaredSize = 0;
  return {
      {"extensible_16_250k", RiffFile({ExtensibleFmtChunk(1, 250000, 16, 16), list, DataChunk16(mono)}), 1, 250000,
       mono, false},
      {"extensible_16_stereo_384k", RiffFile({ExtensibleFmtChunk(2, 384000, 16, 16), DataChunk16(stereo)}), 2, 384000,
       stereo, false},
      {"extensible_8_250k", RiffFile({ExtensibleFmtChunk(1, 250000, 8, 8), list, DataChunk8(raw8)}), 1, 250000, wave8,
       false},
      {"extensible_8_stereo_384k", RiffFile({ExtensibleFmtChunk(2, 384000, 8, 8), DataChunk8(raw8)}), 2, 384000, wave8,
       false},
      {"extensible_with_bext", RiffFile({bext, ExtensibleFmtChunk(1, 384000, 16, 16), list, DataChunk16(mono)}), 1,
       384000, mono, false},
      {"rf64_auto_layout", RiffFile({junk, ExtensibleFmtChunk(1, 250000, 16, 16), list, DataChunk16(mono)}), 1, 250000,
       mono, false},
      {"rf64_form", rf64, 1, 250000, mono, false},
      {"pipe_sizes_placeholder", RiffFile({ExtensibleFmtChunk(2, 384000, 16, 16), list, pipeData}, "WAVE", 0xFFFFFFFF),
       2, 384000, stereo, false},
      {"pipe_sizes_zero", RiffFile({junk, ExtensibleFmtChunk(1, 250000, 8, 8), zeroData}, "WAVE", 0), 1, 250000, wave8,
       true},
      {"aiff_pipe_16_250k", FormFile({CommChunk(1, 0, 16, 250000), ssnd16}, "AIFF", 0), 1, 250000, mono, true},
      {"aiff_pipe_8_stereo_384k", FormFile({CommChunk(2, 0, 8, 384000), ssnd8}, "AIFF", 0), 2, 384000, aiff8, true},
  };
}

class WavOutsideHeaders : public WavTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(WavOutsideHeaders, ReadAsTheSamplesWritten) {
  const OutsideCase c = GetParam();
  auto r = Open(std::string(c.name) + ".wav", c.bytes);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetError(), "");
  EXPECT_EQ(r->GetChannels(), c.channels);
  EXPECT_EQ(r->GetSampleRate(), c.rate);
  EXPECT_EQ(r->GetSampleCount() * c.channels, static_cast<int>(c.samples.size()));
  EXPECT_EQ(!r->GetWarning().empty(), c.warned) << r->GetWarning();
  if (c.warned) {
    EXPECT_NE(r->GetWarning().Find("declares 0 bytes"), wxNOT_FOUND) << r->GetWarning();
  }
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(static_cast<size_t>(d.frames), c.samples.size() / 256);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), c.samples.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(c.samples));
}

INSTANTIATE_TEST_SUITE_P(Writers, WavOutsideHeaders, ::testing::ValuesIn(OutsideHeaders()),
                         [](const ::testing::TestParamInfo<OutsideCase> &i) { return std::string(i.param.name); });

// What the extensible header says and this reader does not read is named in words.
TEST_F(WavTest, ExtensibleHeadersNotReadAreNamed) {
  const Chunk data = DataChunk16(Ramp(600));
  const struct {
    const char *name;
    Chunk fmt;
    const char *message;
  } cases[] = {
      {"pcm_24", ExtensibleFmtChunk(1, 250000, 24, 24), "extensible WAV with 24-bit samples is not supported"},
      {"pcm_32", ExtensibleFmtChunk(2, 384000, 32, 32), "extensible WAV with 32-bit samples is not supported"},
      {"float_32", ExtensibleFmtChunk(1, 250000, 32, 32, 3),
       "extensible WAV with 32-bit floating-point samples is not supported"},
      {"float_64", ExtensibleFmtChunk(1, 250000, 64, 64, 3),
       "extensible WAV with 64-bit floating-point samples is not supported"},
      {"pcm_12_in_16", ExtensibleFmtChunk(1, 250000, 16, 12),
       "extensible WAV with 12 valid bits in 16-bit samples is not supported"},
      {"a_law", ExtensibleFmtChunk(1, 250000, 8, 8, 6), "extensible WAV with A-law samples is not supported"},
      {"unknown_tag", ExtensibleFmtChunk(1, 250000, 16, 16, 0x1234),
       "extensible WAV with a sub-format this program does not know is not supported"},
      {"foreign_guid",
       [] {
         Chunk f = ExtensibleFmtChunk(1, 250000, 16, 16);
         f.payload.back() ^= 0xFF;
         return f;
       }(),
       "extensible WAV with a sub-format this program does not know is not supported"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(std::string(c.name) + ".wav", RiffFile({c.fmt, data}));
    EXPECT_FALSE(r->IsOk());
    EXPECT_EQ(r->GetError(), c.message);
  }
  // A plain tag the reader has a name for says it beside the number.
  auto f = Open("float.wav", RiffFile({FmtChunk(3, 1, 250000, 1000000, 4, 32), data}));
  EXPECT_EQ(f->GetError(), "Unsupported WAV format 3 (floating-point samples)");
}

// A reader is ok once it found its first sample: a chunk damaged after the
// audio (a second format chunk, a header cut by the end of the card) leaves
// its message in the error text but the recording readable.
TEST_F(WavTest, DamageAfterTheAudioKeepsTheRecordingReadable) {
  const auto x = Ramp(1024);
  const Chunk fmt = PcmFmtChunk(1, 250000, 16);
  const Chunk data = DataChunk16(x);
  Chunk cutFact = MakeChunk("fact", Bytes());
  cutFact.declaredSize = 4;
  Chunk ssnd = SsndChunk(AiffSampleBytes(x, 16));
  const Chunk comm = CommChunk(1, 1024, 16, 250000);
  const struct {
    const char *name;
    Bytes bytes;
    const char *message;
  } cases[] = {
      {"second_fmt", RiffFile({fmt, data, fmt}), "Multiple format headers"},
      {"cut_fact", RiffFile({fmt, data, cutFact}, "WAVE", 0xFFFFFFFF), "Failed to read format header"},
      {"aiff_second_comm", FormFile({comm, ssnd, comm}), "Multiple format headers"},
  };
  for (const auto &c : cases) {
    auto r = Open(std::string(c.name) + ".wav", c.bytes);
    ASSERT_TRUE(r->IsOk()) << c.name << ": " << r->GetError();
    EXPECT_NE(r->GetError().Find(c.message), wxNOT_FOUND) << c.name << ": " << r->GetError();
    const DrainedFrames d = Drain(*r);
    EXPECT_EQ(d.frames, 4) << c.name;
    EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), x.begin())) << c.name;
    EXPECT_EQ(DigestOf(*r), Md5OfSamples(x)) << c.name;
  }
}

// ---------------------------------------------------------------- damaged files

struct DamageCase {
  const char *name;
  Bytes bytes;
  const char *message;  // a part of the error text
};

Bytes Cut(Bytes b, size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

std::vector<DamageCase> DamagedFiles() {
  const auto x = Ramp(600);
  const Chunk fmt = PcmFmtChunk(1, 250000, 16);
  const Chunk data = DataChunk16(x);
  const Bytes good = RiffFile({fmt, data});
  Q4vParts q;
  q.samples = Ramp(512);
  const Bytes q4v = BuildQ4v(q);
  const Bytes goodAiff = BuildAiff(AiffParts{1, 48000, 16, Ramp(300), 0});
  auto comm = [](int ch, int bits, Bytes rate) {
    ByteBuilder b;
    b.U16BE(ch).U32BE(300).U16BE(bits).Append(rate);
    return MakeChunk("COMM", b.Take());
  };
  Chunk longFmt = fmt;
  longFmt.payload.resize(40);
  longFmt.declaredSize = 0x7FFFFFF0;
  Chunk longGuan = GuanChunk("GUANO|Version:1.0\n");
  longGuan.declaredSize = 0xFFFFFFF0;

  std::vector<DamageCase> cases = {
      {"empty_file", {}, "read failed"},
      {"truncated_header", Cut(good, 9), "read failed"},
      {"not_riff",
       [&] {
         Bytes b = good;
         b[3] = 'X';
         return b;
       }(),
       "bad header"},
      {"foreign_riff_only", RiffFile({fmt, data}, "WAVX"), "read failed"},
      {"aifc", FormFile({}, "AIFC"), "bad header"},
      // Forms in front whose sizes, summed in 32 bits, wrap back onto the first.
      {"foreign_form_wrapping_to_itself",
       ByteBuilder()
           .Text("RIFF")
           .U32LE(0xFFFFFFF8)
           .U32LE(0)
           .Text("RIFF")
           .U32LE(0x80000000)
           .U32LE(0x02000000)
           .U16LE(0)
           .Take(),
       "read failed"},
      {"foreign_form_reaching_past_4_gb", ByteBuilder().Text("RIFF").U32LE(0xFFFFFFFF).Text("JUNK").Append(good).Take(),
       "read failed"},
      {"truncated_in_fmt", Cut(good, 26), "Failed to read format header"},
      {"no_fmt", RiffFile({data}), "No format header found"},
      {"fmt_after_data", RiffFile({data, fmt}), "No format header found"},
      {"two_fmt", RiffFile({fmt, fmt, data}), "Multiple format headers"},
      {"tag_3", RiffFile({FmtChunk(3, 1, 250000, 1000000, 4, 32), data}), "Unsupported WAV format"},
      {"tag_extensible", RiffFile({FmtChunk(0xFFFE, 1, 250000, 500000, 2, 16), data}), "Unsupported WAV format"},
      {"three_channels", RiffFile({FmtChunk(1, 3, 250000, 1500000, 6, 16), data}), "Unsupported channel count"},
      {"zero_channels", RiffFile({FmtChunk(1, 0, 250000, 0, 0, 16), data}), "Unsupported channel count"},
      {"bits_24", RiffFile({FmtChunk(1, 1, 250000, 750000, 3, 24), data}), "Not an 8-bit or 16-bit WAV file"},
      {"sizes_disagree", RiffFile({FmtChunk(1, 1, 250000, 400000, 2, 16), data}), "Not an 8-bit or 16-bit WAV file"},
      {"rate_zero", RiffFile({FmtChunk(1, 1, 0, 0, 2, 16), data}), "Unsupported sample rate"},
      {"no_data", RiffFile({fmt}), "No data chunk"},
      {"only_empty_data", RiffFile({fmt, DataChunk16({})}), "No data chunk"},
      {"fmt_size_huge", RiffFile({longFmt, data}, "WAVE", 0xFFFFFFFF), "Read past format chunk failed"},
      {"guan_size_huge_then_nothing", RiffFile({fmt, longGuan}, "WAVE", 0xFFFFFFFF), "No data chunk"},
      {"q4v_no_fact",
       RiffFile({FmtChunk(0x5142, 1, 384000, 204000, 136, 16, {0, 0}), MakeChunk("data", Bytes(272, 0))}),
       "No fact header found"},
      {"q4v_code_bits_too_wide",
       RiffFile({FmtChunk(0x5142, 1, 384000, 96000000, 2000, 16, {0, 0}), FactChunk(256),
                 MakeChunk("data", Bytes(2000, 0))}),
       "Unsupported Q4V block layout"},
      {"q4v_byte_rate_zero",
       RiffFile({FmtChunk(0x5142, 1, 384000, 0, 136, 16, {0, 0}), FactChunk(256), MakeChunk("data", Bytes(136, 0))}),
       "Unsupported Q4V block layout"},
      {"q4v_one_sample_blocks",
       RiffFile(
           {FmtChunk(0x5142, 1, 384000, 384000 * 8, 8, 16, {0, 0}), FactChunk(256), MakeChunk("data", Bytes(136, 0))}),
       "Unsupported Q4V block layout"},
      {"q4v_block_off_word_grid",
       RiffFile(
           {FmtChunk(0x5142, 1, 384000, 205500, 137, 16, {0, 0}), FactChunk(256), MakeChunk("data", Bytes(137, 0))}),
       "Unsupported Q4V block layout"},
      {"q4v_truncated_header", Cut(q4v, 30), "Failed to read format header"},
      {"aiff_truncated_comm", Cut(goodAiff, 22), "Failed to read comm header"},
      {"aiff_rate_below_one",
       FormFile({comm(1, 16, {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}), SsndChunk(Bytes(600, 0))}),
       "Unsupported sample rate"},
      {"aiff_rate_zero", FormFile({comm(1, 16, Bytes(10, 0)), SsndChunk(Bytes(600, 0))}), "Unsupported sample rate"},
      {"aiff_rate_exponent_huge",
       FormFile({comm(1, 16, {0x40, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0}), SsndChunk(Bytes(600, 0))}),
       "Unsupported AIFF sample rate"},
      {"aiff_rate_negative",
       FormFile({comm(1, 16, {0xC0, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}), SsndChunk(Bytes(600, 0))}),
       "Unsupported AIFF sample rate"},
      {"aiff_bits_24", FormFile({comm(1, 24, Extended80(48000)), SsndChunk(Bytes(900, 0))}),
       "Not an 8-bit or 16-bit WAV file"},
      {"aiff_zero_channels", FormFile({comm(0, 16, Extended80(48000)), SsndChunk(Bytes(600, 0))}),
       "Unsupported channel count"},
      {"aiff_no_comm", FormFile({SsndChunk(Bytes(600, 0))}), "No format header found"},
      {"aiff_truncated_ssnd_header", Cut(goodAiff, 12 + 26 + 12), "Failed to read ssnd header"},
  };
  return cases;
}

class WavRejects : public WavTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(WavRejects, NotOkWithAnErrorText) {
  const DamageCase c = GetParam();
  auto r = Open(std::string(c.name) + ".wav", c.bytes);
  EXPECT_FALSE(r->IsOk());
  EXPECT_NE(r->GetError().Find(c.message), wxNOT_FOUND) << "error text: " << r->GetError();
  int a, b, d, t;
  EXPECT_EQ(r->ReadFrame(&a, &b, &d, &t), nullptr);
  EXPECT_EQ(r->GetAudioDigest(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, WavRejects, ::testing::ValuesIn(DamagedFiles()),
                         [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

TEST_F(WavTest, MissingFileIsNotOk) {
  FileWav r(wxFileName(dir_ / "absent.wav"), PlainReaderSettings(), 0);
  EXPECT_FALSE(r.IsOk());
  EXPECT_TRUE(r.GetError().StartsWith("open failed: ")) << r.GetError();
}

// Every cut of a valid file is either read to its end or refused; never a
// crash, an out-of-bounds read (ASan) or a frame past the data.
TEST_F(WavTest, EveryTruncationIsSafe) {
  WavParts w;
  w.samples = Ramp(700, 2);
  w.qbmd = QbmdRecord(10, "WGS84,1.5,N,2.5,E", "n");
  w.guano = GuanoText({{"Note", "cut"}});
  Q4vParts q;
  q.channels = 2;
  q.samples = Ramp(600, 2);
  q.guano = w.guano;
  AiffParts a{2, 48000, 16, Ramp(300, 2), 6};
  for (const Bytes &full : {BuildWav(w), BuildQ4v(q), BuildAiff(a)}) {
    for (size_t n = 0; n <= full.size(); n += (n < 120 ? 1 : 37)) {
      auto r = Open("cut.wav", Cut(full, n));
      if (!r->IsOk()) {
        EXPECT_FALSE(r->GetError().empty()) << n;
        continue;
      }
      const DrainedFrames d = Drain(*r);
      EXPECT_LE(static_cast<size_t>(d.frames) * 256, static_cast<size_t>(r->GetSampleCount()) * r->GetChannels());
      EXPECT_NE(r->GetAudioDigest(), nullptr);
    }
  }
}

// ---------------------------------------------------------------- Q4V

std::vector<int16_t> DecodeBlocks(const Bytes &data, int channels, int bits, int n) {
  const size_t blockBytes = static_cast<size_t>(channels) * Q4vBlockBytes(bits, n);
  std::vector<int16_t> out;
  std::vector<uint32_t> words(blockBytes / 4);
  std::vector<int16_t> block(static_cast<size_t>(n) * channels);
  for (size_t at = 0; at + blockBytes <= data.size(); at += blockBytes) {
    std::memcpy(words.data(), data.data() + at, blockBytes);
    Q4vWordsFromLE(words.data(), words.size());
    EXPECT_TRUE(Q4vDecodeBlock(words.data(), block.data(), bits, n, channels));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

struct Q4vCase {
  int channels;
  int bits;
  int blockSamples;
  bool packed;
};

class WavQ4v : public WavTest, public ::testing::WithParamInterface<Q4vCase> {};

TEST_P(WavQ4v, DeliversTheDecodedBlocks) {
  const Q4vCase c = GetParam();
  Q4vParts layout;
  layout.channels = c.channels;
  layout.bits = c.bits;
  layout.blockSamples = c.blockSamples;
  layout.packed = c.packed;
  layout.sampleRate = 384000;
  layout.samples = SineSamples(2000, 20000, 384000, 9000, c.channels);
  const Bytes file = BuildQ4v(layout);
  auto r = Open("q.q4v", file);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_TRUE(r->IsQ4v());
  EXPECT_EQ(r->GetQ4vCodeBits(), c.bits);
  EXPECT_EQ(r->GetQ4vBlockSamples(), c.blockSamples);
  EXPECT_EQ(r->GetSampleCount(), 2000);
  EXPECT_EQ(r->GetSampleRate(), 384000);

  const auto expected = DecodeBlocks(Q4vBlocks(layout.samples, c.channels, c.bits, c.blockSamples, c.packed),
                                     c.channels, c.bits, c.blockSamples);
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(d.frames, 2000 * c.channels / 256);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(expected, 2000 * c.channels));
  // Decoded bytes, not file bytes.
  EXPECT_EQ(r->GetBytePosition(), 50 + 8 + d.frames * 512);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavQ4v,
                         ::testing::Values(Q4vCase{1, 4, 256, false}, Q4vCase{1, 6, 256, true},
                                           Q4vCase{2, 4, 128, true}, Q4vCase{2, 8, 128, false},
                                           Q4vCase{1, 5, 100, false}, Q4vCase{2, 6, 60, true}));

// A "fact" count or data size of 0 is a header its writer never finished: the complete
// blocks present are read, and that is said; without a block there is no recording.
TEST_F(WavTest, Q4vHeaderLeftAtZeroReadsTheBlocksPresent) {
  Q4vParts layout;
  layout.sampleRate = 384000;
  layout.samples = SineSamples(2000, 20000, 384000, 9000);
  const Bytes file = BuildQ4v(layout);  // "fact" total at 46, data size at 54, blocks of 256 from 58
  const size_t block = Q4vBlockBytes(4, 256);
  struct Case {
    const char *name;
    bool zeroFact, zeroData;
    size_t blocksKept;  // complete blocks left in the file (the last one holds 208 samples and padding)
    int samples;        // -1: refused
  } cases[] = {{"fact", true, false, 8, 2048},
               {"fact_and_data", true, true, 8, 2048},
               {"data", false, true, 8, 2000},
               {"fact_and_a_cut_block", true, false, 1, 256},
               {"fact_and_no_block", true, false, 0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuilder b(file);
    if (c.zeroFact) b.PutU32LE(46, 0);
    if (c.zeroData) b.PutU32LE(54, 0);
    Bytes bytes = b.Take();
    bytes.resize(58 + c.blocksKept * block + (c.blocksKept < 8 ? block / 2 : 0));
    auto r = Open(std::string(c.name) + ".q4v", bytes);
    if (c.samples < 0) {
      EXPECT_FALSE(r->IsOk());
      continue;
    }
    ASSERT_TRUE(r->IsOk()) << r->GetError();
    EXPECT_EQ(r->GetSampleCount(), c.samples);
    EXPECT_NE(r->GetWarning(), "");
    const DrainedFrames d = Drain(*r);
    EXPECT_EQ(d.frames, c.samples / 256);
  }
}

// A writer past 4 GiB cannot say so in a 32-bit size (it leaves 0xFFFFFFFF or the
// size wrapped round): with "data" the last chunk, the audio is read to the end of the
// file, and that is said. The files are sparse, a hole and a few real samples at the
// end. A small file whose data chunk declares less than it is followed by keeps its
// size: bytes after the audio are not audio there.
TEST_F(WavTest, DataPast4GiBIsReadToTheEndOfTheFile) {
  const int64_t audio = (int64_t(1) << 32) + 4096;  // bytes of samples
  const int64_t length = 44 + audio;
  const std::vector<int16_t> tail = Ramp(512);
  struct Case {
    const char *name;
    uint32_t dataSize, riffSize;
  } cases[] = {{"placeholder", 0xFFFFFFFFu, 0xFFFFFFFFu},
               {"wrapped", static_cast<uint32_t>(audio), static_cast<uint32_t>(length - 8)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Chunk data = DataChunk16({});
    data.declaredSize = c.dataSize;
    const Bytes head = RiffFile({PcmFmtChunk(1, 384000, 16), data}, "WAVE", c.riffSize);
    ASSERT_EQ(head.size(), 44u);
    const wxString path = Write(std::string(c.name) + ".wav", head);
    {
      FILE *f = std::fopen(path.utf8_str().data(), "r+b");
      ASSERT_NE(f, nullptr);
      const Bytes samples = [&] {
        ByteBuilder b;
        for (int16_t x : tail) b.I16LE(x);
        return b.Take();
      }();
      ASSERT_EQ(fseeko(f, length - static_cast<off_t>(samples.size()), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(samples.data(), 1, samples.size(), f), samples.size());
      ASSERT_EQ(std::fclose(f), 0);
    }
    FileWav r(wxFileName(path), PlainReaderSettings(), 0);
    ASSERT_TRUE(r.IsOk()) << r.GetError();
    EXPECT_NE(r.GetWarning().Find("past 4 GiB"), wxNOT_FOUND) << r.GetWarning();
    EXPECT_NEAR(std::atof(r.meta.Get("Length").utf8_str()), audio / 2 / 384000.0, 1e-3);
    const int lastFrames = static_cast<int>(audio / 2 / 256);
    r.SeekToFrame(lastFrames - 2);
    const DrainedFrames d = Drain(r);
    ASSERT_EQ(d.frames, 2);
    EXPECT_TRUE(d.samples == tail);
  }
  Chunk data = DataChunk16(Ramp(512));
  data.declaredSize = 512;
  auto small = Open("small.wav", RiffFile({PcmFmtChunk(1, 384000, 16), data}, "WAVE", 36 + 512));
  ASSERT_TRUE(small->IsOk());
  EXPECT_EQ(small->GetSampleCount(), 256);
  EXPECT_EQ(small->GetWarning(), "");
}

// A file allocated ahead of its recording: 4.4 GB on disk, of which the data chunk
// declares 1,000,000 bytes, and the rest never written. That size can be true (it is
// neither the placeholder nor the length wrapped round), so it holds: 2 s at 250 kHz,
// and nothing is said. Sparse files: only the samples declared are written.
TEST_F(WavTest, DeclaredDataSizeHoldsInAFileAllocatedAhead) {
  const int64_t length = 4400000000ll;
  const std::vector<int16_t> x = Ramp(500000, 1, 13);
  for (uint32_t riffSize : {36u + 1000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(riffSize);
    const Bytes head = RiffFile({PcmFmtChunk(1, 250000, 16), DataChunk16(x)}, "WAVE", riffSize);
    ASSERT_EQ(head.size(), 44u + 1000000u);
    const wxString path = Write("allocated.wav", head);
    ASSERT_EQ(truncate(path.utf8_str().data(), length), 0);
    FileWav r(wxFileName(path), PlainReaderSettings(), 0);
    ASSERT_TRUE(r.IsOk()) << r.GetError();
    EXPECT_EQ(r.GetWarning(), "");
    EXPECT_EQ(r.GetSampleCount(), 500000);
    EXPECT_EQ(r.meta.Get("Length"), "2.000000");
    const DrainedFrames d = Drain(r);
    EXPECT_EQ(d.frames, 500000 / 256);
    EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), x.begin()));
    EXPECT_EQ(DigestOf(r), Md5OfSamples(x));
  }
}

TEST_F(WavTest, Q4vResynchronisesAfter512LostBytes) {
  // Every block starts at sample 0 (the period divides the block), so a
  // shifted block start is recognisable by its zero reserved word and
  // first sample.
  Q4vParts layout;
  layout.bits = 4;
  layout.samples = SineSamples(256 * 20, 6000, 384000, 8000);  // period 64 samples
  for (int k = 0; k < 20; ++k) ASSERT_EQ(layout.samples[256 * k], 0);
  const Bytes good = BuildQ4v(layout);
  const size_t dataStart = 58, blockBytes = 136;
  Bytes damaged = good;
  const size_t cutAt = dataStart + 5 * blockBytes + 20;  // inside block 5, after its header
  damaged.erase(damaged.begin() + cutAt, damaged.begin() + cutAt + 512);

  auto whole = Open("good.q4v", good);
  auto hurt = Open("hurt.q4v", damaged);
  ASSERT_TRUE(whole->IsOk());
  ASSERT_TRUE(hurt->IsOk()) << hurt->GetError();
  const DrainedFrames a = Drain(*whole);
  const DrainedFrames b = Drain(*hurt);
  ASSERT_EQ(a.frames, 20);
  // Blocks 0-4 are untouched.
  EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.begin() + 5 * 256, b.samples.begin()));
  // After the damage the reader finds a true block start again, and from
  // there every frame equals one of the undamaged file.
  ASSERT_GE(b.frames, 10);
  const std::vector<int16_t> last(b.samples.end() - 256, b.samples.end());
  const std::vector<int16_t> lastGood(a.samples.end() - 256, a.samples.end());
  EXPECT_EQ(last, lastGood);
  bool aligned = false;
  for (int fb = 6; fb < b.frames && !aligned; ++fb)
    for (int fa = fb; fa < a.frames; ++fa)
      if (std::equal(b.samples.begin() + fb * 256, b.samples.end(), a.samples.begin() + fa * 256) &&
          (b.frames - fb) == (a.frames - fa)) {
        aligned = true;
        break;
      }
  EXPECT_TRUE(aligned);
  // The fact chunk still counts the lost samples; the recording is as long as
  // the whole blocks the file holds, and ends there without a failed read.
  EXPECT_EQ(hurt->GetSampleCount(), static_cast<int>((damaged.size() - dataStart) / blockBytes * 256));
  EXPECT_LE(b.frames, hurt->GetSampleCount() / 256);
  EXPECT_EQ(hurt->GetError().Find("Unable to read"), wxNOT_FOUND) << hurt->GetError();
}

// A block overwritten in place (its reserved word set) costs that block only: the
// blocks after it are read, the block is silence so that later times stay true, the
// loss is said in one line naming its byte, and the length given before reading is
// that of the frames delivered. A file of damaged blocks only is refused.
struct Q4vDamageCase {
  const char *name;
  int channels;
  std::vector<int> damaged;  // blocks whose reserved word is set
  int channel;               // in which channel block
  const char *said;          // a part of the warning, or of the refusal when every block is damaged
};

class WavQ4vDamage : public WavTest, public ::testing::WithParamInterface<Q4vDamageCase> {};

TEST_P(WavQ4vDamage, CostsOnlyTheDamagedBlock) {
  const Q4vDamageCase c = GetParam();
  // 20 blocks of 512 samples per channel: two frames each (mono), four (stereo).
  Q4vParts layout;
  layout.channels = c.channels;
  layout.bits = 4;
  layout.blockSamples = 512;
  layout.samples = NoiseSamples(20 * 512, 2000, 8, c.channels);
  const Bytes good = BuildQ4v(layout);
  const size_t dataStart = 58, channelBlock = Q4vBlockBytes(4, 512), block = c.channels * channelBlock;
  Bytes file = good;
  for (int b : c.damaged) file[dataStart + b * block + c.channel * channelBlock + 5] = 0x40;
  auto r = Open(std::string(c.name) + ".q4v", file);
  if (c.damaged.size() == 20) {
    EXPECT_FALSE(r->IsOk());
    EXPECT_NE(r->GetError().Find(c.said), wxNOT_FOUND) << r->GetError();
    return;
  }
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  const int frames = 20 * 512 * c.channels / 256;
  EXPECT_EQ(r->GetSampleCount(), 20 * 512);
  EXPECT_EQ(r->meta.Get("Length"), wxString::Format("%.6f", 20 * 512 / 384000.0));
  std::vector<int16_t> expected =
      DecodeBlocks(Q4vBlocks(layout.samples, c.channels, 4, 512, false), c.channels, 4, 512);
  for (int b : c.damaged)
    std::fill(expected.begin() + b * 512 * c.channels, expected.begin() + (b + 1) * 512 * c.channels, 0);
  const DrainedFrames d = Drain(*r);
  ASSERT_EQ(d.frames, frames);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(expected));
  EXPECT_NE(r->GetWarning().Find(c.said), wxNOT_FOUND) << r->GetWarning();
  EXPECT_EQ(r->GetWarning().Find('\n'), wxNOT_FOUND);
}

// Block k starts at byte 58 + 264 k (mono) or 58 + 528 k (stereo).
INSTANTIATE_TEST_SUITE_P(
    Table, WavQ4vDamage,
    ::testing::Values(
        Q4vDamageCase{
            "block_5_of_20", 1, {5}, 0, "damaged block at byte 1378: 512 samples (0.001 s) lost and read as silence"},
        Q4vDamageCase{"first_block", 1, {0}, 0, "damaged block at byte 58: 512 samples"},
        Q4vDamageCase{"two_in_a_row", 1, {5, 6}, 0, "damaged block at byte 1378: 1024 samples"},
        Q4vDamageCase{"two_apart", 1, {3, 12}, 0, "2 damaged blocks, the first at byte 850: 1024 samples"},
        Q4vDamageCase{"last_block", 1, {19}, 0, "damaged block at byte 5074: 512 samples"},
        Q4vDamageCase{"stereo_second_channel", 2, {5}, 1, "damaged block at byte 2698: 512 samples"},
        Q4vDamageCase{"every_block",
                      1,
                      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                      0,
                      "no intact Q4V block"}),
    [](const ::testing::TestParamInfo<Q4vDamageCase> &i) { return std::string(i.param.name); });

TEST_F(WavTest, Q4vShortReadDeliversNoStaleSamples) {
  // 64-sample blocks: four per frame. Cut after six blocks: one frame, and
  // the two blocks of the unfinished frame only in the digest.
  Q4vParts layout;
  layout.bits = 6;
  layout.blockSamples = 64;
  layout.samples = NoiseSamples(1024, 3000, 5);
  const Bytes full = BuildQ4v(layout);
  const size_t blockBytes = Q4vBlockBytes(6, 64);
  auto r = Open("short.q4v", Cut(full, 58 + 6 * blockBytes + 10));
  ASSERT_TRUE(r->IsOk());
  const auto decoded = DecodeBlocks(Q4vBlocks(layout.samples, 1, 6, 64, false), 1, 6, 64);
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(d.frames, 1);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), decoded.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(decoded, 6 * 64));
  // The six whole blocks are the recording: its length is theirs, not the count's.
  EXPECT_EQ(r->GetSampleCount(), 6 * 64);
  EXPECT_EQ(r->meta.Get("Length"), "0.001000");
}

// A "fact" count far beyond the file and a damaged block with no clean
// candidate: the scan gives up at once instead of walking to the promised end.
TEST_F(WavTest, Q4vResyncWithALyingFactCountEnds) {
  Q4vParts layout;
  layout.bits = 4;
  layout.samples = NoiseSamples(256 * 8, 3000, 6);
  Bytes file = BuildQ4v(layout);
  ByteBuilder b(file);
  b.PutU32LE(46, 0xF0000000u);  // the fact total
  file = b.Take();
  for (size_t i = 58 + 2 * 136; i < file.size(); ++i) file[i] = 0xA5;  // no zero words from block 2 on
  auto r = Open("liar.q4v", file);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  // The blocks the file holds make the recording; those after the damage, with no
  // intact one among them, are silence.
  EXPECT_EQ(r->GetSampleCount(), 8 * 256);
  const DrainedFrames d = Drain(*r);
  ASSERT_EQ(d.frames, 8);
  for (size_t i = 2 * 256; i < d.samples.size(); ++i) ASSERT_EQ(d.samples[i], 0) << i;
  EXPECT_NE(r->GetWarning().Find("damaged block at byte 330: 1536 samples"), wxNOT_FOUND) << r->GetWarning();
  EXPECT_NE(r->GetWarning().Find("no intact block follows"), wxNOT_FOUND) << r->GetWarning();
}

// ---------------------------------------------------------------- seeking

TEST_F(WavTest, SeekToFrameMatchesSequentialReading) {
  WavParts w;
  w.channels = 2;
  w.samples = Ramp(40000, 2, 13);  // 312 frames: more than one buffer
  Q4vParts q;
  q.channels = 2;
  q.bits = 8;
  q.samples = w.samples;
  for (const Bytes &file : {BuildWav(w), BuildQ4v(q)}) {
    auto seq = Open("seq.wav", file);
    const DrainedFrames all = Drain(*seq);
    ASSERT_EQ(all.frames, 312);
    auto r = Open("seek.wav", file);
    for (int frame : {300, 5, 5, 256, 0, 311, 200}) {
      r->SeekToFrame(frame);
      int m, la, lo, t;
      const int16_t *f = r->ReadFrame(&m, &la, &lo, &t);
      ASSERT_NE(f, nullptr) << frame;
      EXPECT_TRUE(std::equal(f, f + 256, all.samples.begin() + frame * 256)) << frame;
    }
    r->SeekToFrame(312);
    int m, la, lo, t;
    EXPECT_EQ(r->ReadFrame(&m, &la, &lo, &t), nullptr);
    EXPECT_EQ(r->GetError(), "");
  }
}

// ---------------------------------------------------------------- writable files

TEST_F(WavTest, SetIdAndNoteRewritesTheMetadataInPlace) {
  WavParts layout;
  layout.samples = Ramp(512);
  layout.qbmd = QbmdRecord(10, "", "old note");
  layout.guano = GuanoText({{"Note", "old note"}, {"Make", "Quellbrook"}});
  const wxString path = Write("edit.wav", BuildWav(layout));
  int64_t sizeAfterFirst = 0;
  for (int round = 0; round < 2; ++round) {
    FileWav r(wxFileName(path), PlainReaderSettings(), 0, true);
    ASSERT_TRUE(r.IsOk()) << r.GetError();
    ASSERT_TRUE(r.IsWritable());
    r.SetIdAndNote("EPFU", "new note GUANO|Version:1.0\nSite:pond\n");
    EXPECT_EQ(r.GetError(), "");
    // Reading goes on where it was.
    EXPECT_EQ(Drain(r).frames, 2);
    const int64_t size = wxFileName(path).GetSize().GetValue();
    if (round == 0)
      sizeAfterFirst = size;
    else
      EXPECT_EQ(size, sizeAfterFirst);  // rewritten, not appended
  }
  FileWav back(wxFileName(path), PlainReaderSettings(), 0);
  ASSERT_TRUE(back.IsOk()) << back.GetError();
  EXPECT_EQ(back.info.speciesManualId, "EPFU");
  EXPECT_EQ(back.meta.Get("Species Manual ID"), "EPFU");
  EXPECT_EQ(back.meta.Get("Note"), "new note ");
  EXPECT_EQ(back.meta.Get("Site"), "pond");
  EXPECT_EQ(back.GetTimeExpansion(), 10);
  const DrainedFrames d = Drain(back);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), layout.samples.begin()));
  // sox still reads the rewritten file.
  int status = 0;
  CommandOutput("sox '" + std::string(path.utf8_str()) + "' -n stat 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
}

// An AIFF walk reads chunk sizes big-endian: the rewritten chunks must carry them so.
TEST_F(WavTest, SetIdAndNoteKeepsAnAiffReadable) {
  AiffParts layout;
  layout.samples = Ramp(768);
  const wxString path = Write("edit.aif", BuildAiff(layout));
  // The first rewrite adds the chunks; later ones write over them.
  std::vector<int64_t> sizes;
  for (int round = 0; round < 3; ++round) {
    FileWav r(wxFileName(path), PlainReaderSettings(), 0, true);
    ASSERT_TRUE(r.IsOk()) << r.GetError();
    ASSERT_TRUE(r.IsWritable());
    r.SetIdAndNote("MYLU", "round note");
    EXPECT_EQ(r.GetError(), "");
    sizes.push_back(wxFileName(path).GetSize().GetValue());
  }
  EXPECT_EQ(sizes[2], sizes[1]);
  FileWav back(wxFileName(path), PlainReaderSettings(), 0);
  ASSERT_TRUE(back.IsOk()) << back.GetError();
  EXPECT_EQ(back.info.speciesManualId, "MYLU");
  EXPECT_EQ(back.meta.Get("Species Manual ID"), "MYLU");
  EXPECT_EQ(back.meta.Get("Note"), "round note");
  const DrainedFrames d = Drain(back);
  ASSERT_EQ(d.samples.size(), layout.samples.size());
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), layout.samples.begin()));
  int status = 0;
  CommandOutput("sox '" + std::string(path.utf8_str()) + "' -n stat 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(WavTest, MoveToAndCopyKeepReading) {
  WavParts layout;
  layout.samples = Ramp(1024);
  const wxString path = Write("move.wav", BuildWav(layout));
  FileWav r(wxFileName(path), PlainReaderSettings(), 0, true);
  ASSERT_TRUE(r.IsOk());
  int m, la, lo, t;
  ASSERT_NE(r.ReadFrame(&m, &la, &lo, &t), nullptr);
  const wxFileName target(dir_ / "sub/deeper/moved.wav");
  EXPECT_TRUE(r.MoveTo(target));
  EXPECT_EQ(r.GetPath(), target.GetFullPath());
  EXPECT_FALSE(wxFileExists(path));
  EXPECT_TRUE(r.CopyToDirectory(dir_.Path()));
  EXPECT_EQ(ReadLocal(dir_ / "moved.wav"), ReadLocal(target.GetFullPath()));
  // A move onto an existing file fails and leaves the reader on its file.
  EXPECT_FALSE(r.MoveTo(wxFileName(dir_ / "moved.wav")));
  EXPECT_EQ(r.GetPath(), target.GetFullPath());
  const DrainedFrames rest = Drain(r);
  EXPECT_EQ(rest.frames, 3);
  EXPECT_EQ(DigestOf(r), Md5OfSamples(layout.samples));

  FileWav readOnly(wxFileName(dir_ / "moved.wav"), PlainReaderSettings(), 0, false);
  EXPECT_FALSE(readOnly.MoveTo(wxFileName(dir_ / "other.wav")));
}

// A cloud input read from its local copy keeps the input's name.
TEST_F(WavTest, LocalCopyIsReadUnderTheInputsName) {
  WavParts layout;
  layout.samples = Ramp(512);
  const wxString copy = Write("job_1_0_0.tmp", BuildWav(layout));
  FileWav r(wxFileName("/@/site/night1/rec.wav"), PlainReaderSettings(), 0, false, copy);
  ASSERT_TRUE(r.IsOk()) << r.GetError();
  EXPECT_EQ(r.GetPath(), "/@/site/night1/rec.wav");
  EXPECT_EQ(r.meta.Get("Original Filename"), "rec.wav");
  EXPECT_EQ(Drain(r).frames, 2);
}

}  // namespace file_wav_test
