#include "app/ProgramWorkerParts.h"

#include <cstring>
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

const BatchContext &ContextOf(const Worker *worker) { return worker->GetBatch()->GetContext(); }

// What a stage is built from: its position in the chain, its worker and settings, the
// links of the stages built before it (which it adds to) and the batch's clustering.
struct StageMaking {
  int position;
  Worker *worker;
  const BatchSettings &settings;
  ProgramWorkerParts::Links *links;
  const ProgramClusterPipeline *cluster;
};

// A stage with its worker and settings, which every one of them reads. Each stage class
// Self says which inputs it takes: Self::Begins (from the settings and the classifier:
// whether its output begins an input at all; one that does not keeps what it had) and
// Self::Takes (whether it then takes the input's metadata, frames and ends), and
// Self::BeginOutput begins its output on an input it begins.
template <class Self>
class Stage : public ProgramStageBase {
public:
  explicit Stage(const StageMaking &m) : ProgramStageBase(m.position), worker_(m.worker), settings_(m.settings) {}

  static bool Begins(const BatchSettings &, const ClassifierInUse &) { return true; }
  bool BeginFile(InputFile *input, FileBase *reader) final {
    if (!Self::Begins(settings_, Classifier())) return false;
    static_cast<Self *>(this)->BeginOutput(input, reader);
    return Self::Takes(settings_, Classifier(), *reader);
  }

protected:
  const ClassifierInUse &Classifier() const { return ContextOf(worker_).classifier; }

  Worker *const worker_;
  const BatchSettings &settings_;
};

// The answer of a stage's BeginFile, as the table gives it to the fakes of tests.
template <class S>
bool TakesInput(const BatchSettings &s, const ClassifierInUse &classifier, const FileBase &reader) {
  return S::Begins(s, classifier) && S::Takes(s, classifier, reader);
}

// The detector's values of a segment go into the channel's segment metadata, from which
// the hand-over record of every file writer is copied: set once for all of them.
class DetectorStage : public Stage<DetectorStage>, public OutputAnalysisHost {
public:
  static bool Takes(const BatchSettings &s, const ClassifierInUse &classifier, const FileBase &reader) {
    return !reader.IsZeroCrossing() && DetectorAnalysesAudio(s, classifier);
  }
  explicit DetectorStage(const StageMaking &m)
      : Stage(m),
        detector_(new OutputAnalysis(m.worker, DetectorSettingsFromBatch(m.settings, ContextOf(m.worker)), this)) {
    m.links->detector = detector_.get();
  }
  bool IsOk() const override { return detector_->IsOk(); }
  void BeginOutput(InputFile *input, FileBase *reader) {
    detector_->BeginFile(input, reader);
    detector_->SetInputPosition(input->index);
  }
  void Frame(const int16_t *samples, unsigned mask, int tag, int, int) override {
    detector_->ProcessBlock(samples, mask, tag);
  }
  void EndChannel(int channel) override { detector_->EndChannel(channel); }
  void EndAll() override { detector_->EndAll(); }

  void SetSegmentValue(int channel, const wxString &key, const wxString &value) override {
    worker_->GetSegmentMetadata(channel).Set(key, value);
  }

private:
  std::unique_ptr<OutputAnalysis> detector_;
};

