/*
 * Stands in for real inputs and drives whole batches for the output tests. ScriptedReader replays
 * a Script's frame runs, each frame carrying a mask, a position and a tag, and keeps an MD5 of the
 * samples it handed out. OutputParts sends any input whose file name has a script to that reader
 * and every other input to the program's own readers. RunBatch builds the batch from these parts
 * and polls it to the end. The remaining helpers read back what the batch wrote: files, log lines,
 * database rows, RIFF chunks and GUANO keys. They also render the call and quiet channels used as
 * input.
 */
#include "OutputTestSupport.h"

#include "tests/batch/BatchTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "batch/Batch.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "fixtures/BatLimits.h"
#include "fixtures/BatSignals.h"
#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaFormSelection.h"

namespace outtest {

ScriptedReader::ScriptedReader(const Script &script) : FileBase(0, 0), script_(script) {
  // Rendering happens once, at construction, so every later ReadFrame sees the same samples.
  if (script_.render) script_.samples = script_.render();
  Md5Init(&md5_);
  meta.Set("QB|*NCHANNELS", wxString::Format("%d", script_.channels));
}

int ScriptedReader::GetSampleCount() const {
  int64_t frames = 0;
  // A script's length is the sum of its runs' frame counts, so a run of count 0 adds nothing.
  for (const FrameRun &r : script_.runs) frames += r.count;
  return static_cast<int>(frames * GetFrameLength());
}

const int16_t *ScriptedReader::ReadFrame(int *mask, int *latitude, int *longitude, int *tag) {
  // A loop rather than a single step skips every exhausted run in turn, including runs of count 0.
  while (run_ < script_.runs.size() && inRun_ >= script_.runs[run_].count) {
    ++run_;
    inRun_ = 0;
  }
  if (run_ >= script_.runs.size()) {
    // The digest is finalised only on the first call past the last run; later calls return nullptr
    // without touching it again.
    if (!ended_) Md5Final(digest_, &md5_);
    ended_ = true;
    return nullptr;
  }
  const FrameRun &r = script_.runs[run_];
  ++inRun_;
  const size_t first = static_cast<size_t>(frame_) * 256;
  for (size_t i = 0; i < 256; ++i) {
    // Each frame takes the next 256 samples of script_.samples, and frames past the end of the
    // samples are filled with zeros.
    samples_[i] = first + i < script_.samples.size() ? script_.samples[first + i] : 0;
  }
  // Pieces are keyed by the frame they start at: upper_bound then one step back finds the last
  // piece starting at or before this frame. With pieces at 0 and 10, frame 12 uses the piece at 10
  // from sample offset 2 × 256 = 512.
  auto piece = script_.pieces.upper_bound(frame_);
  if (piece != script_.pieces.begin()) {
    --piece;
    const size_t at = static_cast<size_t>(frame_ - piece->first) * 256;
    // A piece overrides only the samples it holds, so a short piece leaves the rest of the frame
    // as taken from script_.samples.
    for (size_t i = 0; i < 256 && at + i < piece->second.size(); ++i) samples_[i] = piece->second[at + i];
  }
  // The digest covers exactly the samples returned, pieces included.
  Md5Update(&md5_, samples_, sizeof samples_);
  ++frame_;
  *mask = static_cast<int>(r.mask);
  *latitude = r.latitude;
  *longitude = r.longitude;
  *tag = r.tag;
  return samples_;
}

std::unique_ptr<FileBase> OutputParts::OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                                  ReaderBuffers *buffers) {
  // Scripts are looked up by file name alone, so "site/N_20200101_000000.wav" uses the script
  // "N_20200101_000000.wav", and two inputs of one name in different folders share a script.
  const std::string name(input->name.GetFullName().utf8_str());
  auto it = scripts.find(name);
  if (it != scripts.end()) return std::make_unique<ScriptedReader>(it->second);
  return ProgramWorkerParts::OpenReader(input, kind, worker, buffers);
}

BatchSettings OutputSettings(const batchtest::BatchFolder &folder) {
  BatchSettings s = batchtest::BasicSettings(folder);
  // Noise handling starts off here, and tests that need it set it themselves.
  s.noiseOutput = 0;
  fixtures::SetBatLimits(s);
  return s;
}

