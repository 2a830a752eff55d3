/*
 * Forwards the GPS output to the GPS module's file writer and streams the ID summary tree through
 * the batch's text writer.
 */
#include "app/ProgramFinishing.h"

#include "autoid/IdSummaryNode.h"
#include "batch/Batch.h"
#include "batch/BatchTextWriter.h"
#include "output/OutputGPS.h"

bool ProgramFinishing::WriteGpsOutput(Batch *batch, wxString *error) { return WriteGpsFile(batch, error); }

void ProgramFinishing::WriteIdSummary(Batch *batch, BatchTextWriter &writer) {
  IdSummaryNode *root = batch->GetIdSummary();
  const BatchContext &context = batch->GetContext();
  // Nothing is written without a summary or a loaded classifier, because the tree's writing
  // dereferences the classifier's base.
  if (!root || !context.classifier.IsLoaded()) return;
  root->Write(*context.classifier.base, context.classifierName,
              [&writer](const wxString &text) { writer.Write(text); });
}