// The noise analyser's rows go to "noisebyfile.csv", its statistics into the channel's
// segment metadata. Switched off, it begins nothing; it begins a zero-crossing or
// triggered recording but takes nothing of it.
class NoiseStage : public Stage<NoiseStage>, public NoiseAnalyzerHost {
public:
  static bool Begins(const BatchSettings &s, const ClassifierInUse &) { return s.noiseEnabled != 0; }
  static bool Takes(const BatchSettings &, const ClassifierInUse &, const FileBase &reader) {
    return !reader.IsZeroCrossing() && !reader.IsTriggered();
  }
  explicit NoiseStage(const StageMaking &m)
      : Stage(m),
        analyzer_(NoiseOptionsFromBatch(m.settings, ContextOf(m.worker).noiseBands),
                  m.worker->GetBatch()->GetNoiseTimeTable(), this) {}
  void BeginOutput(InputFile *input, FileBase *reader) {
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
template <class Self, class Output>
class ChainStage : public Stage<Self> {
public:
  using End = void (Output::*)(int);
  ChainStage(const StageMaking &m, Output *output, End end) : Stage<Self>(m), output_(output), end_(end) {}
  void BeginOutput(InputFile *input, FileBase *reader) { output_->BeginFile(input, reader); }
  void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) override {
    output_->ProcessBlock(samples, mask, tag, latitude, longitude);
  }
  void EndChannel(int channel) override { (output_.get()->*end_)(channel); }

protected:
  std::unique_ptr<Output> output_;
  End end_;
};

// The auto-ID output is read by the later outputs of the worker. Without a classifier
// it has nothing to begin; it takes an input only when the classifier is configured.
class AutoIdStage : public ChainStage<AutoIdStage, OutputID> {
public:
  static bool Begins(const BatchSettings &, const ClassifierInUse &classifier) { return classifier.IsLoaded(); }
  static bool Takes(const BatchSettings &, const ClassifierInUse &classifier, const FileBase &) {
    return classifier.IsActive();
  }
  explicit AutoIdStage(const StageMaking &m)
      : ChainStage(m, new OutputID(m.worker, &m.settings, m.links->detector, ContextOf(m.worker).classifier),
                   &OutputID::EndChannel) {
    m.links->autoId = output_.get();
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

// A recording whose rate the WAV output's time expansion takes below 1 Hz is refused
// before any stage begins it, by the output's own rule.
struct WavStage : ChainStage<WavStage, OutputWav> {
  static bool Takes(const BatchSettings &s, const ClassifierInUse &, const FileBase &) { return s.wavEnable != 0; }
  explicit WavStage(const StageMaking &m)
      : ChainStage(m, new OutputWav(m.worker, &m.settings, m.links->detector, m.links->autoId, m.position),
                   &OutputWav::CloseFile) {
    m.links->wavStage = m.position;
  }
  bool CanTake(const FileBase &reader, wxString *reason) const override {
    return !TakesInput<WavStage>(settings_, Classifier(), reader) || OutputWav::CanWrite(settings_, reader, reason);
  }
  void DropFile() override { output_->DropInput(); }
};

struct ZcStage : ChainStage<ZcStage, OutputZC> {
  static bool Takes(const BatchSettings &s, const ClassifierInUse &, const FileBase &) { return s.zcEnable != 0; }
  explicit ZcStage(const StageMaking &m)
      : ChainStage(m, new OutputZC(m.worker, &m.settings, m.links->detector, m.links->autoId, m.position),
                   &OutputZC::CloseFile) {
    m.links->zcStage = m.position;
  }
  void DropFile() override { output_->DropInput(); }
  // A zero-crossing input passes through whole (its reader took its span already).
  int LongestSegmentSeconds(const FileBase &reader) const override {
    return reader.IsZeroCrossing() ? 0 : OutputZC::kLongestFileSeconds;
  }
};

// The GPS points take the names of the files the WAV and zero-crossing outputs kept
// (both built before it).
struct GpsStage : ChainStage<GpsStage, OutputGPS> {
  static bool Takes(const BatchSettings &s, const ClassifierInUse &, const FileBase &) { return s.gpsFormat != 0; }
  explicit GpsStage(const StageMaking &m)
      : ChainStage(m, new OutputGPS(m.worker, &m.settings, m.links->detector, m.links->wavStage, m.links->zcStage),
                   &OutputGPS::SegmentEnded) {
    if (OutputID *id = m.links->autoId)
      output_->SetClassSource([id](int channel) { return id->GetClassIndex(channel); });
  }
};

// The feeder only runs with clustering set up for the batch.
class ClusterStage : public Stage<ClusterStage> {
public:
  static bool Begins(const BatchSettings &s, const ClassifierInUse &) { return s.clusterMode != 0; }
  static bool Takes(const BatchSettings &, const ClassifierInUse &, const FileBase &) { return true; }
  explicit ClusterStage(const StageMaking &m)
      : Stage(m),
        feeder_(new ClusterFeeder(m.worker, &m.settings, m.links->detector, m.cluster ? m.cluster->Job() : nullptr,
                                  m.worker->GetIndex())) {}
  void BeginOutput(InputFile *input, FileBase *reader) { feeder_->BeginFile(input, reader); }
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
template <class S>
WorkerStage *Build(const StageMaking &m) {
  return new (std::nothrow) S(m);
}

struct StageLine {
  const char *name;
  StageProfile profile;
  bool (*takes)(const BatchSettings &, const ClassifierInUse &, const FileBase &);
  WorkerStage *(*build)(const StageMaking &);
};

template <class S>
constexpr StageLine Line(const char *name, const StageProfile &profile) {
  return {name, profile, &TakesInput<S>, &Build<S>};
}

constexpr int kAfter = StageTurns::kAfterSegmentEnds;
constexpr StageProfile Profile() { return StageProfile(); }
constexpr StageFile Overwritten(const char *name) { return {name, EarlierFile::kOverwritten}; }
constexpr StageFile MovedAside(const char *name) { return {name, EarlierFile::kMovedAside}; }
constexpr StageFile MovedAsideInPasses(const char *name) { return {name, EarlierFile::kMovedAsideInClusterPasses}; }

// The chain, one line per stage in chain order: each is built after the ones whose
// outputs it is handed (its links). The auto-ID output reads the detector's pulses; the file writers the detector's
// segments, the auto-ID decision and the noise statistics of the segment metadata their
// rows are copied from; the cluster feeder the detector's records. The GPS output takes
// the names of the files the writers kept, the last ones as they are torn down. Frames go to the analysers first; the
// file writers take theirs once the worker has settled the segments ending in the frame,
// the zero-crossing file before the WAV file (their log lines keep that order) and the
// GPS output last. The worker's own ends reach the cluster feeder before the noise
// analyser, so a scan's cluster rows never carry the noise statistics of the segment
// they end. Finishing settles the detector and the decisions the writers read as they
// are torn down, writers first.
constexpr StageLine kChain[] = {
    Line<DetectorStage>("detector", Profile().Begin(0).Frame(0).End(0).Finish(0).Teardown(6)),
    Line<AutoIdStage>("autoid", Profile()
                                    .Reads("detector")
                                    .Begin(1)
                                    .Frame(1)
                                    .End(1)
                                    .Finish(1)
                                    .Teardown(3)
                                    .DecidesSegments()
                                    .Files(MovedAside("id.csv"), MovedAside("idsummary.csv"))),
    Line<WavStage>("wav", Profile()
                              .Reads("detector", "autoid", "noise")
                              .Begin(4)
                              .Frame(kAfter + 1)
                              .End(5)
                              .Teardown(0)
                              .WritesSegmentFiles()),
    Line<ZcStage>("zc", Profile()
                            .Reads("detector", "autoid", "noise")
                            .Begin(5)
                            .Frame(kAfter)
                            .End(4)
                            .Teardown(1)
                            .WritesSegmentFiles()
                            .KeepsZeroCrossingInputWhole()),
    Line<GpsStage>("gps", Profile()
                              .Reads("detector", "autoid")
                              .TakesKeptFilesOf("wav", "zc")
                              .Begin(6)
                              .Frame(kAfter + 2)
                              .End(6)
                              .Teardown(2)
                              .Files(Overwritten("gps.csv"), Overwritten("gps.kml"))),
    Line<NoiseStage>("noise", Profile().Begin(2).Frame(2).End(3).Teardown(4).Files(Overwritten("noisebyfile.csv"),
                                                                                   MovedAside("noise.csv"))),
    Line<ClusterStage>("cluster", Profile()
                                      .Reads("detector")
                                      .Begin(3)
                                      .Frame(3)
                                      .End(2)
                                      .Teardown(5)
                                      .Files(MovedAside("cluster.csv"), MovedAsideInPasses("cluster.nvc"))),
};
constexpr int kStageCount = static_cast<int>(sizeof kChain / sizeof kChain[0]);

}  // namespace

int ProgramStageCount() { return kStageCount; }

const char *ProgramStageName(int stage) { return kChain[stage].name; }

int ProgramStagePosition(const char *name) {
  for (int stage = 0; stage < kStageCount; ++stage) {
    if (strcmp(kChain[stage].name, name) == 0) return stage;
  }
  return -1;
}

const StageProfile &ProgramStageProfile(int stage) { return kChain[stage].profile; }

bool ProgramStageTakes(int stage, const BatchSettings &s, const ClassifierInUse &classifier, const FileBase &reader) {
  return kChain[stage].takes(s, classifier, reader);
}

std::unique_ptr<WorkerStage> ProgramWorkerParts::BuildStage(int stage, Worker *w, const BatchSettings &s,
                                                            Links *links) {
  if (stage < 0 || stage >= kStageCount) return nullptr;
  return std::unique_ptr<WorkerStage>(kChain[stage].build(StageMaking{stage, w, s, links, cluster_}));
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
