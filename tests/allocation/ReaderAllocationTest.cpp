// The frame loop of every reader allocates nothing: counted through the
// program-wide operator new of this test binary (its own, so that the other
// tests keep the sanitizer's new/delete checks) while frames are read.
#include "tests/foundation/StorageTestUtil.h"
#include "tests/storage/ReaderTestUtil.h"

#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "storage/FileQbc.h"
#include "storage/FileWav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void *Allocate(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void *operator new(size_t n) { return Allocate(n); }
void *operator new[](size_t n) { return Allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
// The non-throwing forms too (std::stable_sort takes its buffer so), or their memory
// would come from the sanitizer's allocator and go back through free above.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

// Allocations made while work runs; for the other frame-loop tests of this binary.
long AllocationsDuring(const std::function<void()> &work) {
  g_allocations = 0;
  g_counting = true;
  work();
  g_counting = false;
  return g_allocations.load();
}

using namespace fixtures;

namespace {

long AllocationsWhileDraining(FileBase &reader, int *frames) {
  g_allocations = 0;
  g_counting = true;
  int mask, lat, lon, tag;
  *frames = 0;
  while (reader.ReadFrame(&mask, &lat, &lon, &tag)) ++*frames;
  g_counting = false;
  return g_allocations.load();
}

}  // namespace

TEST(ReaderAllocation, FrameLoopsAllocateNothing) {
  // The counter itself works.
  g_allocations = 0;
  g_counting = true;
  ::operator delete(::operator new(16));
  g_counting = false;
  ASSERT_EQ(g_allocations.load(), 1);

  ScratchDir dir;
  const auto x = NoiseSamples(300 * 256, 3000, 4);
  WavParts w;
  w.samples = x;  // more than one buffer fill
  WavParts w8 = w;
  w8.bits = 8;
  Q4vParts q;
  q.samples = x;
  q.bits = 6;
  Q4vParts qOdd = q;
  qOdd.blockSamples = 100;
  AiffParts a{2, 48000, 16, x, 0};
  QbcParts c;
  c.channels = 2;
  c.frames = QbcFramesFromSamples(x);
  struct Case {
    const char *name;
    Bytes bytes;
    bool qbc;
  } cases[] = {{"pcm16.wav", BuildWav(w), false},   {"pcm8.wav", BuildWav(w8), false},
               {"q4v.wav", BuildQ4v(q), false},     {"q4v100.wav", BuildQ4v(qOdd), false},
               {"stereo.aif", BuildAiff(a), false}, {"f.qbc", BuildQbc(c), true}};
  for (const Case &k : cases) {
    const wxString path = dir / k.name;
    ASSERT_TRUE(WriteBytes(path.utf8_str().data(), k.bytes));
    for (bool removeDc : {false, true}) {
      std::unique_ptr<FileBase> r;
      if (k.qbc)
        r.reset(new FileQbc(wxFileName(path), PlainReaderSettings(0.001, removeDc)));
      else
        r.reset(new FileWav(wxFileName(path), PlainReaderSettings(0.001, removeDc), 0));
      ASSERT_TRUE(r->IsOk()) << k.name << ": " << r->GetError();
      int frames = 0;
      EXPECT_EQ(AllocationsWhileDraining(*r, &frames), 0) << k.name;
      EXPECT_GE(frames, 299) << k.name;
    }
  }
}
