#pragma once
// "matrix.dat" of a cluster-based classifier: how often the loaded classifier named
// each true class as each class, counted from an auto-ID table whose recordings the
// user has sorted into one folder per class, and the confusion table with its rates
// (TPR, CCR, PPV) on the training settings' output, after "ROWS USED n of m" (the rows
// whose folder names an enabled class). A rate without any recording behind it is an
// empty cell and stays out of the mean, so a class the review never saw does not turn
// the summary into "nan". A table none of whose rows names a class is refused. All the
// work is done in the constructor; a failure leaves no member behind and prints nothing.

#include <wx/string.h>

#include "training/TrainingTable.h"

class ClassifierBase;

class AutoIdRocBuilder {
public:
  AutoIdRocBuilder(const TrainingSettings &settings, const wxString &reviewedTable, ClassifierBase &classifier);

  bool IsOk() const { return ok_; }
  const wxString &GetError() const { return error_; }

private:
  bool ok_ = false;
  wxString error_;
};
