#pragma once
// Writes the transaction that removes one imported batch, named by its fingerprint:
// its auto-ID and cluster rows, the batch row, the recordings no other batch still
// uses (with their reviews), and the profiles and notes nothing references any more.
// The batches to remove are chosen once, with the organisation and user filters, and
// every later statement works from that list, so a deletion never reaches another
// organisation's rows even when both imported the same file.

#include <string>

#include <wx/string.h>

class wxOutputStream;

class BATCHDEL2SQL {
public:
  // An empty e-mail or organisation id is no filter.
  BATCHDEL2SQL(wxOutputStream &output, const wxString &fingerprint, const wxString &email, const wxString &orgId);

  // One write per statement; stops before the next statement once cancelled or once a
  // write was not taken whole; closes the output once on every path.
  void Run();
  bool IsDone() const { return done_; }
  void Cancel() { cancel_ = true; }
  // Whether the written chunk is the statement that chooses the batches to remove (its
  // affected rows are their number), for a runner that executes what it is given.
  bool IsSelection(const void *buffer, size_t size) const;

private:
  bool Statement(const std::string &sql);

  bool cancel_ = false;
  bool done_ = false;
  wxOutputStream &output_;
  std::string fingerprint_, email_, orgId_;  // as literals; empty without a filter
  std::string selection_;
};
