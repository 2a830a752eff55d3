#pragma once
// The job table "nvjobs" of a cloud job: progress rows while the batch runs, one final
// row at the end, and the cancellation flag read back with each progress row.
// Used by the main thread only.

#include <wx/string.h>

struct pg_conn;

class JobTable {
public:
  JobTable() {}
  ~JobTable();
  JobTable(const JobTable &) = delete;
  JobTable &operator=(const JobTable &) = delete;

  // Connects with a libpq connection string; a bad connection is dropped (the batch
  // runs without job reports) and *error, when given, gets libpq's message.
  bool Connect(const wxString &params, wxString *error = nullptr);
  bool IsConnected() const { return conn_ != nullptr; }
  void Close();

  // The statement of one progress row; withReturning asks for the canceled column.
  // Empty when not connected (the status text is made a literal by the connection).
  wxString ProgressSql(long jobId, const wxString &status, int percent, int inputs, double gigabytes,
                       bool withReturning) const;

  // Writes one row. False with *error (the server's message) when the update failed.
  // *cancelledBy receives the canceled value of the row (empty while the job may run).
  bool Update(long jobId, const wxString &status, int percent, int inputs, double gigabytes, bool withReturning,
              wxString *cancelledBy, wxString *error);

private:
  pg_conn *conn_ = nullptr;
};
