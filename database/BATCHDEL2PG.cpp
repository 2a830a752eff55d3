/*
 * Executes the deletion statements on a server as the writer produces them. The constructor
 * connects and, only if that succeeds, builds the writer over this runner and starts the thread
 * whose Entry runs it. Each executed chunk's outcome reaches OnChunk, which can cancel the writer.
 */
#include "database/BATCHDEL2PG.h"

#include "database/BATCHDEL2SQL.h"
#include "database/ResolveOrgAndUser.h"

BATCHDEL2PG::BATCHDEL2PG(const wxString &fingerprint, const wxString &conn, const wxString &email,
                         const wxString &orgId)
    : StatementStreamRunner("Initializing"), fingerprint_(fingerprint), email_(email), orgId_(orgId) {
  if (!Connect(conn, PrepareSession)) return;
  writer_.reset(new BATCHDEL2SQL(*this, fingerprint_, email_, orgId_));
  StartThread("Unable to start the deletion thread");
}

BATCHDEL2PG::~BATCHDEL2PG() { JoinThread(); }

wxThread::ExitCode BATCHDEL2PG::Entry() {
  writer_->Run();
  return 0;
}

void BATCHDEL2PG::OnChunk(const void *buffer, size_t size, bool refused, const ChunkOutcome &outcome) {
  if (refused) {
    writer_->Cancel();
    status_ = outcome.missingTables.empty() ? "Server error: " + outcome.message : outcome.missingTables;
  } else if (!serverError_ && writer_->IsSelection(buffer, size) && outcome.rows == 0) {
    // An unknown fingerprint, or one of another account (a mistyped e-mail), would
    // delete nothing and still commit: the caller is told instead.
    writer_->Cancel();
    status_ = "No imported batch " + fingerprint_ + " belongs to this account";
  }
}

// Success needs the writer to have written every statement and lastOk_ to be set.
void BATCHDEL2PG::OnWriterClosed() { Finish(writer_->IsDone() && lastOk_); }
