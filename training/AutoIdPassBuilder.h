#pragma once
// "pass.dat" of a cluster-based classifier: how strongly each pass cluster of a
// labelled clustering batch speaks for each class, from the batch's own cluster.csv
// once the user has sorted its recordings into one folder per class. All the work is
// done in the constructor; a failure leaves no member behind and says why.

#include <wx/string.h>

#include "training/TrainingTable.h"

class AutoIdPassBuilder {
public:
  // Reads the output folder's cluster.csv itself, or takes the table already read.
  explicit AutoIdPassBuilder(const TrainingSettings &settings);
  AutoIdPassBuilder(const TrainingSettings &settings, const TrainingTable &table);

  // False (nothing written) also when no row's folder names a class.
  bool IsOk() const { return ok_; }
  const wxString &GetError() const { return error_; }

private:
  void Build(const TrainingSettings &settings, const TrainingTable &table);
  bool ok_ = false;
  wxString error_;
};
