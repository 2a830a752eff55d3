#include "app/Noctivagrant.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include <wx/convauto.h>
#include <wx/ffile.h>
#include <wx/file.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "analysis/NoiseBandTable.h"
#include "app/BatchRunner.h"
#include "app/ClassifierSettingsFile.h"
#include "app/FrameworkLog.h"
#include "app/OutOfMemoryEnd.h"
#include "app/StandardOutput.h"
#include "app/StartupForms.h"
#include "autoid/ClassifierBase.h"
#include "autoid/ClassifierPackage.h"
#include "batch/BatchSettings.h"
#include "batch/CommandLine.h"
#include "batch/Globals.h"
#include "batch/SettingsKeys.h"
#include "cloud/CloudSession.h"
#include "cloud/CurlHandlePool.h"
#include "cloud/StoreObject.h"
#include "database/BatchDatabaseWriter.h"
#include "database/DatabaseModes.h"
#include "foundation/TextInputFile.h"
#include "foundation/Utf8Text.h"
#include "storage/Vfs.h"
#include "storage/VirtualDir.h"

namespace {

[[noreturn]] void Fail(const wxString &message) {
  SayFrameworkLines();
  // Paths in a message stay on its line, whatever their names hold.
  fputs(nv::EscapeControlsInLines(message).utf8_str(), stderr);
  fflush(stdout);
  exit(-1);
}

bool IsReadableFolder(const wxString &path) { return wxFileName::IsDirReadable(path); }

// Temp names carry the creating process's id after the first "_" or "-"
// ("db-%ld.qdb", "cluster_%ld_%d.tmp", "job_%ld_%d_%d.tmp").
bool OwnedByRunningProcess(const wxString &name) {
  size_t i = 0;
  while (i < name.length() && name[i] != '_' && name[i] != '-') ++i;
  if (++i >= name.length()) return false;
  long pid = 0;
  size_t digits = 0;
  while (i < name.length() && name[i] >= '0' && name[i] <= '9' && digits < 10) {
    pid = pid * 10 + (name[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || pid <= 0) return false;
  return VfsProcessIsRunning(pid);
}

// The text of the file, or *ok false with why in *reason (the system's words where it
// gave some). A query or GUANO text is checked as every text file the user names is.
wxString ReadWholeText(const wxString &path, bool *ok, wxString *reason = nullptr) {
  wxLogNull quiet;  // the caller reports the failure in its own words
  *ok = false;
  auto failed = [reason](const wxString &why) {
    if (reason) *reason = why;
    return wxString();
  };
  wxString refusal;
  if (!CheckTextInputFile(path, &refusal)) return failed(refusal);
  wxFFile f;
  errno = 0;
  if (!f.Open(path, "rb")) return failed(wxSysErrorMsgStr(static_cast<unsigned long>(errno)));
  wxString text;
  if (!f.ReadAll(&text, wxConvAuto())) return failed(f.Error() ? "it cannot be read" : "its text cannot be decoded");
  *ok = true;
  return text;
}

[[noreturn]] void FailOutput(const wxString &reason) { Fail("Error: cannot write standard output: " + reason + "\n"); }

// The end of a mode that printed its work: a failed write or flush outweighs the
// writer's own verdict, which it caused.
[[noreturn]] void EndPrinted(StandardOutput &out, bool ok, const wxString &error) {
  if (!out.Finish()) FailOutput(out.Reason());
  if (!ok) Fail(wxString::Format("Error: %s\n", error));
  exit(0);
}

// The blanks of "--db2pg" only show that it is alive: once they cannot be written
// they stop, with one line saying so, and the import goes on.
void PollRunner(DatabaseRunner *runner, StandardOutput *blanks) {
  while (!runner->IsDone()) {
    wxMilliSleep(1000);
    if (blanks && !blanks->Failed()) {
      blanks->Write(" ", 1);
      blanks->Sync();
      if (blanks->Failed()) {
        fputs(wxString::Format("Warning: the progress blanks cannot be written to standard output (%s); the "
                               "import goes on without them\n",
                               blanks->Reason())
                  .utf8_str(),
              stderr);
        fflush(stderr);
      }
    }
  }
}

// Its own failure first; then one of the output, which the runner's work outlived.
// Without an output (the advisory blanks of "--db2pg") the runner's verdict alone.
[[noreturn]] void FinishRunner(std::unique_ptr<DatabaseRunner> runner, StandardOutput *out) {
  const bool success = runner->IsSuccess();
  const wxString status = runner->GetStatus();
  // Joins the runner's thread, so the process never tears down the framework under it.
  runner.reset();
  const bool printed = !out || out->Finish();
  if (!success && printed) Fail(status + "\n");
  if (!printed) FailOutput(out->Reason());
  // What stdio still holds of the blanks may fail to go at exit: that decides nothing.
  exit(0);
}

// A script carries numbers, and only a server can turn an organisation id and an
// e-mail into them: without --userid/--tenant they would import as, or read, nobody's
// rows (tenant 0 and user 0 are no account, which no later query or deletion may name).
void RefuseAccountLookup(const CommandLineOptions &o, const char *mode, const char *serverMode) {
  if (o.tenant != 0 || o.userId != 0) return;
  if (o.dbUuid.empty() && o.dbEmail.empty()) {
    Fail(wxString::Format("%s needs an account: give --tenant and --userid, or use %s with --dbuuid and --dbemail\n",
                          mode, serverMode));
  }
  Fail(
      wxString::Format("%s cannot look up the account of --dbuuid/--dbemail (a script is written without a "
                       "server): give --userid and --tenant, or use %s\n",
                       mode, serverMode));
}

DatabaseIdentity IdentityOf(const CommandLineOptions &o) {
  DatabaseIdentity id;
  id.tenant = o.tenant;
  id.userId = o.userId;
  id.orgId = o.dbUuid;
  id.email = o.dbEmail;
  id.nickname = o.dbNickname;
  id.readAccess = o.dbReadAccess;
  id.writeAccess = o.dbWriteAccess;
  return id;
}

void RunDatabaseModes(const CommandLineOptions &o) {
  const DatabaseIdentity id = IdentityOf(o);
  if (!o.db2sql.empty() && !o.db2pg.empty()) Fail("only one of --db2sql and --db2pg allowed\n");
  if (!o.db2sql.empty()) {
    RefuseAccountLookup(o, "--db2sql", "--db2pg");
    std::unique_ptr<wxInputStream> file;
    if (o.db2sql == "-") {
      file.reset(new wxFFileInputStream(stdin));
    } else {
      wxLogNull quiet;  // reported below, once
      file.reset(new wxFFileInputStream(o.db2sql, "rb"));
    }
    if (!file->IsOk()) Fail(wxString::Format("Error: Unable to open %s\n", o.db2sql));
    wxZlibInputStream unzip(*file, wxZLIB_AUTO);
    StandardOutput out;
    wxString error;
    const bool done = RunDb2Sql(unzip, out, id, &error);
    EndPrinted(out, done, error);
  }
  if (!o.db2pg.empty()) {
    if (o.pgParams.empty()) Fail("--db2pg requires --pgparams\n");
    if (!IdentityRuleMet(o)) Fail("--db2pg must have either --userid/--tenant or --dbuuid/--dbemail\n");
    // A reader of the blanks that goes away (a closed pipe) must not end the import:
    // the write fails instead, and the import's own verdict is the run's.
    signal(SIGPIPE, SIG_IGN);
    StandardOutput blanks;
    std::unique_ptr<DatabaseRunner> runner = StartDb2Pg(o.db2pg, o.pgParams, id);
    PollRunner(runner.get(), &blanks);
    FinishRunner(std::move(runner), nullptr);
  }
  if (!o.query2sql.empty()) {
    RefuseAccountLookup(o, "--query2sql", "--query2pg");
    // The columns a query may name include those of the selected database forms.
    wxString formError;
    if (!SelectFormsForStartup(o.form, &formError)) Fail(wxString::Format("--query2sql --form failed %s\n", formError));
    bool ok;
    const wxString text = ReadWholeText(o.query2sql, &ok);
    if (!ok) Fail(wxString::Format("Error: Unable to open %s\n", o.query2sql));
    wxString sql, error;
    if (!BuildQuerySql(text, id, &sql, &error)) Fail(wxString::Format("Error: %s\n", error));
    StandardOutput out;
    const wxString printed = sql + "\n";
    const wxScopedCharBuffer bytes = printed.utf8_str();
    out.Write(bytes.data(), bytes.length());
    EndPrinted(out, true, wxString());
  }
  if (!o.query2pg.empty()) {
    if (o.pgParams.empty()) Fail("--query2pg requires --pgparams\n");
    if (!IdentityRuleMet(o)) Fail("--query2pg must have either --userid/--tenant or --dbuuid/--dbemail\n");
    wxString formError;
    if (!SelectFormsForStartup(o.form, &formError)) Fail(wxString::Format("--query2pg --form failed %s\n", formError));
    bool ok;
    const wxString text = ReadWholeText(o.query2pg, &ok);
    if (!ok) Fail(wxString::Format("Unable to open %s\n", o.query2pg));
    StandardOutput out;
    std::unique_ptr<DatabaseRunner> runner = StartQuery2Pg(out, text, o.pgParams, id);
    PollRunner(runner.get(), nullptr);
    FinishRunner(std::move(runner), &out);
  }
  if (!o.del2sql.empty()) {
    StandardOutput out;
    const bool done = RunBatchDel2Sql(out, o.del2sql, id);
    EndPrinted(out, done, "the deletion SQL was not written whole");
  }
  if (!o.del2pg.empty()) {
    if (o.pgParams.empty()) Fail("Missing --pgparams\n");
    if (o.dbUuid.empty()) Fail("Missing --dbuuid\n");
    StandardOutput out;
    std::unique_ptr<DatabaseRunner> runner = StartBatchDel2Pg(o.del2pg, o.pgParams, id);
    PollRunner(runner.get(), nullptr);
    FinishRunner(std::move(runner), &out);
  }
}

// The "[classifier]" section of the settings file as written: its per-class keys are
// read from it, case and all. Read once, before the framework reads the file.
ClassifierSection &ClassifierKeys() {
  static ClassifierSection *const keys = new ClassifierSection();
  return *keys;
}

// The classifier is loaded only in bat mode without clustering; a name otherwise is ignored.
void LoadNamedClassifier(const wxString &name, const CommandLineOptions &o, const wxString &settingsPath,
                         BatchSettings *s) {
  // A package asked for on the command line and then left out would look used.
  const char *unused = name.empty()          ? "the settings name no classifier"
                       : g_globalMode != 0   ? "classifiers are used in bat mode only"
                       : s->clusterMode != 0 ? "clustering is on"
                                             : nullptr;
  if (unused) {
    if (!o.classifier.empty())
      fputs(wxString::Format("Classifier package %s is not used: %s\n", o.classifier, unused).utf8_str(), stderr);
    return;
  }
  const wxString path = !o.classifier.empty()
                            ? o.classifier
                            : wxStandardPaths::Get().GetResourcesDir() + wxFileName::GetPathSeparator() + name + ".zip";
  // Never freed: workers read its classifier until the process ends.
  static ClassifierPackage *const package = new ClassifierPackage();
  wxString reason;
  const PackageLoadOptions options = PackageLoadOptionsOf(*g_config, g_globalMode, settingsPath);
  if (!LoadClassifierPackage(path, options, package, &reason)) {
    // The standard line names the classifier only; the reason goes beside it.
    wxString text = wxString::Format("Failed to load classifier %s\n", name);
    if (!reason.empty()) text += wxString::Format("Classifier package %s: %s\n", path, reason);
    Fail(text);
  }
  SetProcessClassifier(package->InUse());
  // The name back, and the file as the user wrote it (its layout, its references to the
  // environment), as a failed load leaves it.
  options.restoreSettingsFile(name);
  g_classifierName = ClassifierDisplayName(name);
  // The classifiers were trained on these values; a different one the user wrote is said
  // to be replaced rather than dropped in silence.
  const struct {
    const char *key;
    int *field;
    int forced;
  } kForced[] = {{"/output/zc/divratio", &s->zcDivRatio, 8},
                 {"/analysis/rawzc", &s->rawZc, 1},
                 {"/output/wav/split", &s->wavSplit, 1}};
  for (const auto &f : kForced) {
    if (*f.field != f.forced && g_config->HasEntry(f.key)) {
      WarnSetting(f.key, wxString::Format("%d", *f.field), "is replaced with a classifier",
                  wxString::Format("%d is used", f.forced));
    }
    *f.field = f.forced;
  }
  g_classifier->LoadSettings(ClassifierSettingsOf(*g_config, ClassifierKeys()));
}

// The framework's remarks on the settings file (lines without '=', keys given twice), as
// plain warning lines and a bounded number of them: a file of junk gives a few lines
// and a count, not one timestamped line per line of junk.
class SettingsFileLog : public wxLog {
public:
  ~SettingsFileLog() override {
    if (dropped_ > 0) {
      fputs(wxString::Format("Warning: %d more remarks on the settings file left out\n", dropped_).utf8_str(), stderr);
    }
  }

protected:
  void DoLogRecord(wxLogLevel, const wxString &msg, const wxLogRecordInfo &) override {
    // The same duplicate is also reported as an entry of its group: once is enough.
    if (msg.StartsWith("entry '")) return;
    if (IsClassKeysOfOtherCase(msg)) return;
    if (shown_ >= kShownRemarks) {
      ++dropped_;
      return;
    }
    ++shown_;
    wxString line = "Warning: " + ShownOnOneLine(msg, kRemarkLimit);
    if (msg.Contains("was first found")) line += " (the last value is used)";
    fputs((line + "\n").utf8_str(), stderr);
  }

private:
  // "... line N: key 'K' was first found at line M." for two per-class keys that differ
  // in case: the framework folds case, the classifier's codes do not, so they are two keys.
  static bool IsClassKeysOfOtherCase(const wxString &msg) {
    const int at = msg.Find(": key '");
    const int first = msg.Find("' was first found at line ");
    if (at == wxNOT_FOUND || first == wxNOT_FOUND) return false;
    const int lineAt = msg.rfind(", line ", at);
    unsigned long line = 0, firstLine = 0;
    if (lineAt == wxNOT_FOUND || !msg.Mid(lineAt + 7, at - lineAt - 7).ToULong(&line)) return false;
    wxString rest = msg.Mid(first + 26);
    if (rest.EndsWith(".")) rest.RemoveLast();
    if (!rest.ToULong(&firstLine)) return false;
    const wxString *a = ClassifierKeys().NameAt(line);
    if (!a || IsFixedClassifierKey(*a)) return false;
    // The framework counts the first line from 0 and the second from 1.
    for (unsigned long candidate : {firstLine + 1, firstLine}) {
      const wxString *b = ClassifierKeys().NameAt(candidate);
      if (b && b->IsSameAs(*a, false)) return *a != *b;
    }
    return false;
  }

  static constexpr int kShownRemarks = 5;
  // The framework quotes a key in its remark; a key of junk is cut here.
  static constexpr size_t kRemarkLimit = 300;
  int shown_ = 0;
  int dropped_ = 0;
};

[[noreturn]] void RunBatchMode(const CommandLineOptions &o) {
  wxFileName settingsName(o.batch);
  settingsName.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
  // A missing file would read as an empty one and be reported as a missing mode.
  if (!wxFile::Access(settingsName.GetFullPath(), wxFile::read) || wxDirExists(settingsName.GetFullPath())) {
    Fail(wxString::Format("Error: settings file %s cannot be read\n", o.batch));
  }
  ClassifierKeys() = ReadClassifierSection(settingsName.GetFullPath());
  {
    SettingsFileLog remarks;
    wxLog *previous = wxLog::SetActiveTarget(&remarks);
    g_config = new wxFileConfig("noctivagrant", "Quellbrook", settingsName.GetFullPath(), wxEmptyString,
                                wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
    wxLog::SetActiveTarget(previous);
  }

  // A key nobody reads is named before any value is refused: it is often why one is.
  // The keys of [classifier] wait for the classifier's codes.
  WarnUnreadSettings(*g_config, o.batch, nullptr, SettingsCheckPart::kAllButClassifierKeys);

  wxString formError, formWarning;
  if (!SelectFormsForStartup(o.form, &formError, &formWarning))
    Fail(wxString::Format("Error loading %s: %s\n", o.form, formError));
  if (!formWarning.empty()) fputs(("Warning: " + nv::EscapeControls(formWarning) + "\n").utf8_str(), stderr);
  if (!o.guano.empty()) {
    bool ok;
    wxString reason;
    const wxString text = ReadWholeText(o.guano, &ok, &reason);
    if (!ok) Fail(wxString::Format("Error reading %s: %s\n", o.guano, reason));
    wxString warning;
    ApplyProjectGuano(o.guano, text, &warning);
    if (!warning.empty()) fputs(("Warning: " + nv::EscapeControls(warning) + "\n").utf8_str(), stderr);
  }

  long mode = -1;
  if (!ConfigReadIntChecked(*g_config, "/global/mode", &mode) || mode == -1) {
    Fail(wxString::Format("Error: Mode not set ([global] mode in %s)\n", o.batch));
  }
  // 4294967296 would wrap to 0, bat mode.
  if (mode < INT_MIN || mode > INT_MAX) {
    Fail(SettingOutOfRange("/global/mode", wxString::Format("%ld", mode), INT_MIN, INT_MAX) + "\n");
  }
  g_globalMode = static_cast<int>(mode);

  BatchSettings settings;
  InputSwitches sw;
  wxString classifierName;
  wxString refusal;
  if (!ReadBatchSettings(*g_config, g_globalMode, o, &settings, &sw, &classifierName, &refusal)) {
    Fail(refusal + "\n");
  }
  g_noiseBandTable = new NoiseBandTable;
  ApplyNoiseBandSwitches(*g_config, g_noiseBandTable, &settings);
  LoadNamedClassifier(classifierName, o, settingsName.GetFullPath(), &settings);
  {
    // A loaded classifier's class codes are the species keys [classifier] may hold.
    std::vector<wxString> codes;
    for (int i = 0; g_classifier && i < g_classifier->GetClassCount(); ++i)
      codes.push_back(g_classifier->GetClassCode(i));
    WarnUnreadSettings(*g_config, o.batch, g_classifier ? &codes : nullptr, SettingsCheckPart::kClassifierKeys);
  }
  settings.BuildSettingsJson(g_classifier);
  settings.fileListPath = o.fileList;
  settings.formPath = o.form;
  settings.guanoPath = o.guano;
  g_batchSettingsPath = o.batch;
  RunBatch(settings, sw.recurse, sw.kinds);
  // What the batch printed (counts, slots, the confusion table) is part of its work.
  SayFrameworkLines();
  wxString reason;
  if (!FlushStandardOutput(&reason)) FailOutput(reason);
  exit(0);
}

void ApplyCloudOptions(const CommandLineOptions &o) {
  if (o.awsEmailGiven) g_cloudSession.email = o.awsEmail;
  if (o.awsUuidGiven) g_cloudSession.accountId = o.awsUuid;
  if (o.awsNonceGiven) g_cloudSession.nonce = o.awsNonce;
  if (o.awsRegionGiven) g_cloudSession.Update([&o](StoreCredentials &c) { c.region = o.awsRegion; });
  if (o.awsMaxConnGiven) StoreHandlePool().SetActiveSize(static_cast<int>(o.awsMaxConn));
}

}  // namespace

void PurgeTempFolder(const wxString &folder, long now) {
  VirtualDir dir(folder);
  if (!dir.IsOpened()) return;
  wxArrayString names;
  wxString name;
  for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
       more = dir.GetNext(&name)) {
    names.Add(name);
  }
  for (const wxString &entry : names) {
    const wxString path = folder + entry;
    // The only whole copy of a batch whose database could not take its final name: it
    // stays however old, and every start says where it is.
    if (IsKeptBatchDatabaseName(entry)) {
      fputs(wxString::Format("A batch database kept from an earlier batch is at %s: it imports as it stands "
                             "(--db2pg or --db2sql)\n",
                             nv::EscapeControls(path))
                .utf8_str(),
            stderr);
      continue;
    }
    struct stat st;
    if (stat(path.fn_str(), &st) != 0) continue;
    const long accessed = static_cast<long>(st.st_atime);
    if (now - accessed <= 86400) continue;
    if (OwnedByRunningProcess(entry)) continue;
    VfsRemoveFile(path);
  }
}

bool Noctivagrant::OnInit() {
  // From the first step: memory that runs out anywhere (the forms, the settings file,
  // the project file, a package, a thread of the object store) ends the run in the
  // program's words. The batch names its temp files to this ending when it starts.
  EndUncaughtOutOfMemory({});
  // Before any path is read: recordings under names that are not UTF-8 are still found.
  nv::UseByteExactFileNames();
  // The framework makes its shared Latin-1 converter at first use; made here, before any
  // worker thread, no two threads race to make it.
  (void)wxConvISO8859_1;
  // A write past a file-size limit then fails and is reported, instead of ending the
  // process without a word; a write to a pipe whose reader has gone (`| head`) fails
  // like any other print, and the batch goes on to its record.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // The framework's own error lines are said in the program's words, once.
  CatchFrameworkLines();
  SetAppName("noctivagrant");
  ObjectStoreInit(&g_cloudSession, &g_storeSettings);
  wxFileSystem::AddHandler(new wxArchiveFSHandler);

  const wxString sep = wxFileName::GetPathSeparator();
  const wxString dataDir = wxStandardPaths::Get().GetUserDataDir() + sep;
  if (!IsReadableFolder(dataDir)) VfsMkdirPath(dataDir, 0755, 0);
  const wxString localDir = wxStandardPaths::Get().GetUserLocalDataDir();
  g_tempDir = localDir + sep + "tmp" + sep;
  if (!IsReadableFolder(g_tempDir)) {
    VfsMkdirPath(g_tempDir, 0755, wxPATH_MKDIR_FULL);
  } else {
    PurgeTempFolder(g_tempDir, static_cast<long>(time(nullptr)));
  }
  // Upload files of cloud outputs live there too, so a crashed run's are purged.
  StoreObject::SetUploadFolder(g_tempDir);
  g_dbOutPath = "";
  const wxString formsDir = localDir + sep + "forms" + sep;
  if (!IsReadableFolder(formsDir)) VfsMkdirPath(formsDir, 0755, wxPATH_MKDIR_FULL);

  wxArrayString args;
  for (int i = 1; i < argc; ++i) args.Add(argv[i]);
  const CommandLineOptions o = ParseCommandLine(args);
  if (o.unknownOption) {
    fputs(UsageText(), stderr);
    return false;
  }
  ApplyCloudOptions(o);
  g_dbOutPath = o.dbOut;
  g_pgParams = o.pgParams;
  g_jobId = o.awsJobId;

  RunDatabaseModes(o);
  if (!o.batch.empty()) RunBatchMode(o);
  Fail(UsageText());
}

void Noctivagrant::OnUnhandledException() {
  // The framework catches what escapes start-up and would name it in its own line:
  // memory that ran out is said as the program says it, anything else as before.
  try {
    throw;
  } catch (const std::bad_alloc &) {
    EndOutOfMemoryNow();
  } catch (...) {
  }
  wxAppConsole::OnUnhandledException();
}

int Noctivagrant::OnExit() {
  if (g_config) g_config->Flush();
  return 0;
}
