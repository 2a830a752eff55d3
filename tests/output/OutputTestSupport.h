#pragma once
// Helpers for the tests of the WAV and GPS outputs: readers whose frames follow a script
// (mask, tag and position per run of frames, real samples so the detector has something
// to find), the program's own chain of outputs around them, byte-level views of the
// written files, and the outside tools that check them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/arrstr.h>

#include "app/ProgramWorkerParts.h"
#include "batch/BatchSettings.h"
#include "batch/WorkerStage.h"
#include "foundation/Digests.h"
#include "storage/FileBase.h"

class Batch;
class InputFile;
namespace batchtest {
class BatchFolder;
}

namespace outtest {

// count frames with the same mask, tag and position (degrees x 100,000).
struct FrameRun {
  int count = 0;
  unsigned mask = 1;
  int tag = 0;
  int latitude = 0;
  int longitude = 0;
};

struct Script {
  int rate = 256000;  // mono: one frame of 256 samples is 1 ms
  int channels = 1;
  std::vector<int16_t> samples;  // interleaved; frames past its end are silent
  // Renders the samples when the reader is made, for test tables: every test process
  // builds all the tables of its binary before it runs its one test.
  std::function<std::vector<int16_t>()> render;
  // Further samples placed from a frame on (frame index, interleaved samples), for long
  // recordings that are silent but for a few calls.
  std::map<int64_t, std::vector<int16_t>> pieces;
  std::vector<FrameRun> runs;
  bool qbc = false;           // reports itself a QBC reader
  bool zeroCrossing = false;  // reports itself a zero-crossing reader
};

class ScriptedReader : public FileBase {
public:
  explicit ScriptedReader(const Script &script);
  int GetSampleCount() const override;
  int GetSampleRate() const override { return script_.rate; }
  int GetChannels() const override { return script_.channels; }
  int GetFrameLength() const override { return 256 / script_.channels; }
  const int16_t *ReadFrame(int *mask, int *latitude, int *longitude, int *tag) override;
  bool IsOk() const override { return true; }
  int64_t GetBytePosition() const override { return static_cast<int64_t>(frame_) * 512; }
  const uint8_t *GetAudioDigest() const override { return ended_ ? digest_ : nullptr; }
  bool IsQbc() const override { return script_.qbc; }
  bool IsZeroCrossing() const override { return script_.zeroCrossing; }

private:
  Script script_;
  size_t run_ = 0;
  int inRun_ = 0;
  int64_t frame_ = 0;
  bool ended_ = false;
  int16_t samples_[256] = {};
  Md5Context md5_;
  uint8_t digest_[16] = {};
};

// The program's outputs; inputs named in `scripts` (by file name) get a scripted reader,
// the others the program's own readers.
class OutputParts : public ProgramWorkerParts {
public:
  std::unique_ptr<FileBase> OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                       ReaderBuffers *buffers) override;
  std::map<std::string, Script> scripts;
};

// Settings for a batch over folder with the detector's bat-mode limits and noise kept;
// no output is on, each output's tests switch on their own.
BatchSettings OutputSettings(const batchtest::BatchFolder &folder);

// Runs a batch over the paths to its end (one worker unless told otherwise).
std::unique_ptr<Batch> RunBatch(const std::vector<std::string> &paths, const BatchSettings &settings,
                                WorkerParts *parts, int threads = 1);

// The built-in forms (once per process) and UTC as the local zone.
void PrepareProcess();

std::vector<uint8_t> ReadBytes(const std::string &path);
bool FileExists(const std::string &path);
// Every file below folder, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string &folder);
// "log.txt" of an output folder, one entry per line without its "\r\n"; the header
// line and the "INPUT" lines are left out.
std::vector<std::string> OutputLogLines(const std::string &outFolder);
// Rows of the batch database file beginning with prefix (e.g. "R:"), line ends removed.
std::vector<std::string> DatabaseRows(const std::string &outFolder, const std::string &prefix);

// The chunks of a RIFF/WAVE file, walked strictly: every chunk must start at an even
// offset and the last one must end exactly at the end of the file.
struct Chunk {
  std::string id;
  size_t offset = 0;  // of the chunk header
  uint32_t size = 0;
};
struct RiffLayout {
  bool ok = false;
  std::string error;
  uint32_t riffSize = 0;
  std::vector<Chunk> chunks;
  const Chunk *Find(const std::string &id) const;
};
RiffLayout WalkRiff(const std::vector<uint8_t> &bytes);
uint16_t U16(const std::vector<uint8_t> &b, size_t at);
uint32_t U32(const std::vector<uint8_t> &b, size_t at);

// The GUANO chunk of a file as key/value pairs (our own parser).
std::map<std::string, std::string> GuanoOf(const std::vector<uint8_t> &file);

// Little-endian bytes of samples.
std::vector<uint8_t> SampleBytes(const std::vector<int16_t> &samples);
// Base64(MD5(bytes)) computed by Python's hashlib and base64 (an outside check).
std::string PythonMd5Base64(const std::vector<uint8_t> &bytes);

// A mono or stereo 16-bit WAV input with a GUANO chunk (rate above 96 kHz, so no time
// expansion is assumed), written to path.
void WriteInputWav(const std::string &path, int rate, int channels, const std::vector<int16_t> &samples,
                   const std::string &guano);
// count bat calls (FM sweeps 80 to 30 kHz, 5 ms) every 100 ms from `first` s in light
// noise: the detector counts each one.
std::vector<int16_t> CallChannel(int rate, double seconds, double first, int count, uint64_t seed);
std::vector<int16_t> QuietChannel(int rate, double seconds, uint64_t seed);

// One noise decision of an output: "site/N.wav" of four calls (or quiet) through a batch
// with settings s. Checks the log line's tag, that the file of that extension is at its
// place (where ""), moved into "NOISE" ("NOISE/") or gone (nullptr), and the database
// rows (the input's, and the file's where it exists). Returns the batch, for the
// output's own counters of the input.
std::unique_ptr<Batch> RunNoiseCase(const batchtest::BatchFolder &folder, const BatchSettings &s, bool calls,
                                    const std::string &tag, const char *where, const std::string &extension);

}  // namespace outtest
