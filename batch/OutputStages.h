#pragma once
// The WAV and GPS outputs as stages of a worker's chain (see WorkerStage.h): each is
// built with the worker's detector and driven with the worker's calls.

#include <memory>

#include "batch/WorkerStage.h"

class Worker;
struct BatchSettings;

WorkerParts::Build BuildWavStage(Worker *worker, const BatchSettings &settings, std::unique_ptr<WorkerStage> *stage);
WorkerParts::Build BuildGpsStage(Worker *worker, const BatchSettings &settings, std::unique_ptr<WorkerStage> *stage);