std::unique_ptr<Batch> RunBatch(const std::vector<std::string> &paths, const BatchSettings &settings,
                                WorkerParts *parts, int threads) {
  wxArrayString inputs;
  for (const std::string &p : paths) inputs.Add(wxString::FromUTF8(p));
  std::unique_ptr<Batch> batch(
      new Batch(inputs, &settings, BatchContextOfProcess(), threads, batchtest::TestSeams(parts)));
  // When the batch could not start, it is returned as is so the caller still sees its error.
  EXPECT_FALSE(batch->IsOutOfMemory());
  EXPECT_FALSE(batch->HasError()) << batch->GetError();
  if (batch->IsOutOfMemory() || batch->HasError()) return batch;
  bool finished = false;
  // The loop polls every 5 ms, at most 120000 times.
  for (int i = 0; i < 120000 && !(finished = batch->Finish()); ++i) wxMilliSleep(5);
  // A batch still running here would be checked half done.
  EXPECT_TRUE(finished) << "the batch did not finish within ten minutes";
  EXPECT_FALSE(batch->HasError()) << batch->GetError();
  return batch;
}

void PrepareProcess() {
  static wxString error;
  // The static initialisation makes SelectMetaForms run once per process, however many tests call
  // this.
  static const bool selected = SelectMetaForms(wxString(), &error);
  ASSERT_TRUE(selected) << error;
  // With UTC, the times written into names, rows and timestamps do not depend on the machine's
  // local zone.
  setenv("TZ", "UTC", 1);
  tzset();
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as no bytes.
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

bool FileExists(const std::string &path) { return wxFileName::FileExists(wxString::FromUTF8(path)); }

std::vector<std::string> FilesBelow(const std::string &folder) {
  wxArrayString found;
  wxDir::GetAllFiles(wxString::FromUTF8(folder), &found);
  std::vector<std::string> files;
  // Paths come back relative to the folder, with the folder and its following '/' stripped, and
  // sorted so that comparisons don't depend on directory order.
  for (const wxString &f : found) files.push_back(std::string(f.utf8_str()).substr(folder.size() + 1));
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> OutputLogLines(const std::string &outFolder) {
  const std::string text = ReadTextFile(outFolder + "/log.txt");
  std::vector<std::string> lines;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    // The first line of the log is dropped, and so is every line starting with "INPUT ", leaving
    // only the per-output lines.
    if (first) {
      first = false;
      continue;
    }
    if (line.compare(0, 6, "INPUT ") == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> DatabaseRows(const std::string &outFolder, const std::string &prefix) {
  // The database is gzip-compressed, so it is read through "gzip -dc", and its CRLF lines are
  // filtered by prefix.
  const ProgramResult r = RunProgram("gzip", {"-dc", outFolder + "/db-batch.qdb"});
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find("\r\n", start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    if (line.compare(0, prefix.size(), prefix) == 0) rows.push_back(line);
    start = end + 2;
  }
  return rows;
}

uint16_t U16(const std::vector<uint8_t> &b, size_t at) {
  // Values are little-endian, and a read that would pass the end gives 0: bytes 0x34 0x12 give
  // 0x1234.
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
  // The top byte is widened to uint32_t before the shift by 24, so the shift never lands in the
  // sign bit of an int.
  return at + 4 <= b.size() ? static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                                    (static_cast<uint32_t>(b[at + 3]) << 24))
                            : 0;
}

const Chunk *RiffLayout::Find(const std::string &id) const {
  for (const Chunk &c : chunks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

RiffLayout WalkRiff(const std::vector<uint8_t> &b) {
  RiffLayout layout;
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WAVE") {
    layout.error = "no RIFF/WAVE header";
    return layout;
  }
  layout.riffSize = U32(b, 4);
  size_t at = 12;
  while (at < b.size()) {
    // Chunks must start on even offsets; the padding below keeps them there.
    if (at % 2 != 0) {
      layout.error = "chunk at odd offset " + std::to_string(at);
      return layout;
    }
    if (at + 8 > b.size()) {
      layout.error = "truncated chunk header at " + std::to_string(at);
      return layout;
    }
    Chunk c;
    c.id.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
    c.offset = at;
    c.size = U32(b, at + 4);
    // An odd-sized chunk is followed by one pad byte: a chunk of size 5 at offset 12 ends at 12 +
    // 8 + 5 + 1 = 26.
    const size_t end = at + 8 + c.size + (c.size & 1);
    if (end > b.size()) {
      layout.error = "chunk " + c.id + " runs past the end";
      return layout;
    }
    if ((c.size & 1) && b[end - 1] != 0) {
      layout.error = "pad byte of " + c.id + " is not zero";
      return layout;
    }
    layout.chunks.push_back(c);
    at = end;
  }
  layout.ok = true;
  return layout;
}

std::map<std::string, std::string> GuanoOf(const std::vector<uint8_t> &file) {
  std::map<std::string, std::string> keys;
  const RiffLayout layout = WalkRiff(file);
  const Chunk *guan = layout.Find("guan");
  // A file without a "guan" chunk, or one that is not RIFF/WAVE, yields an empty map.
  if (!guan) return keys;
  GuanoMetadata meta;
  // The GUANO body starts after the chunk's 8-byte id and size header.
  meta.Parse(file.data() + guan->offset + 8, guan->size, 0);
  for (size_t i = 0; i < meta.Count(); ++i) {
    keys[std::string(meta.KeyAt(i).utf8_str())] = std::string(meta.ValueAt(i).utf8_str());
  }
  return keys;
}

std::vector<uint8_t> SampleBytes(const std::vector<int16_t> &samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // Samples are written little-endian through an unsigned copy, so -2 becomes the bytes 0xFE
    // 0xFF.
    const uint16_t u = static_cast<uint16_t>(s);
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

std::string PythonMd5Base64(const std::vector<uint8_t> &bytes) {
  const std::string path = MakeTempFolder("md5") + "/data.bin";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return std::string();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // Python computes the MD5 independently of the program's own code and prints it in base64.
  const ProgramResult r =
      RunProgram("python3", {"-c",
                             "import base64,hashlib,sys;"
                             "print(base64.b64encode(hashlib.md5(open(sys.argv[1],'rb').read()).digest()).decode())",
                             path});
  RemoveTree(path.substr(0, path.rfind('/')));
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void WriteInputWav(const std::string &path, int rate, int channels, const std::vector<int16_t> &samples,
                   const std::string &guano) {
  std::string error;
  // Missing parent folders of the input are created first.
  wxFileName::Mkdir(wxFileName(wxString::FromUTF8(path)).GetPath(), 0755, wxPATH_MKDIR_FULL);
  ASSERT_TRUE(fixtures::WriteWav16(path, rate, channels, samples, guano, &error)) << error;
}

std::vector<int16_t> CallChannel(int rate, double seconds, double first, int count, uint64_t seed) {
  fixtures::SweepCall shape;
  shape.duration = 0.005;
  shape.f0 = 80000;
  shape.f1 = 30000;
  shape.amplitude = 8000;
  // The calls are 5 ms sweeps from 80 kHz down to 30 kHz, `count` of them spaced 0.1 s apart
  // starting at `first` seconds.
  return fixtures::RenderChannel(rate, seconds, fixtures::CallTrain(first, 0.1, count, shape), 30, seed);
}

std::vector<int16_t> QuietChannel(int rate, double seconds, uint64_t seed) {
  return fixtures::RenderChannel(rate, seconds, {}, 30, seed);
}

std::unique_ptr<Batch> RunNoiseCase(const batchtest::BatchFolder &folder, const BatchSettings &s, bool calls,
                                    const std::string &tag, const char *where, const std::string &extension) {
  const std::string input = folder.in + "/site/N.wav";
  // The input is a mono 0.5 s recording: four calls from 0.05 s, or only background.
  WriteInputWav(input, 256000, 1, calls ? CallChannel(256000, 0.5, 0.05, 4, 3) : QuietChannel(256000, 0.5, 3),
                "GUANO|Version:1.0\n");
  std::unique_ptr<Batch> batch = RunBatch({input}, s, nullptr);

  const std::string name = "N_00000_000" + extension;
  const std::string finalPath = folder.out + "/site/" + name;
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{tag + finalPath});
  // `where` picks the expected outcome: nullptr means the output was deleted, "NOISE/" means it
  // was moved into that folder, and anything else means it stayed in place.
  const bool deleted = where == nullptr;
  const bool moved = !deleted && std::string(where) == "NOISE/";
  EXPECT_EQ(FileExists(finalPath), !deleted && !moved);
  EXPECT_EQ(FileExists(folder.out + "/site/NOISE/" + name), moved);
  // The input's row, and one for a file that exists (also in "NOISE").
  const std::vector<std::string> rows = DatabaseRows(folder.out, "R:");
  EXPECT_EQ(rows.size(), deleted ? 1u : 2u);
  if (!deleted && rows.size() == 2) {
    EXPECT_NE(rows.back().find(moved ? "/site/NOISE/" + name : "/site/" + name), std::string::npos) << rows.back();
  }
  return batch;
}

}  // namespace outtest
