/*
 * Fakes and helpers that let the tests drive a real Batch and its Workers without real recordings
 * or output stages. FakeParts builds a chain with one FakeStage for each program stage slot and
 * gives each input a FakeReader whose frames come from a ReaderScript looked up by file name.
 * Stages and readers write into one Recorder shared by all workers, under its mutex, since the
 * workers run on several threads. BatchFolder sets up the temp folders and process-wide paths a
 * batch uses, RunToEnd builds a Batch and polls Finish until it ends, and the remaining helpers
 * run gzip and python3 to check its files.
 */
#include "BatchTestSupport.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include <wx/init.h>
#include <wx/utils.h>

#include "app/ProgramSeams.h"
#include "batch/Batch.h"
#include "batch/Globals.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/Worker.h"
#include "database/BatchDatabaseWriter.h"
#include "fixtures/RunProgram.h"
#include "foundation/GuanoMetadata.h"

namespace batchtest {

namespace {

// Threads and the rest of the framework need it initialised, as the program's entry does.
class WxEnvironment : public ::testing::Environment {
public:
  // Runs once before any test, so that threads and the rest of the framework can be used; TearDown
  // undoes it after the last test.
  void SetUp() override { wxInitialize(); }
  void TearDown() override { wxUninitialize(); }
};

::testing::Environment *const g_wx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace

void AddFrames(ReaderScript *script, int count, unsigned mask, int tag) {
  ScriptFrame f;
  f.mask = mask;
  f.tag = tag;
  for (int i = 0; i < count; ++i) script->frames.push_back(f);
}

FakeReader::FakeReader(const ReaderScript &script) : FileBase(0, 0), script_(script) {
  // A failAt of 0 marks the reader as failed from the start, so IsOk is false and the first
  // ReadFrame returns null.
  failed_ = script_.failAt == 0;
  for (const auto &kv : script_.meta) meta.Set(wxString::FromUTF8(kv.first), wxString::FromUTF8(kv.second));
  // A fixed pattern, 0, 17, 34 up to 255, so that every fake input gives the same digest.
  for (int i = 0; i < 16; ++i) digest_[i] = static_cast<uint8_t>(i * 17);
}

// Frames times frame length: 20 mono frames give 20 * 256 = 5120 samples.
int FakeReader::GetSampleCount() const { return static_cast<int>(script_.frames.size()) * GetFrameLength(); }

const int16_t *FakeReader::ReadFrame(int *mask, int *latitude, int *longitude, int *tag) {
  if (failed_) return nullptr;
  // A scripted failure is checked before the end of the frames, so failAt 2 returns frames 0 and 1
  // and then fails on the third call; ended_ stays false, so no digest is given.
  if (script_.failAt > 0 && next_ == static_cast<size_t>(script_.failAt)) {
    failed_ = true;
    return nullptr;
  }
  if (next_ >= script_.frames.size()) {
    // Only reaching the end normally makes the digest available through GetAudioDigest.
    ended_ = true;
    return nullptr;
  }
  const ScriptFrame &f = script_.frames[next_];
  // The first sample carries the frame index, masked to 15 bits so it stays a non-negative int16.
  samples_[0] = static_cast<int16_t>(next_ & 0x7fff);
  ++next_;
  *mask = static_cast<int>(f.mask);
  *latitude = f.latitude;
  *longitude = f.longitude;
  *tag = f.tag;
  return samples_;
}

const uint8_t *FakeReader::GetAudioDigest() const { return ended_ ? digest_ : nullptr; }

void Recorder::Add(const std::string &call) {
  // Workers on several threads add calls at once.
  std::lock_guard<std::mutex> hold(lock);
  calls.push_back(call);
}

namespace {

// Logs every call; the WAV and zero-crossing fakes also open and close channels from the
// mask as the real outputs do, and record the worker's hand-over metadata at each end.
class FakeStage : public ProgramStageBase {
public:
  FakeStage(int slot, Worker *worker, Recorder *recorder, bool failOnBegin, FakeParts::Throw throwOnFrame)
      : ProgramStageBase(slot),
        slot_(slot),
        tag_(ProgramStageName(slot)),
        worker_(worker),
        recorder_(recorder),
        failOnBegin_(failOnBegin),
        throwOnFrame_(throwOnFrame) {}

