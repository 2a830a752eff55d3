#include "batch/Batch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include <wx/filename.h>
#include <wx/utils.h>

#include "analysis/NoiseOptions.h"
#include "analysis/NoiseTimeTable.h"
#include "autoid/Classifier4.h"
#include "autoid/IdSummaryNode.h"
#include "batch/BatchForms.h"
#include "batch/BatchSeams.h"
#include "batch/BatchTextWriter.h"
#include "batch/IdTable.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/Worker.h"
#include "database/BatchDatabaseWriter.h"
#include "foundation/CloudPath.h"
#include "foundation/ProgramVersion.h"
#include "foundation/TextNumber.h"
#include "foundation/ThreadStarts.h"
#include "foundation/Utf8Text.h"
#include "storage/FileSync.h"
#include "storage/Vfs.h"

int Batch::WorkerCountFor(int threads, int processors) { return std::min(threads, std::max(processors, 1) + 1); }

wxString Batch::DatabaseTempPath(const BatchContext &context) {
  return context.tempDir + wxString::Format("db-%ld.qdb", static_cast<long>(wxGetProcessId()));
}

std::unique_ptr<BatchDatabaseWriter> Batch::OpenDatabase(const BatchContext &context, wxString *error) {
  std::unique_ptr<BatchDatabaseWriter> database(new BatchDatabaseWriter(DatabaseTempPath(context)));
  if (database->IsOpened()) {
    WriteDatabaseHeader(database.get());
    database->Flush();
  }
  if (!database->IsOpened() || database->Failed()) {
    *error = database->GetFailure();
    database.reset();  // removes what was made
  }
  return database;
}

Batch::Batch(const wxArrayString &inputs, const BatchSettings *settings, const BatchContext &context, int threads,
             const BatchSeams &seams)
    : Batch(inputs, settings, context, threads, seams, nullptr) {}

Batch::Batch(const wxArrayString &inputs, const BatchSettings *settings, const BatchContext &context, int threads,
             const BatchSeams &seams, std::unique_ptr<BatchDatabaseWriter> database)
    : settings_(settings), context_(context), seams_(seams), database_(std::move(database)) {
  // What the batch writes is kept, to be put on the disk before it says it is done.
  VfsRecordWrites();
  pathTable_.reset(new IdTable);
  noteTable_.reset(new IdTable);
  profileTable_.reset(new IdTable);
  const ClassifierInUse &classifier = context_.classifier;
  if (classifier.IsLoaded()) idSummary_.reset(new IdSummaryNode(classifier.base->GetClassCount()));
  // Every worker's extractors read these limits; they are written here, before any worker exists.
  if (classifier.IsSecondGen()) classifier.secondGen->ConfigureExtractors(ZcSegmenterLimitsFromBatch(*settings_));
  if (settings_->noiseEnabled != 0) {
    noiseTable_.reset(new NoiseTimeTable(NoiseOptionsFromBatch(*settings_, context_.noiseBands)));
  }

  workerCount_ = std::max(WorkerCountFor(threads, wxThread::GetCPUCount()), 1);
  slots_.reset(new std::atomic<Worker *>[workerCount_]);
  for (int i = 0; i < workerCount_; ++i) slots_[i].store(nullptr);
  cursors_.assign(workerCount_, 0);
  inputs_.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs_.emplace_back(new InputFile(inputs[i], settings_, static_cast<int>(i)));
  }

  if (settings_->clusterMode == 2 || settings_->clusterFilter) {
    const wxArrayString labels = seams_.cluster->ReviewedClassLabels();
    for (const wxString &label : labels) {
      if (!label.empty()) AddClassLabel(label);
    }
    int largest = 0;
    for (int count : classCounts_) largest = std::max(largest, count);
    for (size_t i = 0; i < classCounts_.size(); ++i) {
      classWeights_[i] = static_cast<float>(largest) / static_cast<float>(classCounts_[i]);
    }
  }
  if (settings_->clusterMode == 1) AddClassLabel("cluster");
  seams_.cluster->AttachBatch(this);

  for (int i = 0; i < workerCount_; ++i) {
    Worker *worker = nullptr;
    try {
      worker = new Worker(this, i, settings_, seams_.parts);
    } catch (const std::bad_alloc &) {
      // Not even the worker itself could be made (its stages catch their own).
    }
    if (worker) slots_[i].store(worker);
    if (!worker || !worker->IsOk()) {
      Abort(true);
      break;
    }
  }
  if (IsOutOfMemory() || !OpenWriters()) {
    UndoStart();
    return;
  }
  StartWorkers();
}

