#pragma once
// The program's batch-wide finishing steps written by other modules: the GPS table or
// track of the GPS output, and the ID summary with its presence estimates.

#include "batch/BatchSeams.h"

class ProgramFinishing : public BatchFinishing {
public:
  bool WriteGpsOutput(Batch *batch, wxString *error) override;
  void WriteIdSummary(Batch *batch, BatchTextWriter &writer) override;
};
