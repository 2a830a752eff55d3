#pragma once
// Imports a batch database file on a server: the import writer runs on this runner's
// own thread and writes its chunks into the runner, which executes each one at once.
// The first chunk the server refuses stops the import before COMMIT; the server drops
// the open transaction when the connection ends.

#include <memory>

#include "database/DatabaseRunner.h"

class DB2SQL;

class DB2PG : public StatementStreamRunner {
public:
  // path "-" reads standard input. A connection string beginning "CREATE" also makes
  // the schema. Set-up failures end the runner at once, without a thread.
  DB2PG(const wxString &path, const wxString &conn, long tenant, long userId, const wxString &orgId,
        const wxString &email, const wxString &nickname);
  ~DB2PG() override;

protected:
  ExitCode Entry() override;
  void OnChunk(const void *buffer, size_t size, bool refused, const ChunkOutcome &outcome) override;
  void OnWriterClosed() override;

private:
  bool createSchema_ = false;
  std::unique_ptr<wxInputStream> unzip_;  // owns the file stream
  std::unique_ptr<DB2SQL> writer_;
};