  bool IsOk() const override { return ok_; }
  bool BeginFile(InputFile *input, FileBase *reader) override {
    recorder_->Add(tag_ + ":begin");
    if (tag_ == "detector") {
      std::lock_guard<std::mutex> hold(recorder_->lock);
      // Only the detector records the open, so each input shows up once for each time it is begun,
      // not once per stage.
      recorder_->opened.emplace_back(worker_->GetIndex(), std::string(input->name.GetFullName().utf8_str()));
    }
    active_ = 0;
    // The failure shows through IsOk; the return value still comes from the stage's rule on
    // whether it takes this input.
    if (failOnBegin_) ok_ = false;
    return ProgramStageTakes(slot_, *worker_->GetSettings(), worker_->GetBatch()->GetContext().classifier, *reader);
  }
  void RecordingReady(InputFile *, GuanoMetadata &metadata) override {
    recorder_->Add(tag_ + ":ready");
    if (tag_ == "detector") {
      std::lock_guard<std::mutex> hold(recorder_->lock);
      recorder_->notes.push_back(std::string(metadata.Get("Note").utf8_str()));
      recorder_->timestamps.push_back(std::string(metadata.Get("Timestamp").utf8_str()));
    }
  }
  void Frame(const int16_t *, unsigned mask, int, int, int) override {
    recorder_->Add(tag_ + ":frame");
    if (throwOnFrame_ == FakeParts::kThrowBadAlloc) throw std::bad_alloc();
    if (throwOnFrame_ == FakeParts::kThrowRuntimeError) throw std::runtime_error("stage broke");
    if (throwOnFrame_ == FakeParts::kThrowInt) throw 7;
    if (!WritesFiles()) return;
    // For each of channels 0 and 1, a channel that was active but has left the mask closes with no
    // explicit end; for example active_ 1 and mask 2 close channel 0 and open channel 1.
    for (int c = 0; c < 2; ++c) {
      const unsigned bit = 1u << c;
      if ((active_ & bit) && !(mask & bit)) Close(c, false);
      if (mask & bit) active_ |= bit;
    }
  }
  void EndChannel(int channel) override {
    recorder_->Add(tag_ + ":end" + std::to_string(channel));
    // As the real outputs: ending a channel that is not open does nothing.
    if (WritesFiles() && (active_ & (1u << channel))) Close(channel, true);
  }
  void EndAll() override { recorder_->Add(tag_ + ":endall"); }
  void DropFile() override {
    recorder_->Add(tag_ + ":drop");
    // Dropping a file forgets the open channels without recording any segment for them.
    active_ = 0;
  }

private:
  bool WritesFiles() const { return tag_ == "wav" || tag_ == "zc"; }
  void Close(int c, bool explicitEnd) {
    active_ &= ~(1u << c);
    // Reads what the worker handed over for this stage and channel at the moment the segment ends,
    // before the worker can change it.
    GuanoMetadata &meta = worker_->GetHandedMetadata(slot_, c);
    SegmentRecord r;
    r.channel = c;
    r.explicitEnd = explicitEnd;
    r.offset = meta.Get("QB|*OFFSET").utf8_str();
    r.alsoOffset = meta.Get("QB|Noctivagrant|Offset").utf8_str();
    r.length = meta.Get("Length").utf8_str();
    r.timestamp = meta.Get("Timestamp").utf8_str();
    r.name = worker_->GetChannelOutputName(c).utf8_str();
    // The lock is held only for the push, since the metadata reads touch only this worker's state.
    std::lock_guard<std::mutex> hold(recorder_->lock);
    (tag_ == "wav" ? recorder_->wavSegments : recorder_->zcSegments).push_back(r);
  }