void Batch::UndoStart() {
  DeleteUnstartedWorkers();
  // The feeders of the workers that were built have made their temp files.
  if (settings_->clusterMode != 0) seams_.cluster->RemoveTempFiles(workerCount_);
  if (database_) database_->Discard();
  database_.reset();
}

Batch::~Batch() {
  // Only reached in tests, after Finish.
  JoinWorkers();
}

void Batch::JoinWorkers() {
  for (Worker *worker : running_) {
    worker->Wait();
    delete worker;
  }
  running_.clear();
}

void Batch::DeleteUnstartedWorkers() {
  for (int i = 0; i < workerCount_; ++i) {
    Worker *worker = slots_[i].load();
    if (worker) delete worker;  // releases its slot
  }
}

wxString Batch::OutputPath(const wxString &name) const {
  return settings_->outputDirectory + wxFileName::GetPathSeparator() + name;
}

wxString Batch::GetDatabasePath() const {
  return context_.databasePath.empty() ? OutputPath("db-batch.qdb") : context_.databasePath;
}

void Batch::SetError(const wxString &text) {
  // Each failure once, however many workers or files met it.
  if (failures_.Index(text) == wxNOT_FOUND) failures_.Add(text);
}

namespace {

// Set by the signal handler: a plain flag is all a handler may touch.
std::atomic<bool> g_interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

}  // namespace

bool Batch::RequestInterrupt() { return g_interruptRequested.exchange(true); }

bool Batch::InterruptRequested() { return g_interruptRequested.load(); }

bool Batch::IsNoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

