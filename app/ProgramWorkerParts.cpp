#include "app/ProgramWorkerParts.h"

#include <new>

#include "analysis/NoiseAnalyzer.h"
#include "analysis/NoiseOptions.h"
#include "analysis/OutputAnalysis.h"
#include "app/ProgramClusterPipeline.h"
#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/Worker.h"
#include "foundation/GuanoMetadata.h"
#include "output/OutputGPS.h"
#include "output/OutputID.h"
#include "output/OutputWav.h"
#include "output/OutputZC.h"
#include "storage/FileBase.h"
#include "storage/RecordingKinds.h"
#include "training/ClusterFeeder.h"
#include "training/ClusterJob.h"

namespace {

constexpr int kNone = StageTurns::kNone;
constexpr int kAfter = StageTurns::kAfterSegmentEnds;

// The chain, one line per stage in chain order. Frames go to the analysers first; the
// file writers take theirs once the worker has settled the segments ending in the frame,
// the zero-crossing file before the WAV file (their log lines keep that order) and the
// GPS output last, as it takes the names of the files they kept. The worker's own ends
// reach the cluster feeder before the noise analyser, so a scan's cluster rows never
// carry the noise statistics of the segment they end. Finishing settles the detector
// and the decisions the writers read as they are torn down, writers first.
// Each line: {{begin, frame, end, finish, teardown turns}, writes a file per segment,
// keeps a zero-crossing input whole, decides segments}.
const StageProfile kProfiles[kStageCount] = {
    {{0, 0, 0, 0, 6}, false, false, false},               // detector
    {{1, 1, 1, 1, 3}, false, false, true},                // auto-ID
    {{4, kAfter + 1, 5, kNone, 0}, true, false, false},   // WAV
    {{5, kAfter, 4, kNone, 1}, true, true, false},        // zero-crossing
    {{6, kAfter + 2, 6, kNone, 2}, false, false, false},  // GPS
    {{2, 2, 3, kNone, 4}, false, false, false},           // noise
    {{3, 3, 2, kNone, 5}, false, false, false},           // cluster
};

const BatchContext &ContextOf(const Worker *worker) { return worker->GetBatch()->GetContext(); }

// A stage with its worker and settings, which every one of them reads.
class Stage : public ProgramStageBase {
public:
  Stage(int stage, Worker *worker, const BatchSettings &settings)
      : ProgramStageBase(stage), stage_(stage), worker_(worker), settings_(settings) {}

protected:
  bool Takes(const FileBase &reader) const {
    return ProgramStageTakes(stage_, settings_, ContextOf(worker_).classifier, reader);
  }

  const int stage_;
  Worker *const worker_;
  const BatchSettings &settings_;
};

class DetectorStage : public Stage {
public:
  DetectorStage(Worker *worker, const BatchSettings &settings)
      : Stage(kStageDetector, worker, settings),
        detector_(new OutputAnalysis(worker, DetectorSettingsFromBatch(settings, ContextOf(worker)))) {}
  OutputAnalysis *Detector() { return detector_.get(); }
  bool IsOk() const override { return detector_->IsOk(); }
  bool BeginFile(InputFile *input, FileBase *reader) override {
    detector_->BeginFile(input, reader);
    detector_->SetInputPosition(input->index);
    return Takes(*reader);
  }
  void Frame(const int16_t *samples, unsigned mask, int tag, int, int) override {
    detector_->ProcessBlock(samples, mask, tag);
  }
  void EndChannel(int channel) override { detector_->EndChannel(channel); }
  void EndAll() override { detector_->EndAll(); }

private:
  std::unique_ptr<OutputAnalysis> detector_;
};

// The noise analyser's rows go to "noisebyfile.csv", its statistics into the channel's
// segment metadata.
class NoiseStage : public Stage, public NoiseAnalyzerHost {
public:
  NoiseStage(Worker *worker, const BatchSettings &settings)
      : Stage(kStageNoise, worker, settings),
        analyzer_(NoiseOptionsFromBatch(settings, ContextOf(worker).noiseBands),
                  worker->GetBatch()->GetNoiseTimeTable(), this) {}
  bool BeginFile(InputFile *input, FileBase *reader) override {
    if (settings_.noiseEnabled == 0) return false;
    NoiseRecording r;
    r.channels = reader->GetChannels();
    r.sampleRate = reader->GetSampleRate();
    r.frameLength = reader->GetFrameLength();
    r.samplesPerChannel = reader->GetSampleCount();
    r.fileName = input->name.GetFullName();
    r.folder = input->relativeFolder;
    r.prefix = input->prefix;
    r.startSecond = input->HasStartTime() ? static_cast<long long>(input->startTime.seconds) : 0;
    r.calibrationDb[0] = reader->info.calibration[0];
    r.calibrationDb[1] = reader->info.calibration[1];
    analyzer_.BeginFile(r);
    return Takes(*reader);
  }
  void RecordingReady(InputFile *input, GuanoMetadata &metadata) override {
    metadata.Set("QB|Noctivagrant|Noise|Settings", settings_.noiseJson);
    // The metadata may date a recording that its name does not.
    analyzer_.SetRecordingStart(input->HasStartTime() ? static_cast<long long>(input->startTime.seconds) : 0);
  }
  void Frame(const int16_t *samples, unsigned mask, int, int, int) override { analyzer_.ProcessBlock(samples, mask); }
  void EndChannel(int channel) override { analyzer_.EndChannel(channel); }

