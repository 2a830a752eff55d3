#pragma once
// What the three server modes' runners share: one connection of their own, set up in
// the constructor (connect, session settings, the caller's account numbers, for queries
// a read-only session), then one joinable thread doing the work. The main thread polls
// IsDone and reads success and status only after it; both are final before done is set.
// A set-up failure ends the runner at once, without a thread.

#include <atomic>
#include <string>

#include <wx/stream.h>
#include <wx/string.h>
#include <wx/thread.h>

struct pg_conn;

// A session for queries: UTF-8 text, ISO dates and standard string literals, each
// confirmed by what the server reports. False with *error otherwise.
bool PrepareQuerySession(pg_conn *conn, wxString *error);
// Every later transaction of the session is read-only.
bool MakeSessionReadOnly(pg_conn *conn, wxString *error);

class DatabaseRunner : public wxThread {
public:
  // Closes the connection; the derived destructor has joined the thread by then.
  ~DatabaseRunner() override;

  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  bool IsSuccess() const { return success_.load(std::memory_order_acquire); }
  wxString GetStatus() const { return status_; }

protected:
  explicit DatabaseRunner(const char *initialStatus);

  // Connects with the connection string as given and prepares the session with
  // prepare (the shared PrepareSession, or PrepareQuerySession).
  bool Connect(const wxString &params, bool (*prepare)(pg_conn *, wxString *));
  // With tenant and user id both 0 and both an organisation id and an e-mail given,
  // sets them from the account tables.
  bool ResolveAccount(const wxString &orgId, const wxString &email, const wxString &nickname, bool create);
  bool MakeReadOnly();
  bool StartThread(const char *failure);
  // Every derived destructor calls this first, while its members still exist.
  void JoinThread();

  // The status, then done. Every set-up step above ends this way when it fails.
  void Stop(const wxString &status);
  // The success flag, then done; the status is already final.
  void Finish(bool success);

  // What the server said about one executed chunk.
  struct ChunkOutcome {
    wxString message;        // the server's message when refused
    std::string constraint;  // the constraint a refused chunk broke, if any
    wxString missingTables;  // MissingTablesText of a refused chunk
    std::string primary;     // the refusal's primary message alone (an exception the SQL raises)
    long rows = 0;           // rows the chunk's (last) statement affected
  };
  // For the runners that are their writer's output stream: executes one chunk at once.
  // After a refused chunk every later one is skipped (and counts as not refused). False
  // when this chunk was refused.
  bool ExecuteChunk(const void *buffer, size_t size, ChunkOutcome *outcome);

  pg_conn *conn_ = nullptr;
  long tenant_ = 0, userId_ = 0;
  wxString status_;
  bool serverError_ = false;  // a chunk was refused
  bool lastOk_ = false;       // the last chunk executed was accepted
  wxFileOffset written_ = 0;  // bytes of the chunks taken

private:
  std::atomic<bool> done_{false};
  std::atomic<bool> success_{false};
  bool started_ = false;
};

// A runner that is its SQL writer's output stream: every chunk the writer hands over is
// executed at once, and the writer's one Close ends the run. The import and the deletion
// runners are this, each saying what a chunk's outcome and the end mean to it.
class StatementStreamRunner : public DatabaseRunner, public wxOutputStream {
public:
  bool Close() final {
    OnWriterClosed();
    return true;
  }

protected:
  explicit StatementStreamRunner(const char *initialStatus) : DatabaseRunner(initialStatus) {}

  // After one chunk was executed (refused: the server refused it, or an earlier chunk was).
  virtual void OnChunk(const void *buffer, size_t size, bool refused, const ChunkOutcome &outcome) = 0;
  // The writer is done (finished, failed or cancelled): the success flag is set here.
  virtual void OnWriterClosed() = 0;

private:
  size_t OnSysWrite(const void *buffer, size_t size) final {
    ChunkOutcome outcome;
    const bool refused = !ExecuteChunk(buffer, size, &outcome);
    OnChunk(buffer, size, refused, outcome);
    return size;
  }
  wxFileOffset OnSysTell() const final { return written_; }
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) final { return written_; }
};