void Batch::ReportPath(const wxString &path, const wxString &reason) {
  // One write per line: lines of several workers do not interleave.
  // Made by the program's own conversion, which a memory shortage cannot turn into no
  // text: it throws as any allocation does.
  std::string line;
  nv::AppendUtf8(line, nv::EscapeControls(path + ": " + reason) + "\n");
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

void Batch::SayOnce(const wxString &line) {
  wxMutexLocker hold(saidLock_);
  if (!said_.insert(line).second) return;
  std::string text;
  nv::AppendUtf8(text, line + "\n");
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

void Batch::OutputLost(const wxString &path, const wxString &reason, int error) {
  ReportPath(path, reason);
  ++lostOutputs_;
  NoteNoRoom(path, error);
}

void Batch::NoteNoRoom(const wxString &path, int error) {
  if (!IsNoRoom(error)) return;
  if (error == EFBIG) {
    // A limit on the size of one file, not a full disk: its message names the file.
    wxMutexLocker hold(sizeLimitLock_);
    if (sizeLimitedFile_.empty()) sizeLimitedFile_ = path;
  } else {
    outputFull_.store(true);
  }
  // What is written stays whole; nothing more is started that the disk cannot take.
  Abort(false);
}

wxString Batch::GetSizeLimitedFile() const {
  wxMutexLocker hold(sizeLimitLock_);
  return sizeLimitedFile_;
}

void Batch::DatabaseFailed() {
  // Every later line fails the same way: said once.
  if (databaseFailed_.exchange(true)) return;
  {
    wxMutexLocker hold(batchLock_);
    SetError(database_->GetFailure());
  }
  Abort(false);
}

void Batch::CleanOutputFolder(const wxString &folder) {
  wxMutexLocker hold(cleanedLock_);
  if (cleaned_.insert(folder).second) VfsRemoveStalePartFiles(folder, context_.outputFolderHeld);
}

void Batch::CheckWriter(const BatchTextWriter *writer) {
  if (writer) NoteNoRoom(writer->GetPath(), writer->GetFailureErrno());
}

void Batch::InputDone(bool completed) {
  if (completed) ++inputsDone_;
  for (BatchTextWriter *writer : {log_.get(), noiseByFile_.get(), metaTable_.get(), idOrClusterTable_.get()}) {
    if (writer && !writer->Flush()) CheckWriter(writer);
  }
}

void Batch::WaitForEarlierNames(const InputFile &input, long offsetMs) {
  const int index = input.index;
  // Only the batch's own inputs have places in its order.
  if (index < 0 || index >= GetInputCount() || inputs_[index].get() != &input) return;
  for (;;) {
    int first = firstUnsettled_.load(std::memory_order_relaxed);
    const int seen = first;
    while (first < index && inputs_[first]->namesSettled.load(std::memory_order_acquire)) ++first;
    int expected = seen;
    while (first > expected && !firstUnsettled_.compare_exchange_weak(expected, first)) {
    }
    bool wait = false;
    for (int j = first; j < index && !wait; ++j) {
      const InputFile &earlier = *inputs_[j];
      wait = !earlier.namesSettled.load(std::memory_order_acquire) && earlier.MayShareOutputNames(input, offsetMs);
    }
    if (!wait || IsStopping()) return;
    // Rare (recordings whose names overlap) and short: the earlier input is being read.
    wxMilliSleep(1);
  }
}

void Batch::CloseWriter(BatchTextWriter *writer) {
  if (!writer || writer->Close()) return;
  SetError(wxString::Format("Failed to write %s: %s", writer->GetPath(), writer->GetFailure()));
  CheckWriter(writer);
}

bool Batch::OpenWriters() {
  auto open = [this](std::unique_ptr<BatchTextWriter> &writer, const wxString &name) {
    writer.reset(new BatchTextWriter(OutputPath(name)));
    if (writer->IsOpened()) return true;
    SetError(wxString::Format("Unable to create %s (%s)", writer->GetPath(), writer->GetOpenError()));
    writer.reset();
    return false;
  };
  if (!open(log_, "log.txt")) return false;
  if (noiseTable_) {
    if (!open(noiseByFile_, "noisebyfile.csv")) return false;
    noiseTable_->WriteFileCsvHeader([this](const wxString &text) { noiseByFile_->Write(text); });
  }
  char when[128];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%c", &local);
  log_->Write(nv::FormatC("NOCTIVAGRANT %s %s\r\n", kProgramVersion, when));
  if (!open(metaTable_, "meta.csv")) return false;
  metaTable_->Write(FormCsvHeader("meta.csv"));
  if (context_.classifier.IsActive()) {
    if (!open(idOrClusterTable_, "id.csv")) return false;
    idOrClusterTable_->Write(FormCsvHeader("autoid.csv"));
  } else if (settings_->clusterMode != 0) {
    if (!open(idOrClusterTable_, "cluster.csv")) return false;
    idOrClusterTable_->Write(FormCsvHeader("cluster.csv"));
  }

  if (!database_) {
    wxString error;
    database_ = OpenDatabase(context_, &error);
    if (!database_) {
      SetError(error);
      return false;
    }
  }
  // The headers are on disk before the first input is, whatever ends the batch.
  for (BatchTextWriter *writer : {log_.get(), noiseByFile_.get(), metaTable_.get(), idOrClusterTable_.get()}) {
    if (writer) writer->Flush();
  }
  return true;
}

void Batch::StartWorkers() {
  PrepareThreadStarts();
  for (int i = 0; i < workerCount_; ++i) {
    Worker *worker = slots_[i].load();
    if (!worker) continue;
    bool started = worker->Create() == wxTHREAD_NO_ERROR;
    if (started) {
      worker->SetPriority(wxPRIORITY_MIN);
      started = worker->Run() == wxTHREAD_NO_ERROR;
    }
    if (!started) {
      // The workers already running see the abort at their next check; the ones not
      // started are removed here so that their slots clear.
      Abort(true);
      for (int j = i; j < workerCount_; ++j) {
        Worker *rest = slots_[j].load();
        if (rest) delete rest;
      }
      // Not one thread could be had (no memory left for its stack): the batch never
      // started, and takes back its files as when a worker could not be built.
      if (startedCount_ == 0) UndoStart();
      return;
    }
    running_.push_back(worker);
    ++startedCount_;
  }
}

void Batch::Abort(bool outOfMemory) {
  if (outOfMemory) outOfMemory_.store(true);
  abort_.store(true);
}

void Batch::WorkerFailed(const wxString &text, bool outOfMemory) {
  {
    // Several workers may fail at once; the main thread reads the text only after their
    // slots are released under this lock.
    wxMutexLocker hold(batchLock_);
    SetError(text);
  }
  Abort(outOfMemory);
}

InputFile *Batch::NextInputFile(int w) {
  const int count = GetInputCount();
  if (settings_->clusterMode == 1 || settings_->clusterMode == 2) {
    // A fixed slice per worker keeps each worker's cluster temp files in input order.
    const int k = count / workerCount_ + 1;
    const int position = w * k + cursors_[w];
    if (position >= count || position >= (w + 1) * k) return nullptr;
    ++cursors_[w];
    return inputs_[position].get();
  }
  wxMutexLocker hold(batchLock_);
  if (cursors_[0] >= count) return nullptr;
  return inputs_[cursors_[0]++].get();
}

std::vector<InputFile *> Batch::SliceOf(int w) const {
  std::vector<InputFile *> slice;
  if (settings_->clusterMode != 1 && settings_->clusterMode != 2) return slice;
  const int count = GetInputCount(), k = count / workerCount_ + 1;
  for (int position = w * k; position < count && position < (w + 1) * k; ++position)
    slice.push_back(inputs_[position].get());
  return slice;
}

void Batch::ReleaseWorkerSlot(int w) {
  {
    wxMutexLocker hold(batchLock_);
    slots_[w].store(nullptr);
    finishedWorkers_.fetch_add(1);
  }
  workerEnded_.Post();
}

bool Batch::WaitForWorkerEnd(long ms) {
  if (ms <= 0) return workerEnded_.TryWait() == wxSEMA_NO_ERROR;
  return workerEnded_.WaitTimeout(static_cast<unsigned long>(ms)) == wxSEMA_NO_ERROR;
}

int Batch::AddClassLabel(const wxString &label) {
  int index = classLabels_.Index(label, true);
  if (index == wxNOT_FOUND) {
    classLabels_.Add(label);
    classCounts_.push_back(0);
    classWeights_.push_back(1.0f);
    index = static_cast<int>(classLabels_.size()) - 1;
  }
  ++classCounts_[index];
  return index;
}

int Batch::GetInputsOpened() const {
  int opened = 0;
  for (int count : inputsOfKind_) opened += count;
  return opened;
}

wxString Batch::GetClassLabel(int index) const {
  if (index < 0 || index >= GetClassCount()) return wxString();
  return classLabels_[index];
}

int Batch::Progress(wxString *text) {
  int clusterPercent = 0;
  if (seams_.cluster->Progress(text, &clusterPercent)) return clusterPercent;
  inputsOfKind_.fill(0);
  errors_ = 0;
  wavOutputs_ = zcOutputs_ = wavScrubbed_ = classified_ = 0;
  zcScrubbed_ = noiseDetections_ = unknownDetections_ = detections_ = 0;
  if (inputs_.empty()) return 99;
  uint64_t sizes = 0, read = 0;
  for (const auto &in : inputs_) {
    for (int k = 0; k < kRecordingKindCount; ++k)
      inputsOfKind_[k] += in->inputsOfKind[k].load(std::memory_order_relaxed);
    errors_ += in->errors.load(std::memory_order_relaxed);
    wavOutputs_ += in->wavOutputs.load(std::memory_order_relaxed);
    zcOutputs_ += in->zcOutputs.load(std::memory_order_relaxed);
    wavScrubbed_ += in->wavScrubbed.load(std::memory_order_relaxed);
    classified_ += in->classified.load(std::memory_order_relaxed);
    zcScrubbed_ += in->zcScrubbed.load(std::memory_order_relaxed);
    noiseDetections_ += in->noise.load(std::memory_order_relaxed);
    unknownDetections_ += in->unknown.load(std::memory_order_relaxed);
    detections_ += in->detections.load(std::memory_order_relaxed);
    sizes += in->size;
    read += in->bytesRead.load(std::memory_order_relaxed);
  }
  if (sizes == 0) return 99;
  gigabytesRead_ = static_cast<float>(std::ldexp(static_cast<double>(read), -30));
  const int percent = static_cast<int>(std::min<uint64_t>(read * 100 / sizes, 99));
  const double gb = std::ldexp(static_cast<double>(sizes), -30);
  const int count = GetInputCount();
  const bool bat = context_.globalMode == 0;
  // The inputs by kind, in the kinds table's progress order.
  wxString inputs = "Inputs:";
  for (int place = 0; place < kRecordingKindCount; ++place) {
    const RecordingKindEntry &kind = RecordingKindAtProgressPlace(place);
    if (bat || kind.inAudibleProgress)
      inputs += nv::FormatC(" %d %s", inputsOfKind_[static_cast<int>(kind.kind)], kind.name);
  }
  if (bat) {
    *text = nv::FormatC("Batch size: %d files %.3f GB\r\n", count, gb) + inputs +
            nv::FormatC("\r\nOutputs: %d wav (%d scrubbed) %d zc (%d scrubbed)", wavOutputs_, wavScrubbed_, zcOutputs_,
                        zcScrubbed_);
  } else {
    *text = nv::FormatC("Batch size: %d files %.3f GB \r\n", count, gb) + inputs +
            nv::FormatC("\r\nOutputs: %d wav", wavOutputs_);
  }
  if (settings_->clusterMode != 0) *text += nv::FormatC("\r\nDetections: %d", detections_);
  if (context_.classifier.IsLoaded()) {
    *text +=
        nv::FormatC("\r\nIds: %d classified %d unknown %d noise", classified_, unknownDetections_, noiseDetections_);
  }
  return percent;
}

bool Batch::Finish() {
  if (finished_) return true;
  for (int i = 0; i < workerCount_; ++i) {
    if (slots_[i].load()) return false;
  }
  JoinWorkers();
  bool clusterUsable = true;
  // An interrupted batch still ends its detections: what was read keeps its rows.
  if (settings_->clusterMode != 0 && !clusterStagesStarted_ && !IsAborted()) {
    wxString error;
    clusterUsable = seams_.cluster->EndDetections(this, &error);
    if (!clusterUsable) SetError(error);
  }
  if ((settings_->clusterMode == 1 || settings_->clusterMode == 2) && clusterUsable) {
    if (detections_ == 0) {
      wxString ignored;
      Progress(&ignored);
    }
    // Once started, the stages are polled to their end even after an abort: their
    // threads read the inputs and write rows until they see it.
    if (detections_ > 0 && (clusterStagesStarted_ || !IsStopping())) {
      clusterStagesStarted_ = true;
      wxString error;
      if (!seams_.cluster->RunStages(this, &error)) return false;
      if (!error.empty()) SetError(error);
    }
  }
  if (settings_->gpsFormat != 0) {
    wxString error;
    if (!seams_.finishing->WriteGpsOutput(this, &error)) SetError(error);
  }
  // The tables made whole at the end appear under their names only once complete.
  if (context_.classifier.IsActive()) {
    BatchTextWriter summary(OutputPath("idsummary.csv"), BatchTextWriter::kPartFile);
    if (!summary.IsOpened()) {
      SetError(wxString::Format("Unable to create %s (%s)", summary.GetPath(), summary.GetOpenError()));
    } else {
      if (settings_->clusterAutoIdRoc.empty()) seams_.finishing->WriteIdSummary(this, summary);
      CloseWriter(&summary);
    }
  }
  idSummary_.reset();
  if (noiseTable_) {
    BatchTextWriter noise(OutputPath("noise.csv"), BatchTextWriter::kPartFile);
    if (!noise.IsOpened()) {
      SetError(wxString::Format("Unable to create %s (%s)", noise.GetPath(), noise.GetOpenError()));
    } else {
      noiseTable_->WriteCsv([&noise](const wxString &text) { noise.Write(text); });
      CloseWriter(&noise);
    }
  }
  for (BatchTextWriter *writer : {log_.get(), noiseByFile_.get(), metaTable_.get(), idOrClusterTable_.get()}) {
    CloseWriter(writer);
  }
  // Every file the batch wrote (the detections, the tables, the settings copy) and
  // every folder where it made or moved a name reaches the disk before the database's
  // name says the batch is done; the folder holding the output folder too, which may be
  // new. Right after the database's own bytes, so that one journal commit takes them all.
  auto syncWritten = [this] {
    wxString error;
    wxFileName parent = wxFileName::DirName(settings_->outputDirectory);
    if (parent.GetDirCount() > 0) parent.RemoveLastDir();
    if (!VfsSyncWritten(&error) ||
        (!VfsIsCloudPath(settings_->outputDirectory) && !VfsSyncFolder(parent.GetPath(wxPATH_GET_VOLUME), &error))) {
      SetError(wxString::Format("Output folder %s could not be written to its disk: %s",
                                nv::EscapeControls(settings_->outputDirectory), error));
    }
  };
  if (database_) {
    wxString error;
    if (!database_->Finish(GetDatabasePath(), &error, syncWritten)) SetError(error);
    database_.reset();
  } else {
    syncWritten();
  }
  // A failed clustering batch is not resumed from its temp files, nor an interrupted one;
  // an aborted one may be looked into.
  if ((settings_->clusterMode == 1 || settings_->clusterMode == 2) &&
      ((HasError() && !IsAborted()) || InterruptRequested()))
    seams_.cluster->RemoveTempFiles(workerCount_);
  finished_ = true;
  return true;
}
