// Recording readers from the page cache: 16-bit PCM WAV and Q4V WAV read into
// frames (digest included), the Q4V block decoder alone, QBC frames, and MD5
// over the same bytes as the bound the WAV path cannot beat.
#include "BenchInputs.h"
#include "BenchRun.h"
#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "foundation/Digests.h"
#include "foundation/VirtualFile.h"
#include "storage/FileQbc.h"
#include "storage/FileWav.h"
#include "storage/Q4vCodec.h"
#include "storage/ReaderSettings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

using namespace fixtures;

namespace {

// The fixture below turns each frame into 256 samples, so the PCM file holds kFrames * 256
// samples; with the smaller size, 4096 frames, that is 1,048,576 samples, or 2 MiB.
const int kFrames = BenchSize(128 * 1024, 4096);  // 64 MiB of 16-bit audio

// Builds the three recordings once from one noise signal and keeps each one's decoded byte count,
// which the benchmarks report as their throughput.
struct Files {
  BenchTempFiles temp;
  std::string pcm, q4v, qbc;
  size_t pcmBytes = 0, q4vDecodedBytes = 0, qbcDecodedBytes = 0;
  Files() {
    const auto x = NoiseSamples(kFrames * 256, 4000, 1);
    WavParts w;
    w.sampleRate = 384000;
    w.samples = x;
    pcm = temp.Add("pcm.wav", BuildWav(w));
    // Counts only the 16-bit audio and not the header, so the PCM benchmarks report rates in
    // decoded bytes.
    pcmBytes = x.size() * 2;

    Q4vParts q;
    q.bits = 6;
    q.packed = true;
    // The Q4V file holds the first quarter of the same samples; with 128 * 1024 frames that is
    // 8,388,608 samples, or 16 MiB once decoded.
    q.samples = std::vector<int16_t>(x.begin(), x.begin() + x.size() / 4);
    q4v = temp.Add("q4v.wav", BuildQ4v(q));
    q4vDecodedBytes = q.samples.size() * 2;

    QbcParts c;
    c.framesPerBlock = 16;
    // This takes a fixed 4096 * 256 samples whatever kFrames is, so x needs at least that many;
    // both BenchSize values give that, the smaller one exactly.
    c.frames = QbcFramesFromSamples(std::vector<int16_t>(x.begin(), x.begin() + 4096 * 256));
    qbc = temp.Add("file.qbc", BuildQbc(c));
    qbcDecodedBytes = 4096 * 256 * 2;
  }
};

// The function-local static builds the files on the first call; each benchmark calls this before
// its timed loop, so the build is never timed.
const Files &TheFiles() {
  static Files files;
  return files;
}

void BM_WavPcm16ToFrames(benchmark::State &state) {
  const Files &f = TheFiles();
  ReaderSettings s;
  for (auto _ : state) {
    // A new reader each iteration means opening and parsing the header are timed along with the
    // conversion.
    FileWav r(wxFileName(f.pcm), s, 0);
    benchmark::DoNotOptimize(DrainAll(state, r));
    // The digest is requested after the drain, so the MD5 of the whole recording is part of the
    // time.
    benchmark::DoNotOptimize(r.GetAudioDigest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.pcmBytes);
}
BENCHMARK(BM_WavPcm16ToFrames)->Unit(benchmark::kMillisecond);

// The reader's file traffic alone (its 131,072-byte fills, no conversion or
// digest): what the PCM path costs besides MD5.
void BM_WavPcm16FillsOnly(benchmark::State &state) {
  const Files &f = TheFiles();
  std::vector<uint8_t> buffer(131072);
  for (auto _ : state) {
    VirtualFile file(f.pcm, "rb");
    // Starts after a 44-byte header, which assumes the fixture writes no chunk before the audio
    // data.
    file.Seek(44);
    while (file.Read(buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.pcmBytes);
}
BENCHMARK(BM_WavPcm16FillsOnly)->Unit(benchmark::kMillisecond);

void BM_Md5SameBytes(benchmark::State &state) {
  // MD5 speed does not depend on the content, so a constant byte of the PCM payload's length is
  // enough for the bound.
  std::vector<uint8_t> bytes(TheFiles().pcmBytes, 0x5A);
  for (auto _ : state) {
    uint8_t d[16];
    Md5Of(bytes.data(), bytes.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_Md5SameBytes)->Unit(benchmark::kMillisecond);

void BM_WavQ4vToFrames(benchmark::State &state) {
  const Files &f = TheFiles();
  ReaderSettings s;
  for (auto _ : state) {
    FileWav r(wxFileName(f.q4v), s, 0);
    // No digest is requested here, unlike the PCM path.
    benchmark::DoNotOptimize(DrainAll(state, r));
  }
  // The rate uses the decoded size and not the smaller compressed file, so it compares directly
  // with the PCM rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.q4vDecodedBytes);
}
BENCHMARK(BM_WavQ4vToFrames)->Unit(benchmark::kMillisecond);

// Decoded bytes per second of the block decoder alone, per code width.
void BM_Q4vDecodeBlock(benchmark::State &state) {
  const int bits = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  // Each block decodes 256 samples across its channels, so for the {8, 2} case n is 128 frames per
  // channel.
  const int n = 256 / channels;
  const auto x = NoiseSamples(256 * 1024 / channels, 3000, 2, channels);
  const Bytes blocks = Q4vBlocks(x, channels, bits, n, false);
  // The decoder takes 32-bit words, so the encoded bytes are copied into a word array.
  std::vector<uint32_t> words(blocks.size() / 4);
  std::memcpy(words.data(), blocks.data(), blocks.size());
  // For example, 2 channels give twice Q4vBlockBytes(8, 128) bytes per block, divided by 4 to
  // count words.
  const size_t blockWords = static_cast<size_t>(channels) * Q4vBlockBytes(bits, n) / 4;
  std::vector<int16_t> out(256);
  for (auto _ : state) {
    // Only whole blocks are decoded; any trailing part shorter than blockWords is skipped.
    for (size_t at = 0; at + blockWords <= words.size(); at += blockWords) {
      Q4vDecodeBlock(words.data() + at, out.data(), bits, n, channels);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * x.size() * 2);
}
BENCHMARK(BM_Q4vDecodeBlock)->Args({4, 1})->Args({6, 1})->Args({8, 2})->Unit(benchmark::kMillisecond);

void BM_Q4vEncodePacked(benchmark::State &state) {
  const auto x = NoiseSamples(256 * 1024, 3000, 3);
  // One block's worth of words is reused, and each encode overwrites it.
  std::vector<uint32_t> words(Q4vBlockBytes(6, 256) / 4);
  for (auto _ : state) {
    // 262,144 samples in steps of 256 make 1024 encoded blocks per iteration.
    for (size_t at = 0; at + 256 <= x.size(); at += 256) {
      Q4vEncodeBlockPacked(x.data() + at, words.data(), 6, 256, 1);
      benchmark::DoNotOptimize(words.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * x.size() * 2);
}
BENCHMARK(BM_Q4vEncodePacked)->Unit(benchmark::kMillisecond);

void BM_QbcToFrames(benchmark::State &state) {
  const Files &f = TheFiles();
  ReaderSettings s;
  for (auto _ : state) {
    FileQbc r(wxFileName(f.qbc), s);
    benchmark::DoNotOptimize(DrainAll(state, r));
  }
  // The QBC file always decodes to 2 MiB, whichever BenchSize value applies.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.qbcDecodedBytes);
}
BENCHMARK(BM_QbcToFrames)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
