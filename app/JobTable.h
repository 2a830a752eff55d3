#pragma once
// The job table "nvjobs" of a cloud job: progress rows while the batch runs, one final
// row at the end, and the cancellation flag read back with each progress row.
// Used by the main thread only.
//
// Nothing here waits on the server without a bound: the connection is made and every
// update sent and read without blocking, each within WaitMs(), and the wait gives way at
// once when the given stop test says so (a SIGINT or SIGTERM). An update that does not
// finish in time is dropped with the connection, which the next update makes again: a
// job table that stops answering costs the batch a few seconds, never its end.

#include <functional>

#include <wx/string.h>

struct pg_conn;

class JobTable {
public:
  // How long a connection or one update is waited for. A healthy server answers in
  // milliseconds; five seconds leaves room for a busy one while a batch whose table
  // server is gone still ends soon after its last input. NV_JOB_WAIT_SECONDS (1..600)
  // sets another.
  static constexpr long kDefaultWaitMs = 5000;
  static long WaitMs();

  JobTable() {}
  ~JobTable();
  JobTable(const JobTable &) = delete;
  JobTable &operator=(const JobTable &) = delete;

  // The connection string of later updates, when they must make the connection again.
  // stop: polled while waiting; true ends the wait as a failure (may be empty).
  void SetUp(const wxString &params, std::function<bool()> stop);
  // Connects; a bad connection is dropped (the batch runs without job reports) and
  // *error, when given, gets the reason.
  bool Connect(const wxString &params, wxString *error = nullptr);
  bool IsConnected() const { return conn_ != nullptr; }
  // Whether updates are to be tried: set up, connected once, and the row is there.
  bool IsWanted() const { return wanted_; }
  // No more updates (the first connection failed).
  void Abandon() {
    wanted_ = false;
    Close();
  }
  void Close();

  // The statement of one progress row; withReturning asks for the canceled column.
  // Empty when not connected (the status text is made a literal by the connection).
  wxString ProgressSql(long jobId, const wxString &status, int percent, int inputs, double gigabytes,
                       bool withReturning) const;

  // Writes one row, connecting again first when an earlier update dropped the
  // connection. False with *error (the server's message, or why it was not waited for)
  // when the update failed. *cancelledBy receives the canceled value of the row (empty
  // while the job may run). *noRow is set when the table holds no row jobId: updates
  // are then no longer wanted.
  bool Update(long jobId, const wxString &status, int percent, int inputs, double gigabytes, bool withReturning,
              wxString *cancelledBy, wxString *error, bool *noRow = nullptr);

private:
  // Waits until the connection's socket is readable (or writable); false when the
  // deadline passed or the stop test said so, with *error set.
  bool WaitForSocket(bool forWrite, long long deadlineMs, wxString *error) const;
  // Sends one statement and reads every result within the deadline; the last result,
  // or null with *error.
  struct pg_result *Execute(const char *sql, wxString *error);
  void Drop();

  pg_conn *conn_ = nullptr;
  wxString params_;
  std::function<bool()> stop_;
  bool wanted_ = false;
};
