#include "training/ClusterStages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <vector>

#include <wx/filename.h>
#include <wx/thread.h>

#include "analysis/FeatureRecord.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/TextNumber.h"
#include "foundation/Timestamp.h"
#include "training/ClusterJob.h"
#include "training/ClusterLabelStages.h"
#include "training/ClusterTempReader.h"

void (*ClusterStages::statusHook)(const wxString &status) = nullptr;

void ClusterPartition(long n, int workers, int maxClusters, int *filesPerThread, int *threads) {
  const long q = workers > 0 ? n / workers : 0;
  int p = 1, t = 0;
  while (workers >= 1) {
    t = (workers + p - 1) / p;
    if (n - static_cast<long>(t - 1) * p * q > 32768 || maxClusters == 1 || p == workers) break;
    ++p;
  }
  *filesPerThread = p;
  *threads = t;
}

namespace {

// A stage thread: one body per stage, run once, joined by the controller.
class ClusterStageThread : public wxThread {
public:
  explicit ClusterStageThread(std::function<void()> body) : wxThread(wxTHREAD_JOINABLE), body_(std::move(body)) {}
  ExitCode Entry() override {
    // Handed to the controller once joined: an escape would end the process unreported.
    try {
      body_();
    } catch (...) {
      failure = std::current_exception();
    }
    return nullptr;
  }