  int slot_;
  std::string tag_;
  Worker *worker_;
  Recorder *recorder_;
  bool failOnBegin_;
  FakeParts::Throw throwOnFrame_;
  bool ok_ = true;
  unsigned active_ = 0;
};

}  // namespace

bool FakeParts::BuildChain(Worker *worker, const BatchSettings &, WorkerChain *chain) {
  const int detector = ProgramStagePosition("detector");
  for (int slot = 0; slot < ProgramStageCount(); ++slot) {
    // Stages in earlier slots have already been added to the chain when a failing slot returns
    // false.
    if (failSlot[slot]) return false;
    // Only the detector's slot gets the begin failure and the throw; every other stage behaves
    // normally.
    chain->emplace_back(new FakeStage(slot, worker, recorder_, slot == detector && detectorFailsOnBegin,
                                      slot == detector ? detectorThrowsOnFrame : kNoThrow));
  }
  return true;
}

std::unique_ptr<FileBase> FakeParts::OpenReader(InputFile *input, RecordingKind kind, const Worker &, ReaderBuffers *) {
  const std::string name(input->name.GetFullName().utf8_str());
  {
    std::lock_guard<std::mutex> hold(recorder_->lock);
    recorder_->localCopies.push_back(std::string(input->localCopy.utf8_str()));
    recorder_->readerKinds.emplace_back(name, kind);
  }
  auto it = scripts.find(name);
  // The chosen script is copied into the reader, so one fallback can serve every input.
  return std::make_unique<FakeReader>(it != scripts.end() ? it->second : fallback);
}

BatchFolder::BatchFolder() {
  root = MakeTempFolder("batch");
  in = root + "/in";
  out = root + "/out";
  tmp = root + "/tmp";
  // Folders are created under a fresh temp root, and the tmp path gets a trailing slash.
  for (const std::string &dir : {in, out, tmp}) wxMkdir(wxString::FromUTF8(dir));
  g_tempDir = wxString::FromUTF8(tmp + "/");
  // The member state_ was built before this body ran, so these settings are restored when the
  // folder goes away.
  g_dbOutPath.clear();
}

BatchFolder::~BatchFolder() { RemoveTree(root); }

BatchSettings BasicSettings(const BatchFolder &folder) {
  BatchSettings s;
  s.inputDirectory = wxString::FromUTF8(folder.in);
  s.outputDirectory = wxString::FromUTF8(folder.out);
  s.noiseOutput = 2;
  return s;
}

BatchSeams TestSeams(WorkerParts *parts) {
  // Never set up, so it holds no state of one test for the next.
  static ProgramSeams *const seams = new ProgramSeams;
  return seams->Seams(parts);
}

std::unique_ptr<Batch> RunToEnd(const wxArrayString &inputs, const BatchSettings &settings, int threads,
                                WorkerParts *parts) {
  std::unique_ptr<Batch> batch(new Batch(inputs, &settings, BatchContextOfProcess(), threads, TestSeams(parts)));
  // A batch that failed in its constructor starts no workers and has nothing to wait for.
  if (!batch->HasStartedWorkers()) return batch;
  bool finished = false;
  // 60000 polls with 5 ms sleeps make the five-minute limit.
  for (int i = 0; i < 60000 && !(finished = batch->Finish()); ++i) wxMilliSleep(5);
  // A batch still running here would be checked half done.
  EXPECT_TRUE(finished) << "the batch did not finish within five minutes";
  return batch;
}

std::string Decompressed(const std::string &path) {
  const ProgramResult r = RunProgram("gzip", {"-dc", path});
  // A failed decompression gives an empty string, so the caller's checks fail instead of reading
  // gzip's error output.
  return r.status == 0 ? r.out : std::string();
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line with no '\n' runs to the end of the text: "a\r\nb" gives "a\r\n" and "b".
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

std::string ChecksumLineByPython(const std::string &textBeforeChecksum) {
  const std::string script =
      "import sys,hashlib,base64\n"
      "data=sys.stdin.buffer.read()\n"
      "print('!!'+base64.b64encode(hashlib.sha256(sys.argv[1].encode()+data).digest()).decode(),end='')\n";
  // The seed goes in as argv[1] and the text on stdin, and the script hashes the seed's bytes
  // followed by the text.
  const ProgramResult r = RunProgram("python3", {"-c", script, kBatchDatabaseSeed}, {}, textBeforeChecksum);
  return r.out;
}

std::string Python(const char *script, const std::vector<std::string> &args) {
  const ProgramResult r = RunPython(script, args);
  // Python's standard error is shown when the run does not exit 0.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace batchtest
