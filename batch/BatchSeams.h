#pragma once
// The places where the batch meets the subsystems above it: the chain of outputs and the
// readers of its workers, the cluster pipeline of a clustering batch, and the finishing
// steps that other modules write (the GPS file, the ID summary). The batch declares what
// it needs here and takes the program's implementations (app/) from its caller, so the
// engine never links up to them and tests hand in their own.

#include <wx/arrstr.h>
#include <wx/string.h>

class Batch;
class BatchTextWriter;
class WorkerParts;

// The clustering of one batch as the batch drives it: set up before the batch (the model,
// the reviewed table), fed by the workers' cluster stages, run after the last worker.
class ClusterPipeline {
public:
  virtual ~ClusterPipeline() {}
  // The "MANUAL ID" column of the reviewed cluster table, row by row (empty without one).
  virtual wxArrayString ReviewedClassLabels() const = 0;
  // The batch's class labels become the new model's (Batch constructor, after the labels).
  virtual void AttachBatch(Batch *batch) = 0;
  // True while the cluster stages run, with their status text and percent.
  virtual bool Progress(wxString *text, int *percent) const = 0;
  // After the last worker (not after an abort): prints what the reviewed table matched
  // ("MATCHED n of m detections", "UNMATCHED ROWS r of t"), narrows a labelled model's
  // classes to the labels that matched, and refuses a batch that matched nothing or, in
  // modes 1 and 2, found nothing to build a model from. False with the message.
  virtual bool EndDetections(Batch *batch, wxString *error) = 0;
  // One poll of the cluster stages after the workers ended: false while they run; when
  // done, *error is set if they could not run.
  virtual bool RunStages(Batch *batch, wxString *error) = 0;
  // The temp files of a clustering batch that ended in an error (an abort keeps them).
  virtual void RemoveTempFiles(int workers) = 0;
};

// The batch-wide files other modules write once the workers (and cluster stages) ended.
class BatchFinishing {
public:
  virtual ~BatchFinishing() {}
  // "gps.csv" or "gps.kml" from the inputs' points. False with the message.
  virtual bool WriteGpsOutput(Batch *batch, wxString *error) = 0;
  // The batch's ID summary, written through writer; a failed write is reported once, by
  // the writer's close.
  virtual void WriteIdSummary(Batch *batch, BatchTextWriter &writer) = 0;
};

// What a Batch is handed; none may be null.
struct BatchSeams {
  WorkerParts *parts = nullptr;
  ClusterPipeline *cluster = nullptr;
  BatchFinishing *finishing = nullptr;
};
