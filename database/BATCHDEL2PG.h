#pragma once
// Deletes one imported batch on a server: the deletion writer runs on this runner's own
// thread and each statement it writes is executed at once; the first refused statement
// stops it before COMMIT.

#include <memory>

#include "database/DatabaseRunner.h"

class BATCHDEL2SQL;

class BATCHDEL2PG : public StatementStreamRunner {
public:
  // The connection string is used as given.
  BATCHDEL2PG(const wxString &fingerprint, const wxString &conn, const wxString &email, const wxString &orgId);
  ~BATCHDEL2PG() override;

protected:
  ExitCode Entry() override;
  void OnChunk(const void *buffer, size_t size, bool refused, const ChunkOutcome &outcome) override;
  void OnWriterClosed() override;

private:
  wxString fingerprint_, email_, orgId_;
  std::unique_ptr<BATCHDEL2SQL> writer_;
};