  std::exception_ptr failure;

private:
  std::function<void()> body_;
};

void RunThreads(int count, const std::function<void(int)> &body) {
  std::vector<std::unique_ptr<ClusterStageThread>> threads;
  // Whatever stops a part here, the threads already running are waited for before it is
  // handed on: they read the body and the stage's state.
  std::exception_ptr failure;
  try {
    threads.reserve(static_cast<size_t>(std::max(count, 0)));
  } catch (...) {
    failure = std::current_exception();
  }
  for (int i = 0; i < count && !failure; ++i) {
    try {
      std::unique_ptr<ClusterStageThread> t(new ClusterStageThread([&body, i] { body(i); }));
      if (t->Create() != wxTHREAD_NO_ERROR || t->Run() != wxTHREAD_NO_ERROR) {
        body(i);  // no thread to be had: the work still gets done
        continue;
      }
      threads.push_back(std::move(t));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (auto &t : threads) t->Wait();
  for (auto &t : threads) {
    if (!failure && t->failure) failure = t->failure;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

class ClusterThreadMain : public wxThread {
public:
  ClusterThreadMain(ClusterJob *job, Batch *batch, int workers)
      : wxThread(wxTHREAD_JOINABLE),
        job_(job),
        model_(job->Model()),
        status_(job->Status()),
        batch_(batch),
        workers_(workers) {}

  ExitCode Entry() override {
    // A stage that fails ends the batch with an error rather than leaving it polled for
    // ever.
    try {
      Stages();
    } catch (const std::bad_alloc &) {
      // The abort first: the line needs memory too.
      batch_->Abort(true);
      SetError([] { return wxString("The cluster stages ran out of memory"); });
    } catch (const std::exception &e) {
      batch_->Abort(false);
      SetError([&e] { return "The cluster stages failed: " + wxString::FromUTF8(e.what()); });
    } catch (...) {
      batch_->Abort(false);
      SetError([] { return wxString("The cluster stages failed"); });
    }
    status_.SetState(ClusterJobStatus::kEnded);
    return nullptr;
  }

  wxString error;

private:
  // A line that finds no memory is left unsaid: the batch ends as out of memory.
  template <typename Text>
  void SetError(const Text &text) {
    try {
      error = text();
    } catch (const std::bad_alloc &) {
      batch_->Abort(true);
    }
  }
  void Status(const wxString &text) {
    status_.BeginStage(text);
    if (ClusterStages::statusHook) ClusterStages::statusHook(text);
  }
  bool Aborted() const { return batch_->IsStopping(); }
  // A temp or vector file found missing, short or damaged: the stages end with its line.
  bool Failed() {
    if (error.empty()) error = job_->WriteFailure();
    return !error.empty();
  }
  // False, with the failure reported, for a header whose indices name no input, channel
  // or class of the batch: its rows would be credited to the wrong recording.
  bool HeaderFits(const FeatureRecord &header, int worker, bool vectors);
  float Share() const { return 1.0f / static_cast<float>(workers_); }
  void Stages();
  void Spectrum(int i);
  // A byte range of one worker's temp file: the detections whose headers start in it.
  struct TempChunk {
    int file;
    long begin, end;
  };
  std::vector<TempChunk> TempChunks() const;
  void HmmRound(const TempChunk &chunk, HmmModel *own);
  void Vectors(int i, int p);
  void Rows(int i);

  ClusterJob *job_;
  ClusterModel &model_;
  ClusterJobStatus &status_;
  Batch *batch_;
  int workers_;
};

void ClusterThreadMain::Stages() {
  const ClusterSettings &s = model_.Settings();
  printf("DETECTION COUNT %ld\n", static_cast<long>(model_.DetectionCount()));
  model_.FinishStatistics();
  printf("FRAME COUNT %ld\n", static_cast<long>(model_.FrameCount()));
  fflush(stdout);

  Status("Clustering spectrum");
  RunThreads(workers_, [this](int i) { Spectrum(i); });
  LeaderClusterer &codebook = *model_.Codebook();
  codebook.FinishKmeans();
  if (Aborted() || Failed()) return;
  if (codebook.Final().Used() == 0) {
    Status("Error - insufficient data to build HMM model");
    error = "Error - insufficient data to build HMM model";
    return;
  }

  Status("Training Hidden Markov Model");
  model_.SetHmm(std::unique_ptr<Hmm>(new Hmm(codebook, model_.Extra())));
  Hmm &hmm = *model_.GetHmm();
  const std::vector<TempChunk> chunks = TempChunks();
  if (Failed()) return;
  // The codebook may hold fewer states than the limit: the shared model's count holds.
  std::vector<HmmModel> sums(chunks.size(), HmmModel(model_.FrameDims(), hmm.States()));
  for (int round = 0; round < 32; ++round) {
    if (Aborted() || Failed()) break;
    status_.AddProgress(0.03125f);
    hmm.Model().ResetAccumulators();
    // Each round waits for its slowest thread, so the threads take pieces of the files
    // as they come free rather than one whole file each.
    std::atomic<size_t> next{0};
    RunThreads(workers_, [this, &chunks, &sums, &next](int) {
      for (size_t c; (c = next.fetch_add(1)) < chunks.size();) HmmRound(chunks[c], &sums[c]);
    });
    // In piece order, not in the order the threads finish: the same inputs give the
    // same sums, so the same model, however the threads were scheduled.
    for (const HmmModel &own : sums) hmm.Model().MergeAccumulators(own);
    hmm.Model().Estimate();
  }
  if (Aborted() || Failed()) return;

  Status("Clustering Vocalizations");
  int p = 1, t = 0;
  ClusterPartition(static_cast<long>(model_.DetectionCount()), workers_, s.maxClusters, &p, &t);
  model_.SetClusters(std::unique_ptr<LeaderClusterer>(
      new LeaderClusterer(t, hmm.VectorSize(), s.maxClusters, static_cast<float>(s.maxDist))));
  RunThreads(t, [this, p](int i) { Vectors(i, p); });
  if (Aborted() || Failed()) return;
  model_.Clusters()->Finish(s.useKmeans);
  if (model_.ClusterCount() == 0) {
    error = wxString::Format(
        "Error - no vocalization clusters: a cluster needs several similar detections (%ld detections; a larger "
        "/cluster/maxdist joins less similar ones)",
        static_cast<long>(model_.DetectionCount()));
    return;
  }
  if (s.mode == 2 && !RunLabelStages(
                         model_, job_, job_->TempDir(), batch_, workers_,
                         [this](const wxString &text) { Status(text); }, RunThreads)) {
    Failed();  // an abort leaves no error; a damaged vector file says why
    return;
  }
  // The model stands on every vector file as it was written; the rows need them so too.
  for (int i = 0; i < workers_; ++i)
    if (FILE *f = job_->OpenStageFile(i, true)) fclose(f);
  if (Failed()) return;

  const wxString nvc = batch_->GetSettings()->outputDirectory + wxFileName::GetPathSeparator() + "cluster.nvc";
  wxString notWritten;
  const bool written = model_.Write(nvc, &notWritten);

  Status("Sorting data");
  // Counted as they reach cluster.csv: a row the disk did not take is no row.
  const int64_t before = batch_->FlushClusterRows();
  RunThreads(workers_, [this](int i) { Rows(i); });
  const int64_t after = batch_->FlushClusterRows();
  const long rows = before >= 0 && after >= before ? static_cast<long>(after - before) : 0;
  job_->SetRowsWritten(rows);
  // Detections near no cluster get no row; many of them is a matter of the join and
  // scan distances.
  printf("ROWS %ld of %ld detections\n", rows, static_cast<long>(model_.DetectionCount()));
  fflush(stdout);
  if (Failed()) return;
  if (!written) error = "Unable to write " + nvc + ": " + notWritten;
  // Rows cut short by an abort: the files stay, as after any other abort.
  if (Aborted()) return;
  job_->SetStagesComplete();
  for (int i = 0; i < workers_; ++i) {
    wxRemoveFile(job_->TempPath(i, false));
    wxRemoveFile(job_->TempPath(i, true));
  }
}

bool ClusterThreadMain::HeaderFits(const FeatureRecord &header, int worker, bool vectors) {
  // A value that is an index below count, as the feeder wrote it.
  auto index = [](float x, int count) { return std::isfinite(x) && x > -0.5f && x < static_cast<float>(count) - 0.5f; };
  const float input = header.v[FeatureRecord::kInputPosition], channel = header.v[FeatureRecord::kChannel],
              cls = header.v[FeatureRecord::kClassIndex];
  wxString fault;
  if (!index(input, batch_->GetInputCount()))
    fault = wxString::Format("names input %s, not one of the batch's %d", nv::FormatC("%g", input),
                             batch_->GetInputCount());
  else if (!index(channel, 2))
    fault = wxString::Format("names channel %s", nv::FormatC("%g", channel));
  else if (!index(cls, batch_->GetClassCount()))
    fault =
        wxString::Format("names class %s, not one of the batch's %d", nv::FormatC("%g", cls), batch_->GetClassCount());
  if (fault.empty()) return true;
  const char *kind = vectors ? "Cluster vector file" : "Cluster temp file";
  job_->ReportFailure(wxString::Format("%s %s %s: the cluster stages need every detection", kind,
                                       job_->TempPath(worker, vectors), fault));
  return false;
}

void ClusterThreadMain::Spectrum(int i) {
  FILE *file = job_->OpenStageFile(i, false);
  if (!file) return;
  ClusterTempReader in(model_, file, batch_, &status_, Share());
  LeaderClusterer &codebook = *model_.Codebook();
  const int D = model_.FrameDims();
  while (in.Next()) {
    if (!HeaderFits(in.header, i, false)) return;
    const float weight = in.Weight();
    for (int t = 0; t < in.FrameCount(); ++t) codebook.Add(i, in.Frames() + t * D, weight);
  }
}

std::vector<ClusterThreadMain::TempChunk> ClusterThreadMain::TempChunks() const {
  // One worker reads its file whole, as one accumulator, so its sums are added in the
  // file's order. Otherwise at most kPiecesPerFile pieces of a file, each with its own
  // sums, so the sums' memory does not grow with the detections.
  constexpr long kRecord = static_cast<long>(sizeof(FeatureRecord));
  constexpr long kChunk = 4096 * kRecord, kPiecesPerFile = 16;
  std::vector<TempChunk> chunks;
  for (int e = 0; e < workers_; ++e) {
    FILE *f = job_->OpenStageFile(e, false);
    if (!f) continue;
    const long length = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : 0;
    fclose(f);
    const long share = (length / kPiecesPerFile / kRecord + 1) * kRecord;
    const long step = workers_ == 1 ? std::max(length, 1L) : std::max(kChunk, share);
    for (long at = 0; at < length; at += step) chunks.push_back({e, at, std::min(at + step, length)});
  }
  return chunks;
}

void ClusterThreadMain::HmmRound(const TempChunk &chunk, HmmModel *own) {
  own->ResetAccumulators();
  ClusterTempReader in(model_, job_->OpenStageFile(chunk.file, false), batch_, nullptr, 0.0f);
  if (!in.IsOpen() || !in.SetRange(chunk.begin, chunk.end)) return;
  const Hmm &hmm = *model_.GetHmm();
  HmmScratch scratch;
  while (in.Next())
    if (in.FrameCount() > 0) hmm.AccumulateSequence(*own, in.FrameCount(), in.Frames(), scratch);
}

void ClusterThreadMain::Vectors(int i, int p) {
  const Hmm &hmm = *model_.GetHmm();
  const int V = hmm.VectorSize();
  std::vector<float> vector(V);
  HmmScratch scratch;
  const int last = std::min(i * p + p - 1, workers_ - 1);
  for (int e = i * p; e <= last; ++e) {
    ClusterTempReader in(model_, job_->OpenStageFile(e, false), batch_, &status_, Share());
    if (!in.IsOpen()) return;
    const wxString path = job_->TempPath(e, true);
    errno = 0;
    FILE *out = fopen(path.fn_str(), "wb");
    if (!out) {
      job_->ReportWriteFailure(path, errno);
      return;
    }
    int failure = 0;  // the errno of the first write that failed
    int64_t bytes = 0;
    bool fits = true;
    while (failure == 0 && in.Next()) {
      // The vector file's headers are the temp file's as read now, and the later stages
      // take their indices from them.
      if (!(fits = HeaderFits(in.header, e, false))) break;
      if (in.FrameCount() == 0) continue;
      std::fill(vector.begin(), vector.end(), 0.0f);
      hmm.Viterbi(in.FrameCount(), in.Frames(), nullptr, vector.data(), scratch);
      model_.DetectionVector(vector.data(), in.header.v[FeatureRecord::kDuration], in.statistics.v);
      errno = 0;
      if (fwrite(&in.header, sizeof(FeatureRecord), 1, out) != 1 ||
          fwrite(vector.data(), sizeof(float), V, out) != static_cast<size_t>(V))
        failure = errno != 0 ? errno : EIO;
      bytes += static_cast<int64_t>(sizeof(FeatureRecord) + sizeof(float) * V);
      model_.Clusters()->Add(i, vector.data(), 1.0f);
    }
    errno = 0;
    if (fclose(out) != 0 && failure == 0) failure = errno != 0 ? errno : EIO;
    if (failure != 0) job_->ReportWriteFailure(path, failure);
    job_->SetWrittenBytes(e, true, bytes);
    if (!fits) return;
  }
}

void ClusterThreadMain::Rows(int i) {
  ClusterVectorReader in(job_->OpenStageFile(i, true), batch_, &status_, Share(), model_.VectorSize());
  if (!in.IsOpen()) return;
  const BatchSettings &settings = *batch_->GetSettings();
  const bool suffix = settings.clusterAutoIdCalls || settings.clusterAutoIdPass || settings.clusterOutputCluster;
  while (in.Next()) {
    const FeatureRecord &header = in.header;
    if (!HeaderFits(header, i, true)) return;
    int classes[3] = {-1, -1, -1}, clusters[3] = {0, 0, 0};
    float distances[3] = {0, 0, 0};
    model_.NearestClusters(classes, clusters, distances, in.Vector());
    if (classes[0] < 0 || !(settings.clusterMaxDistScan > distances[0])) continue;
    wxString names[3];
    for (int k = 0; k < 3; ++k) {
      if (classes[k] < 0) continue;
      names[k] = model_.HasPairwise() ? model_.GetName(classes[k]) : model_.GetName(clusters[k]);
      if (k == 0 && model_.HasPairwise() && suffix) names[k] += wxString::Format(".%d", clusters[0]);
    }
    const int index = static_cast<int>(std::lround(header.v[FeatureRecord::kInputPosition]));
    const int channel = static_cast<int>(std::lround(header.v[FeatureRecord::kChannel]));
    InputFile *input = batch_->GetInput(index);
    if (!input->clusterDbSource || !input->clusterTableSource) continue;
    GuanoMetadata db = *input->clusterDbSource, table = *input->clusterTableSource;
    const float offset = header.v[FeatureRecord::kStartTime];
    if (input->HasStartTime()) {
      Timestamp t = input->startTime;
      const double whole = std::floor(offset);
      t.AddSeconds(static_cast<int64_t>(whole), (offset - whole) * 1000.0);
      db.Set("Timestamp", t.IsoString());
      table.Set("Timestamp", t.IsoString());
    }
    const wxString text = ClusterStatisticsText(
        offset, header.v[FeatureRecord::kDuration], header.v[FeatureRecord::kMinFrequency],
        header.v[FeatureRecord::kMaxFrequency], header.v[FeatureRecord::kMeanFrequency], names, distances);
    for (GuanoMetadata *m : {&db, &table}) {
      m->Set("QB|*CHANNEL", wxString::Format("%d", channel));
      m->Set("QB|Noctivagrant|Cluster|Statistics", text);
    }
    batch_->WriteClusterDbRecord(db);
    batch_->WriteClusterCsvRow(table);
  }
}

ClusterStages::ClusterStages(ClusterJob *job, Batch *batch) : job_(job), batch_(batch) {}

ClusterStages::~ClusterStages() {
  if (controller_) controller_->Wait();
}

bool ClusterStages::Run(int workerCount, wxString *error) {
  ClusterModel &model = job_->Model();
  ClusterJobStatus &status = job_->Status();
  switch (status.GetState()) {
    case ClusterJobStatus::kIdle: {
      const wxString failure = job_->WriteFailure();
      if (!failure.empty()) {
        *error = failure;
        return true;
      }
      status.SetState(ClusterJobStatus::kRunning);
      status.SetProgress(0.0f);
      model.SetCodebook(std::unique_ptr<LeaderClusterer>(
          new LeaderClusterer(workerCount, model.FrameDims(), model.Settings().maxStates, 1.0f)));
      controller_.reset(new ClusterThreadMain(job_, batch_, workerCount));
      if (controller_->Create() != wxTHREAD_NO_ERROR || controller_->Run() != wxTHREAD_NO_ERROR) {
        controller_.reset();
        status.SetState(ClusterJobStatus::kIdle);
        *error = "Unable to start the cluster stages";
        return true;
      }
      return false;
    }
    case ClusterJobStatus::kRunning: return false;
    default:
      controller_->Wait();
      *error = controller_->error;
      controller_.reset();
      status.SetState(ClusterJobStatus::kIdle);
      return true;
  }
}