  void WriteNoiseFileRow(const wxString &row) override { worker_->GetBatch()->WriteNoiseFileRow(row); }
  void SetNoiseStatistics(int channel, const wxString &json) override {
    worker_->GetSegmentMetadata(channel).Set("QB|Noctivagrant|Noise|Statistics", json);
  }

private:
  NoiseAnalyzer analyzer_;
};

// The outputs driven with samples, mask, tag and position (auto-ID, zero-crossing, WAV
// and GPS), with the operation that ends a channel at the worker's order. Open files are
// ended by each output's destructor.
template <class Output>
class ChainStage : public Stage {
public:
  using End = void (Output::*)(int);
  ChainStage(int stage, Worker *worker, const BatchSettings &settings, Output *output, End end)
      : Stage(stage, worker, settings), output_(output), end_(end) {}
  bool BeginFile(InputFile *input, FileBase *reader) override {
    output_->BeginFile(input, reader);
    return Takes(*reader);
  }
  void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) override {
    output_->ProcessBlock(samples, mask, tag, latitude, longitude);
  }
  void EndChannel(int channel) override { (output_.get()->*end_)(channel); }

protected:
  std::unique_ptr<Output> output_;
  End end_;
};

// The auto-ID output is read by the later outputs of the worker. Without a classifier
// it has nothing to begin.
class AutoIdStage : public ChainStage<OutputID> {
public:
  AutoIdStage(Worker *w, const BatchSettings &s, OutputAnalysis *detector)
      : ChainStage(kStageAutoId, w, s, new OutputID(w, &s, detector, ContextOf(w).classifier), &OutputID::EndChannel) {}
  OutputID *AutoId() { return output_.get(); }
  bool BeginFile(InputFile *input, FileBase *reader) override {
    if (!ContextOf(worker_).classifier.IsLoaded()) return false;
    return ChainStage::BeginFile(input, reader);
  }
  void RecordingReady(InputFile *, GuanoMetadata &metadata) override {
    metadata.Set("QB|Noctivagrant|Classifier|Version", ContextOf(worker_).classifierName);
    metadata.Set("QB|Noctivagrant|Classifier|Settings", settings_.classifierJson);
    metadata.Set("QB|Noctivagrant|Classifier|Statistics", "");
    metadata.Set("QB|Noctivagrant|Auto ID", "");
    metadata.Set("Species Auto ID", "");
  }
  void EndAll() override { output_->EndAll(); }
};

struct WavStage : ChainStage<OutputWav> {
  WavStage(Worker *w, const BatchSettings &s, const ProgramWorkerParts::Links &l)
      : ChainStage(kStageWav, w, s, new OutputWav(w, &s, l.detector, l.autoId, kStageWav), &OutputWav::CloseFile) {}
  void DropFile() override { output_->DropInput(); }
};

struct ZcStage : ChainStage<OutputZC> {
  ZcStage(Worker *w, const BatchSettings &s, const ProgramWorkerParts::Links &l)
      : ChainStage(kStageZc, w, s, new OutputZC(w, &s, l.detector, l.autoId, kStageZc), &OutputZC::CloseFile) {}
  void DropFile() override { output_->DropInput(); }
};

// The GPS points take the names of the files the WAV and zero-crossing outputs kept.
struct GpsStage : ChainStage<OutputGPS> {
  GpsStage(Worker *w, const BatchSettings &s, const ProgramWorkerParts::Links &l)
      : ChainStage(kStageGps, w, s, new OutputGPS(w, &s, l.detector, kStageWav, kStageZc), &OutputGPS::SegmentEnded) {
    if (OutputID *id = l.autoId) output_->SetClassSource([id](int channel) { return id->GetClassIndex(channel); });
  }
};

