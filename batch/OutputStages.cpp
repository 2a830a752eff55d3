/*
 * Wraps the WAV and GPS outputs as worker stages and builds them. Each stage constructs its output
 * from the worker's analysis and auto-ID and passes the worker's BeginFile and Frame calls
 * straight through. Only the WAV stage also closes a channel's file on EndChannel. Both build
 * functions share one template that reports a failed allocation as a result instead of throwing.
 */
#include "batch/OutputStages.h"

#include <new>

#include "batch/OutputGPS.h"
#include "batch/OutputWav.h"
#include "batch/Worker.h"

namespace {

class WavStage : public WorkerStage {
public:
  WavStage(Worker *worker, const BatchSettings &settings)
      : wav_(worker, &settings, worker->GetAnalysis(), worker->GetAutoId()) {}
  void BeginFile(InputFile *input, FileBase *reader) override { wav_.BeginFile(input, reader); }
  void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) override {
    // The frame's samples, channel mask, tag and position go to the output unchanged.
    wav_.ProcessBlock(samples, mask, tag, latitude, longitude);
  }
  void EndChannel(int channel) override { wav_.CloseFile(channel); }
  // Open files are ended by the output's destructor, after the worker's other ends.

private:
  OutputWav wav_;
};

class GpsStage : public WorkerStage {
public:
  GpsStage(Worker *worker, const BatchSettings &settings)
      : gps_(worker, &settings, worker->GetAnalysis(), worker->GetAutoId()) {}
  void BeginFile(InputFile *input, FileBase *reader) override { gps_.BeginFile(input, reader); }
  void Frame(const int16_t *samples, unsigned mask, int tag, int latitude, int longitude) override {
    gps_.ProcessBlock(samples, mask, tag, latitude, longitude);
  }

private:
  OutputGPS gps_;
};

template <class Stage>
WorkerParts::Build Build(Worker *worker, const BatchSettings &settings, std::unique_ptr<WorkerStage> *stage) {
  // The nothrow new leaves the pointer null when allocation fails, which becomes kFailed instead
  // of an exception.
  stage->reset(new (std::nothrow) Stage(worker, settings));
  return *stage ? WorkerParts::kBuilt : WorkerParts::kFailed;
}

}  // namespace

WorkerParts::Build BuildWavStage(Worker *worker, const BatchSettings &settings, std::unique_ptr<WorkerStage> *stage) {
  return Build<WavStage>(worker, settings, stage);
}

WorkerParts::Build BuildGpsStage(Worker *worker, const BatchSettings &settings, std::unique_ptr<WorkerStage> *stage) {
  return Build<GpsStage>(worker, settings, stage);
}
