// The program's own chain of outputs and its readers. An output joins the chain with
// its line in kBuilders (and an adapter: ChainStage fits most); until then its slot is
// not available and the runner refuses settings that ask for it.

#include <memory>

#include "analysis/DetectorSettings.h"
#include "analysis/NoiseAnalyzer.h"
#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseOptions.h"
#include "analysis/OutputAnalysis.h"
#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "training/ClusterFeeder.h"
#include "training/ClusterJob.h"
#include "batch/Globals.h"
#include "batch/ModuleSettings.h"
#include "batch/InputFile.h"
#include "output/OutputGPS.h"
#include "output/OutputID.h"
#include "output/OutputWav.h"
#include "output/OutputZC.h"
#include "batch/Worker.h"
#include "batch/WorkerStage.h"
#include "foundation/GuanoMetadata.h"
#include "storage/FileBase.h"
#include "storage/FileQbc.h"
#include "storage/FileWav.h"
#include "storage/FileZC.h"

namespace {

class DetectorStage : public WorkerStage {
public:
  DetectorStage(Worker *worker, const BatchSettings &settings)
      : detector_(new OutputAnalysis(worker, DetectorSettingsFromBatch(settings))) {
    worker->SetAnalysis(detector_.get());
  }
  bool IsOk() const override { return detector_->IsOk(); }
  void BeginFile(InputFile *input, FileBase *reader) override {
    detector_->BeginFile(input, reader);
    detector_->SetInputPosition(input->index);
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
class NoiseStage : public WorkerStage, public NoiseAnalyzerHost {
public:
  NoiseStage(Worker *worker, const BatchSettings &settings)
      : worker_(worker),
        analyzer_(NoiseOptionsFromBatch(settings, g_noiseBandTable), worker->GetBatch()->GetNoiseTimeTable(),
                  this) {}
  void BeginFile(InputFile *input, FileBase *reader) override {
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
  void RecordingReady(InputFile *input, const GuanoMetadata &) override {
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
  Worker *worker_;
  NoiseAnalyzer analyzer_;
};

// The outputs driven with samples, mask, tag and position (auto-ID, zero-crossing, WAV
// and GPS), with the operation that ends a channel at the worker's order.
// Such an output joins with a small subclass that builds it (below) and Make<...> in its
// slot of kBuilders. Open files are ended by each output's destructor.
template <class Output>
class ChainStage : public WorkerStage {
public:
  using End = void (Output::*)(int);
  ChainStage(Output *output, End end) : output_(output), end_(end) {}
  void BeginFile(InputFile *input, FileBase *reader) override { output_->BeginFile(input, reader); }
  void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) override {
    output_->ProcessBlock(samples, mask, tag, latitude, longitude);
  }
  void EndChannel(int channel) override {
    if (end_) (output_.get()->*end_)(channel);
  }

protected:
  std::unique_ptr<Output> output_;
  End end_;
};

// The auto-ID output is read by the later outputs of the worker, so it is made known
// to the worker as it is built.
struct AutoIdStage : ChainStage<OutputID> {
  AutoIdStage(Worker *w, const BatchSettings &s)
      : ChainStage(new OutputID(w, &s, w->GetAnalysis()), &OutputID::EndChannel) {
    w->SetAutoId(output_.get());
  }
  void EndAll() override { output_->EndAll(); }
};

struct WavStage : ChainStage<OutputWav> {
  WavStage(Worker *w, const BatchSettings &s)
      : ChainStage(new OutputWav(w, &s, w->GetAnalysis(), w->GetAutoId()), &OutputWav::CloseFile) {}
};

struct ZcStage : ChainStage<OutputZC> {
  ZcStage(Worker *w, const BatchSettings &s)
      : ChainStage(new OutputZC(w, &s, w->GetAnalysis(), w->GetAutoId()), &OutputZC::CloseFile) {}
};

struct GpsStage : ChainStage<OutputGPS> {
  GpsStage(Worker *w, const BatchSettings &s)
      : ChainStage(new OutputGPS(w, &s, w->GetAnalysis(), w->GetAutoId()), &OutputGPS::SegmentEnded) {
    if (OutputID *id = w->GetAutoId()) output_->SetClassSource([id](int channel) { return id->GetClassIndex(channel); });
  }
};

// The feeder only runs with clustering set up for the batch; without it the worker
// never turns the slot on.
class ClusterStage : public WorkerStage {
public:
  ClusterStage(Worker *w, const BatchSettings &s)
      : feeder_(new ClusterFeeder(w, &s, w->GetAnalysis(), GetClusterJob(), w->GetIndex())) {}
  void BeginFile(InputFile *input, FileBase *reader) override { feeder_->BeginFile(input, reader); }
  void Frame(const int16_t *samples, unsigned mask, int tag, int, int) override {
    feeder_->ProcessBlock(samples, mask, tag);
  }
  void EndChannel(int channel) override { feeder_->EndChannel(channel); }
  void EndAll() override { feeder_->EndAll(); }

private:
  std::unique_ptr<ClusterFeeder> feeder_;
};

template <class Stage>
WorkerParts::Build Make(Worker *worker, const BatchSettings &settings, std::unique_ptr<WorkerStage> *stage) {
  stage->reset(new (std::nothrow) Stage(worker, settings));
  return *stage ? WorkerParts::kBuilt : WorkerParts::kFailed;
}

using Builder = WorkerParts::Build (*)(Worker *, const BatchSettings &, std::unique_ptr<WorkerStage> *);

// The chain in slot order; null: this program has no such output yet.
const Builder kBuilders[kStageCount] = {
    Make<DetectorStage>,  // kStageDetector
    Make<AutoIdStage>,    // kStageAutoId
    Make<WavStage>,       // kStageWav
    Make<ZcStage>,        // kStageZc
    Make<GpsStage>,       // kStageGps
    Make<NoiseStage>,     // kStageNoise
    Make<ClusterStage>,   // kStageCluster
};

class ProgramParts : public WorkerParts {
public:
  Build BuildStage(int slot, Worker *worker, const BatchSettings &settings,
                   std::unique_ptr<WorkerStage> *stage) override {
    return IsAvailable(slot) ? kBuilders[slot](worker, settings, stage) : kNotAvailable;
  }

  bool IsAvailable(int slot) const override { return slot >= 0 && slot < kStageCount && kBuilders[slot]; }

  FileBase *OpenReader(InputFile *input, int kind, const BatchSettings &settings,
                       ReaderBuffers *buffers) override {
    const wxString copy = input->localCopy;
    ReaderSettings reader = ReaderSettingsFromBatch(settings);
    reader.buffers = buffers;
    switch (kind) {
      case kInputWav: return new FileWav(input->name, reader, settings.inputTimeExpansion, false, copy);
      case kInputQbc: return new FileQbc(input->name, reader, copy);
      case kInputZc: return new FileZC(input->name, reader, false, false, copy);
      default: return nullptr;
    }
  }
};

}  // namespace

WorkerParts *DefaultWorkerParts() {
  static ProgramParts parts;
  return &parts;
}