// The feeder only runs with clustering set up for the batch.
class ClusterStage : public Stage {
public:
  ClusterStage(Worker *w, const BatchSettings &s, OutputAnalysis *detector, ClusterJob *job)
      : Stage(kStageCluster, w, s), feeder_(new ClusterFeeder(w, &s, detector, job, w->GetIndex())) {}
  bool BeginFile(InputFile *input, FileBase *reader) override {
    if (settings_.clusterMode == 0) return false;
    feeder_->BeginFile(input, reader);
    return Takes(*reader);
  }
  void RecordingReady(InputFile *input, GuanoMetadata &metadata) override {
    metadata.Set("QB|Noctivagrant|Cluster|Settings", settings_.clusterJson);
    if (input->clusterDbSource && input->clusterTableSource) {
      worker_->GetBatch()->SetClusterRowSources(metadata, input->clusterDbSource.get(),
                                                input->clusterTableSource.get());
    }
  }
  void Frame(const int16_t *samples, unsigned mask, int tag, int, int) override {
    feeder_->ProcessBlock(samples, mask, tag);
  }
  void EndChannel(int channel) override { feeder_->EndChannel(channel); }
  void EndAll() override { feeder_->EndAll(); }
  void DropFile() override { feeder_->DropInput(); }

private:
  std::unique_ptr<ClusterFeeder> feeder_;
};

// Made without throwing: a stage that cannot be had stops the chain.
template <class T, class... Args>
T *Make(Args &&...args) {
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace

const StageProfile &ProgramStageProfile(int stage) { return kProfiles[stage]; }

bool ProgramStageTakes(int stage, const BatchSettings &s, const ClassifierInUse &classifier, const FileBase &reader) {
  const bool zeroCrossing = reader.IsZeroCrossing();
  switch (stage) {
    case kStageDetector:
      return !zeroCrossing && DetectorAnalysesAudio(s, classifier);
    case kStageAutoId: return classifier.IsActive();
    case kStageWav: return s.wavEnable != 0;
    case kStageZc: return s.zcEnable != 0;
    case kStageGps: return s.gpsFormat != 0;
    case kStageNoise: return s.noiseEnabled != 0 && !zeroCrossing && !reader.IsTriggered();
    case kStageCluster: return s.clusterMode != 0;
    default: return false;
  }
}

std::unique_ptr<WorkerStage> ProgramWorkerParts::BuildStage(int stage, Worker *w, const BatchSettings &s,
                                                            Links *links) {
  switch (stage) {
    case kStageDetector: {
      DetectorStage *detector = Make<DetectorStage>(w, s);
      if (detector) links->detector = detector->Detector();
      return std::unique_ptr<WorkerStage>(detector);
    }
    case kStageAutoId: {
      AutoIdStage *autoId = Make<AutoIdStage>(w, s, links->detector);
      if (autoId) links->autoId = autoId->AutoId();
      return std::unique_ptr<WorkerStage>(autoId);
    }
    case kStageWav: return std::unique_ptr<WorkerStage>(Make<WavStage>(w, s, *links));
    case kStageZc: return std::unique_ptr<WorkerStage>(Make<ZcStage>(w, s, *links));
    case kStageGps: return std::unique_ptr<WorkerStage>(Make<GpsStage>(w, s, *links));
    case kStageNoise: return std::unique_ptr<WorkerStage>(Make<NoiseStage>(w, s));
    case kStageCluster: {
      ClusterJob *job = cluster_ ? cluster_->Job() : nullptr;
      return std::unique_ptr<WorkerStage>(Make<ClusterStage>(w, s, links->detector, job));
    }
    default: return nullptr;
  }
}

bool ProgramWorkerParts::BuildChain(Worker *worker, const BatchSettings &settings, WorkerChain *chain) {
  Links links;
  for (int stage = 0; stage < kStageCount; ++stage) {
    std::unique_ptr<WorkerStage> built = BuildStage(stage, worker, settings, &links);
    const bool ok = built && built->IsOk();
    chain->push_back(std::move(built));
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<FileBase> ProgramWorkerParts::OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                                         ReaderBuffers *buffers) {
  const BatchSettings &settings = *worker.GetSettings();
  ReaderSettings reader = ReaderSettingsFromBatch(settings, ContextOf(&worker));
  reader.buffers = buffers;
  ReaderArguments arguments;
  arguments.timeExpansion = settings.inputTimeExpansion;
  arguments.localCopy = input->localCopy;
  return RecordingKindOf(kind).open(input->name, reader, arguments);
}
