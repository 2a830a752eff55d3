#pragma once
// Deletes one imported batch on a server: the deletion writer runs on this runner's own
// thread and each statement it writes is executed at once; the first refused statement
// stops it before COMMIT.

#include <atomic>
#include <memory>

#include <wx/stream.h>
#include <wx/thread.h>

#include "database/DatabaseModes.h"

struct pg_conn;
class BATCHDEL2SQL;

class BATCHDEL2PG : public wxThread, public wxOutputStream, public DatabaseRunner {
public:
  // The connection string is used as given.
  BATCHDEL2PG(const wxString &fingerprint, const wxString &conn, const wxString &email, const wxString &orgId);
  ~BATCHDEL2PG() override;

  bool IsDone() override { return done_.load(std::memory_order_acquire); }
  bool IsSuccess() override { return success_.load(std::memory_order_acquire); }
  wxString GetStatus() override { return status_; }

  bool Close() override;

protected:
  ExitCode Entry() override;
  size_t OnSysWrite(const void *buffer, size_t size) override;
  wxFileOffset OnSysTell() const override { return written_; }
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) override { return written_; }

private:
  std::atomic<bool> success_{false};
  std::atomic<bool> done_{false};
  bool serverError_ = false;
  wxString fingerprint_, email_, orgId_;
  wxString status_ = "Initializing";
  pg_conn *conn_ = nullptr;
  std::unique_ptr<BATCHDEL2SQL> writer_;
  wxFileOffset written_ = 0;
  size_t lastStatement_ = 0;
  bool lastOk_ = false;
  bool started_ = false;
};
