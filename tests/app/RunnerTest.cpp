// The batch runner through the real program: every refusal as a table, the faults of
// its batch-wide files, and the backups of a second run into the same folder.

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cluster/ClusterTestSupport.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace runner_test {

NV_THREADED_SUITE(Runner)

struct Env {
  std::string root, in, out, home;
  // root is a fresh temporary folder; in, out and home are paths below it. The constructor creates
  // in and home but never out, so a test can check whether the program made the output folder.
  // Tests that need out to exist beforehand create it themselves.
  Env() {
    // Each Env gets its own temporary folder, so cases never share files, settings or backups.
    root = MakeTempFolder("runner");
    in = root + "/in";
    out = root + "/out";
    home = root + "/home";
    mkdir(in.c_str(), 0755);
    mkdir(home.c_str(), 0755);
  }
  // The whole tree is removed, including anything the program wrote into out, home or links below
  // root.
  ~Env() { RemoveTree(root); }
  // The settings text with "$IN", "$OUT" and "$ROOT" replaced.
  std::string Settings(std::string text) const {
    // The map visits its keys in sorted order, "$IN", "$OUT", then "$ROOT". Each placeholder is
    // expanded wherever it occurs. For example, "$ROOT/x/../in" becomes root + "/x/../in".
    for (const auto &kv : std::map<std::string, std::string>{{"$IN", in}, {"$OUT", out}, {"$ROOT", root}}) {
      // find starts again from the beginning after every replacement, so every occurrence is
      // replaced, not just the first.
      for (size_t p; (p = text.find(kv.first)) != std::string::npos;) text.replace(p, kv.first.size(), kv.second);
    }
    return text;
  }
  // Writes the expanded settings, then runs the program in batch mode on that file. Each extra
  // argument is expanded the same way, so "$ROOT/afile" in a case becomes a real path.
  ProgramResult Run(const std::string &settings, std::vector<std::string> extra = {}) const {
    // The settings file always has this one path and is overwritten on each Run. That is why the
    // "--dbout $ROOT/settings.ini" case names exactly the file the program was given.
    const std::string path = root + "/settings.ini";
    WriteTextFile(path, Settings(settings));
    std::vector<std::string> args = {"--batch", path};
    for (std::string &a : extra) args.push_back(Settings(a));
    // HOME points into the test tree, so anything the program keeps under the home folder stays
    // inside root. TZ is fixed to UTC. The four AWS variables are set empty, so no cloud
    // credentials reach the program.
    return RunProgram(
        NV_BINARY, args,
        {{"HOME", home}, {"TZ", "UTC"}, {"AWSKEY", ""}, {"AWSKEYID", ""}, {"AWSREGION", ""}, {"AWSS3BUCKET", ""}});
  }
};

// Mode 0 with two threads and both directories as placeholders. Many cases append further sections
// to this text to switch one feature on.
const char *const kBase = "[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n";

// A project form whose one field must be filled in.
const char *const kRequiredSiteForm =
    "<MetaForms name=\"t\" version=\"1\"><Form name=\"project\"><Field required=\"true\"><Key>QB|Site</Key>"
    "<Label>Site name</Label></Field></Form></MetaForms>\n";

// One row of the refusal table. what names the case in failure output, settings and args are
// expanded by Env before use, and message is the exact standard error the program must print.
struct Refusal {
  const char *what;
  std::string settings;
  std::vector<std::string> args;
  std::string message;                   // "*" at the end: a prefix
  // Each entry is a path relative to the input folder. Only its last folder part is created, so an
  // entry can sit at most one folder deep.
  std::vector<std::string> inputs = {};  // files made below the input folder
};

// Compares the program's standard error with an expected text. If expected ends in '*', err only
// has to start with the rest: "Invalid noise period 0:*" accepts any error beginning "Invalid
// noise period 0:". Otherwise the texts must be equal, so an empty expected matches only an empty
// err. rfind with position 0 only looks for a match at the start.
bool Matches(const std::string &err, const std::string &expected) {
  if (!expected.empty() && expected.back() == '*') return err.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
  return err == expected;
}

TEST(Runner, RefusesBadSettingsWithItsMessage) {
  // The current time in seconds, used as a nonce the program should accept as fresh.
  const std::string now = std::to_string(static_cast<long>(time(nullptr)));
  // A nonce 3700 seconds old, for which the table expects "Nonce expired".
  const std::string stale = std::to_string(static_cast<long>(time(nullptr)) - 3700);
  // Login arguments that end with "--awsnonce" still lacking its value; withNonce supplies that
  // value.
  const std::vector<std::string> login = {
      "--awsemail",  "a@b.c",     "--awsuuid", "0123456789abcdef0123456789abcdef0123",
      "--awsregion", "eu-west-1", "--awsnonce"};
  // Builds the nonce value as the given time, ":salt:", and 64 'a' characters, then appends it
  // after "--awsnonce".
  auto withNonce = [&](const std::string &nonce) {
    std::vector<std::string> a = login;
    a.push_back(nonce + ":salt:" + std::string(64, 'a'));
    return a;
  };
  // Each case is run in a fresh Env below. The helper files it uses are written by the loop, not
  // by the case itself.
  const std::vector<Refusal> cases = {
      {"no input folder",
       "[global]\nmode=0\n[output]\ndirectory=$OUT\n",
       {},
       "Input and output directories must be specified\n"},
      {"no output folder",
       "[global]\nmode=0\n[input]\ndirectory=$IN\n",
       {},
       "Input and output directories must be specified\n"},
      {"output is the input plus a separator",
       "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$IN/\n",
       {},
       "Output directory can not be same as input directory\n"},
      {"output is the input by another way",
       "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$ROOT/x/../in\n",
       {},
       "Output directory can not be same as input directory\n"},
      {"file list missing", kBase, {"--file-list", "$ROOT/nope.txt"}, "File list not found\n"},
      {"input folder missing",
       "[global]\nmode=0\n[input]\ndirectory=$ROOT/nope\n[output]\ndirectory=$OUT\n",
       {},
       "Unable to list input folder $ROOT/nope: No such file or directory\n"},
      {"input folder is a file",
       "[global]\nmode=0\n[input]\ndirectory=$ROOT/afile\n[output]\ndirectory=$OUT\n",
       {},
       "Unable to list input folder $ROOT/afile: Not a directory\n"},
      {"cluster window too short",
       "[global]\nmode=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n[analysis]\ndurmax_1=24\nmaxgap_1=1\n"
       "[cluster]\nmode=1\n",
       {},
       "Signal duration parameters over FFT window is too large\n"},
      {"cluster window long enough, no reviewed table",
       "[global]\nmode=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n[analysis]\ndurmax_1=7.5\nmaxgap_1=0.35\n"
       "[cluster]\nmode=2\n",
       {},
       "Unable to open cluster.csv: no reviewed table was given (--clusterusecsv or /cluster/read2)\n"},
      {"reviewed table without its columns",
       std::string(kBase) + "[cluster]\nmode=2\nread2=$ROOT/nope.csv\n",
       {"--clusterusecsv", "$ROOT/afile"},
       "cluster.csv does not contain all required headers\n"},
      {"filter without a reviewed table",
       std::string(kBase) + "[cluster]\nmode=4\nread2=$ROOT/nope.csv\n",
       {"--clusterfilter"},
       "Unable to open cluster.csv $ROOT/nope.csv\n"},
      {"scan without a readable state file",
       std::string(kBase) + "[cluster]\nmode=3\nread=$ROOT/afile\n",
       {},
       "Unable to open cluster file $ROOT/afile: the file ends before its content\n"},
      // A FIFO would block the read for ever.
      {"scan with a FIFO for a state file",
       std::string(kBase) + "[cluster]\nmode=3\nread=$ROOT/fifo\n",
       {},
       "Unable to open cluster file $ROOT/fifo: not a regular file\n"},
      {"reviewed table that is a FIFO",
       std::string(kBase) + "[cluster]\nmode=2\n",
       {"--clusterusecsv", "$ROOT/fifo"},
       "Unable to open cluster.csv $ROOT/fifo: not a regular file\n"},
      {"scan without a state file",
       std::string(kBase) + "[cluster]\nmode=3\n",
       {},
       "Unable to open cluster file: none was given (--clusterusenvc or /cluster/read)\n"},
      {"no hidden states",
       std::string(kBase) + "[cluster]\nmode=1\nmaxstates=0\n",
       {},
       "Invalid /cluster/maxstates 0: at least 1\n"},
      {"no join distance",
       std::string(kBase) + "[cluster]\nmode=2\nmaxdist=-0.5\n",
       {},
       "Invalid /cluster/maxdist -0.5: above 0\n"},
      {"no vocalisation clusters",
       std::string(kBase) + "[cluster]\nmode=1\nmaxclusters=0\n",
       {},
       "Invalid /cluster/maxclusters 0: at least 1\n"},
      {"fewer than no vocalisation clusters",
       std::string(kBase) + "[cluster]\nmode=2\nmaxclusters=-3\n",
       {},
       "Invalid /cluster/maxclusters -3: at least 1\n"},
      // Class names are compared exactly: one the model does not have would leave every
      // detection without a row.
      {"enabled class the scanned model does not have",
       std::string(kBase) + "[cluster]\nmode=3\nread=$ROOT/labelled.nvc\n",
       {"--clusterenable", "Myo", "--clusterenable", "QCF"},
       "--clusterenable QCF names no class of cluster file $ROOT/labelled.nvc (its classes: Myo, qcf)\n"},
      {"classifier package that is a folder",
       std::string(kBase) + "[classifier]\nclassifier=pkg\n",
       {"--classifier", "$IN"},
       "Failed to load classifier pkg\nClassifier package $IN: a folder, not a package\n"},
      {"more labels than classes can be told apart",
       std::string(kBase) + "[cluster]\nmode=2\n",
       {"--clusterusecsv", "$ROOT/labels.csv"},
       "cluster.csv has 1001 distinct MANUAL ID labels; at most 1000 are allowed\n"},
      {"call member from WAV inputs",
       std::string(kBase) + "[input/zc]\nenable=1\n[cluster]\nmode=2\n",
       {"--clusterusecsv", "$ROOT/reviewed.csv", "--clusterautoidcalls"},
       "--clusterautoidcalls needs zero-crossing inputs (its templates are made from their points): $IN/Myo/a.wav is "
       "not one\n",
       {"Myo/b.zc", "Myo/a.wav"}},
      {"pass member from a flat folder",
       std::string(kBase) + "[input/zc]\nenable=1\n[cluster]\nmode=2\n",
       {"--clusterusecsv", "$ROOT/reviewed.csv", "--clusterautoidpass"},
       "--clusterautoidpass needs the inputs sorted into one folder per class below the input folder: $IN/c.zc is in "
       "no "
       "such folder\n",
       {"Myo/b.zc", "c.zc"}},
      {"cloud job without login",
       "[global]\nmode=0\n[input]\ndirectory=/@/data\n[output]\ndirectory=/@/out\n",
       {},
       "Missing --awsemail, --awsuuid, --awsnonce, and/or --awsregion\n"},
      {"cloud job with a stale nonce", "[global]\nmode=0\n[input]\ndirectory=/@/data\n[output]\ndirectory=/@/out\n",
       withNonce(stale), "Nonce expired\n"},
      {"cloud job with a fresh nonce, no account service",
       "[global]\nmode=0\n[input]\ndirectory=/@/data\n[output]\ndirectory=/@/out\n", withNonce(now),
       "Unable to log in to cloud.\n"},
      {"cloud output without credentials",
       "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=/@/out\n",
       {},
       "You are not logged in to the cloud (for /@/out: set AWSKEYID, AWSKEY, AWSREGION and AWSS3BUCKET).\n"},
      {"cloud input without credentials",
       "[global]\nmode=0\n[input]\ndirectory=/@/data\n[output]\ndirectory=$OUT\n",
       {},
       "You are not logged in to the cloud (for /@/data: set AWSKEYID, AWSKEY, AWSREGION and AWSS3BUCKET).\n"},
      {"WAV compression wider than the codec",
       std::string(kBase) + "[output/wav]\nenable0=1\ncompress=17\n",
       {},
       "Invalid WAV compression 17: 0 (none) or 1 to 16 bits\n"},
      {"WAV compression negative",
       std::string(kBase) + "[output/wav]\nenable0=1\ncompress=-3\n",
       {},
       "Invalid WAV compression -3: 0 (none) or 1 to 16 bits\n"},
      {"zero-crossing division ratio 0",
       std::string(kBase) + "[output/zc]\nenable=1\ndivratio=0\n",
       {},
       "Zero-crossing division ratio 0 is not within 1 to 255\n"},
      {"zero-crossing division ratio 256",
       std::string(kBase) + "[output/zc]\nenable=1\ndivratio=256\n",
       {},
       "Zero-crossing division ratio 256 is not within 1 to 255\n"},
      {"noise period below a minute",
       std::string(kBase) + "[noise]\nenabled=1\nperiod=0\n",
       {},
       "Invalid noise period 0:*"},
      // Values that an integer conversion cannot hold are refused, not converted undefined.
      {"segment limit past the range",
       std::string(kBase) + "[output]\nmax=1e20\n",
       {},
       "Setting /output/max value 1e+20 is not within 0 to 86400\n"},
      {"segment limit not a number",
       std::string(kBase) + "[output]\nmax=nan\n",
       {},
       "Setting /output/max value nan is not within 0 to 86400\n"},
      {"segment limit infinite",
       std::string(kBase) + "[output]\nmax=inf\n",
       {},
       "Setting /output/max value inf is not within 0 to 86400\n"},
      {"waypoint interval not a number",
       std::string(kBase) + "[output/gps]\nwaypoint=nan\n",
       {},
       "Setting /output/gps/waypoint value nan is not within 0 to 86400\n"},
      {"lowest frequency past the range",
       std::string(kBase) + "[analysis]\nfreqmin0=1e300\n",
       {},
       "Setting /analysis/freqmin0 value 1e+300 is not within 0 to 10000\n"},
      {"highest frequency not a number",
       std::string(kBase) + "[analysis]\nfreqmax0=nan\n",
       {},
       "Setting /analysis/freqmax0 value nan is not within 0 to 10000\n"},
      {"audible longest duration past the range",
       "[global]\nmode=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n[analysis]\ndurmax_1=1e9\n",
       {},
       "Setting /analysis/durmax_1 value 1e+09 is not within 0 to 3600\n"},
      {"noise level adjustment infinite",
       std::string(kBase) + "[noise]\nadjdb=-inf\n",
       {},
       "Setting /noise/adjdb value -inf is not a finite number\n"},
      {"mode that would wrap to bat mode",
       "[global]\nmode=4294967296\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n",
       {},
       "Setting /global/mode value 4294967296 is not within -2147483648 to 2147483647\n"},
      {"integer setting that would wrap",
       std::string(kBase) + "[output/wav]\nte=4294967297\n",
       {},
       "Setting /output/wav/te value 4294967297 is not within -2147483648 to 2147483647\n"},
      {"required project field without a value",
       kBase,
       {"--form", "$ROOT/forms.xml"},
       "Missing required field Site name\n"},
      // The database file would take the place of each of these.
      {"--dbout naming the settings file",
       kBase,
       {"--dbout", "$ROOT/settings.ini"},
       "--dbout $ROOT/settings.ini is the settings file\n"},
      {"--dbout naming the forms file",
       kBase,
       {"--form", "$ROOT/forms.xml", "--dbout", "$ROOT/forms.xml"},
       "--dbout $ROOT/forms.xml is the forms file\n"},
      {"--dbout naming the GUANO file",
       kBase,
       {"--guano", "$ROOT/afile", "--dbout", "$ROOT/afile"},
       // The file holds "x": no GUANO text, which is said first.
       "Warning: $ROOT/afile is not GUANO text: its first line must be GUANO|Version:1.0\n"
       "--dbout $ROOT/afile is the GUANO file\n"},
      {"--dbout naming the log the batch will write",
       kBase,
       {"--dbout", "$OUT/log.txt"},
       "--dbout $OUT/log.txt is an output of the batch\n"},
      {"--dbout naming a file that is no batch database",
       kBase,
       {"--dbout", "$ROOT/reviewed.csv"},
       "--dbout $ROOT/reviewed.csv is not a batch database file\n"},
      {"--dbout naming a folder", kBase, {"--dbout", "$IN"}, "--dbout $IN is not a batch database file\n"},
      {"output folder not writable",
       "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$ROOT/afile/out\n",
       {},
       "Failed to copy settings file to output folder $ROOT/afile/out: Not a directory\n"},
  };
  // Every case, from missing folders to cloud login and --dbout clashes, must end in the same way:
  // exit status 255, its exact message, and no log in the output folder.
  for (const Refusal &k : cases) {
    Env env;
    // A one-byte file with the text "x". The cases use it where a folder, a cluster state file, a
    // CSV with headers or GUANO text is expected.
    WriteTextFile(env.root + "/afile", "x");
    // A FIFO, for the cases that expect "not a regular file" instead of a read that blocks.
    mkfifo((env.root + "/fifo").c_str(), 0600);
    WriteTextFile(env.root + "/forms.xml", kRequiredSiteForm);
    // A reviewed table with the required headers and one row for Myo/b.zc, used by the member
    // cases that need a readable table.
    WriteTextFile(env.root + "/reviewed.csv", "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\nMyo,b.zc,0,1,1,Myo\n");
    std::string labels = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";
    // Labels L0 to L1000 make 1001 distinct MANUAL ID values, one more than the 1000 the expected
    // message allows.
    for (int i = 0; i < 1001; ++i) labels += ",a.wav,0,1,1,L" + std::to_string(i) + "\n";
    WriteTextFile(env.root + "/labels.csv", labels);
    TinyModel labelled;
    // A serialized model whose classes are "Myo" and "qcf". Enabling "QCF" differs from "qcf" only
    // in case, which the table expects to be refused.
    MakeTinyModel(labelled, {0, 2, 1, 1, {"Myo", "qcf"}});
    const std::vector<uint8_t> state = labelled.model->Serialize();
    WriteTextFile(env.root + "/labelled.nvc", std::string(state.begin(), state.end()));
    for (const std::string &file : k.inputs) {
      const size_t slash = file.rfind('/');
      // Creates the entry's folder before the file is written, for example in/Myo for "Myo/b.zc".
      // Files directly in the input folder, such as "c.zc", need no folder.
      if (slash != std::string::npos) mkdir((env.in + "/" + file.substr(0, slash)).c_str(), 0755);
      WriteTextFile(env.in + "/" + file, "x");
    }
    const ProgramResult r = env.Run(k.settings, k.args);
    // 255 is the status every refusal in the table must exit with.
    EXPECT_EQ(r.status, 255) << k.what;
    // The expected message is expanded with this Env's paths before comparing, so "$ROOT/fifo"
    // matches the real temporary path.
    EXPECT_TRUE(Matches(r.err, env.Settings(k.message))) << k.what << ": " << r.err;
    // Nothing was written into an output folder before the refusal.
    struct stat st;
    // stat fails when the file is absent, so a non-zero result means no log was written.
    EXPECT_NE(stat((env.out + "/log.txt").c_str(), &st), 0) << k.what;
  }
}

// A batch with an object-store input writes nothing into its local output folder before
// it holds it: refused there (here for want of a login; a second batch at the folder's
// lock), it leaves the settings copy of the batch before it as it was.
TEST(Runner, RefusedObjectStoreInputLeavesTheLocalOutputFolderAsItWas) {
  Env env;
  // Unlike most tests, the output folder exists here and holds a settings copy from an earlier
  // batch.
  mkdir(env.out.c_str(), 0755);
  WriteTextFile(env.out + "/settings.ini", "[global]\nmode=0\n");
  const ProgramResult r = env.Run("[global]\nmode=0\n[input]\ndirectory=/@/data\n[output]\ndirectory=$OUT\n");
  EXPECT_EQ(r.status, 255);
  // Only the start of the message is checked; it must name the object-store input.
  EXPECT_EQ(r.err.rfind("You are not logged in to the cloud (for /@/data", 0), 0u) << r.err;
  EXPECT_EQ(ReadTextFile(env.out + "/settings.ini"), "[global]\nmode=0\n");
  // The folder's only entry is still the old settings copy, so the refused batch created nothing
  // in it.
  EXPECT_EQ(FolderEntries(env.out), std::vector<std::string>({"settings.ini"}));
}

TEST(Runner, RequiredProjectFieldFilledByTheProjectFile) {
  Env env;
  WriteTextFile(env.root + "/forms.xml", kRequiredSiteForm);
  // The project file supplies QB|Site, the key of the form's required field, so the required-field
  // refusal does not occur.
  WriteTextFile(env.root + "/project.guano", "GUANO|Version: 1.0\nQB|Site: North ridge\n");
  const ProgramResult r = env.Run(kBase, {"--form", "$ROOT/forms.xml", "--guano", "$ROOT/project.guano"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The run succeeds, and its only standard error is the empty-input notice.
  EXPECT_EQ(r.err, env.Settings("No recordings found in $IN (enabled: wav, qbc)\n"));
}

TEST(Runner, EmptyFolderGivesHeadersOnly) {
  Env env;
  // Files of types that are not enabled are no recordings of this batch.
  WriteTextFile(env.in + "/notes.txt", "x");
  // Neither this file nor notes.txt has an enabled type (the notice lists wav and qbc), so the
  // input folder counts as empty.
  WriteTextFile(env.in + "/night.00#", "x");
  const ProgramResult r = env.Run(kBase);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, env.Settings("No recordings found in $IN (enabled: wav, qbc)\n"));
  // The settings copy in the output folder is the expanded settings text, byte for byte.
  EXPECT_EQ(ReadTextFile(env.out + "/settings.ini"), env.Settings(kBase));
  const std::string log = ReadTextFile(env.out + "/log.txt");
  EXPECT_EQ(log.rfind("NOCTIVAGRANT 5.1.9g ", 0), 0u);
  // The first CRLF is the last two characters, so the log is a single CRLF-terminated line: the
  // header with no input lines.
  EXPECT_EQ(log.find("\r\n"), log.size() - 2);
  // gzip -t exits 0 only for an intact gzip stream, so this checks the batch database file is one.
  const ProgramResult gz = RunProgram("gzip", {"-t", env.out + "/db-batch.qdb"});
  EXPECT_EQ(gz.status, 0) << gz.err;
}

TEST(Runner, SecondRunMovesEarlierOutputsAside) {
  Env env;
  // The first run fills the output folder that the second run must move aside.
  ASSERT_EQ(env.Run(kBase).status, 0);
  // An earlier first backup of the log is kept: the new one is the second.
  WriteTextFile(env.out + "/log.txt.bak1", "older");
  const std::string firstMeta = ReadTextFile(env.out + "/meta.csv");
  const ProgramResult r = env.Run(kBase);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTextFile(env.out + "/log.txt.bak1"), "older");
  // The second backup holds the first run's log, which starts with the program's header.
  EXPECT_EQ(ReadTextFile(env.out + "/log.txt.bak2").rfind("NOCTIVAGRANT", 0), 0u);
  // Backup 1 of the metadata table, which had no earlier backup, holds the first run's table
  // unchanged.
  EXPECT_EQ(ReadTextFile(env.out + "/meta.csv.bak1"), firstMeta);
  EXPECT_EQ(RunProgram("gzip", {"-t", env.out + "/db-batch.qdb.bak1"}).status, 0);
  struct stat st;
  // After the earlier database is moved to .bak1, the second run writes a new database file under
  // the plain name.
  EXPECT_EQ(stat((env.out + "/db-batch.qdb").c_str(), &st), 0);
}

TEST(Runner, BatchWideFileThatCannotBeCreatedIsAnError) {
  Env env;
  mkdir(env.out.c_str(), 0755);
  // A folder where the metadata table goes: it cannot be opened as a file.
  mkdir((env.out + "/meta.csv").c_str(), 0755);
  const ProgramResult r = env.Run(kBase);
  EXPECT_EQ(r.status, 255);
  // The reason after the opening parenthesis varies, so only the prefix is compared.
  EXPECT_TRUE(Matches(r.err, "Unable to create " + env.out + "/meta.csv (*")) << r.err;
}

TEST(Runner, FailedMoveOfTheDatabaseFileIsAnError) {
  Env env;
  // --dbout names a file in a folder that does not exist, so moving the database there fails.
  const ProgramResult r = env.Run(kBase, {"--dbout", "$ROOT/no/such/folder/db.qdb"});
  EXPECT_EQ(r.status, 255);
  // The run first reports the empty input. It then says where the database was left: a db- file
  // below the temporary folder under HOME, which Env puts at $ROOT/home.
  const std::string expected =
      "No recordings found in $IN (enabled: wav, qbc)\n"
      "The batch database is kept at $ROOT/home/.noctivagrant/tmp/db-*";
  EXPECT_TRUE(Matches(r.err, env.Settings(expected))) << r.err;
}

TEST(Runner, DboutPutsTheDatabaseFileThere) {
  Env env;
  // The second run replaces the first one's batch database file.
  for (int run = 0; run < 2; ++run) {
    const ProgramResult r = env.Run(kBase, {"--dbout", "$ROOT/batch.qdb"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The file at the --dbout path must be an intact gzip stream.
  EXPECT_EQ(RunProgram("gzip", {"-t", env.root + "/batch.qdb"}).status, 0);
  struct stat st;
  // With --dbout given, no batch database is left in the output folder.
  EXPECT_NE(stat((env.out + "/db-batch.qdb").c_str(), &st), 0);
}

TEST(Runner, NestedOutputFolderIsNotReadBackButItsNeighboursAre) {
  Env env;
  // "outdoor" begins with the output folder's name. It must still be read, so the nested output
  // folder is recognised as a whole folder, not by a shared name prefix.
  for (const char *dir : {"/in/out", "/in/outdoor"}) mkdir((env.root + dir).c_str(), 0755);
  // Three files hold text that is no recording. The one inside in/out is named like a batch output
  // and must not be read back.
  for (const char *file : {"/in/a.wav", "/in/out/a_00000_000.wav", "/in/outdoor/b.wav"}) {
    WriteTextFile(env.root + file, "not a recording");
  }
  // The output folder given relative to the current folder, inside the input folder.
  WriteTextFile(env.root + "/s.ini",
                "[global]\nmode=0\nthreads=1\n[input]\ndirectory=in\n[output]\ndirectory=in/out\n");
  // The program runs with env.root as its current folder, so "in" and "in/out" resolve below root.
  // Only HOME is set here.
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", "s.ini"}, {{"HOME", env.home}}, "", env.root);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = ReadTextFile(env.in + "/out/log.txt");
  // Inputs are logged under their absolute path followed by a space. The neighbour folder's file
  // must appear even though it shares the output folder's name prefix.
  EXPECT_NE(log.find("INPUT " + env.in + "/a.wav "), std::string::npos) << log;
  EXPECT_NE(log.find("INPUT " + env.in + "/outdoor/b.wav "), std::string::npos) << log;
  // Nothing below the nested output folder appears among the inputs.
  EXPECT_EQ(log.find("/out/a_00000_000.wav"), std::string::npos) << log;
}

// However either folder is spelled or linked, a rerun reads the same recordings: never
// the outputs of the run before.
TEST(Runner, LinkedFoldersNeverReadOutputsBack) {
  struct Case {
    const char *what;
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"input given as a link, output inside it", "$ROOT/link", "$IN/out"},
      {"output given as a link into the input", "$IN", "$ROOT/outlink"},
  };
  for (const Case &k : cases) {
    Env env;
    // root/link points at the input folder, for the case whose input is given through the link.
    symlink(env.in.c_str(), (env.root + "/link").c_str());
    mkdir((env.in + "/out").c_str(), 0755);
    // root/outlink points at in/out, so in both cases the outputs land inside the input folder.
    symlink((env.in + "/out").c_str(), (env.root + "/outlink").c_str());
    // Every sample is 100, so all three WAV inputs share the same content.
    const std::vector<int16_t> samples(2048, 100);
    for (int i = 0; i < 3; ++i) {
      fixtures::WavParts w;
      w.samples = samples;
      const fixtures::Bytes bytes = fixtures::BuildWav(w);
      // Three WAV files whose names differ in the last digit, i = 0, 1 and 2.
      WriteTextFile(env.in + "/R_20240601_22000" + std::to_string(i) + ".wav", std::string(bytes.begin(), bytes.end()));
    }
    // WAV output is switched on, so each run writes WAV files into in/out that a later run could
    // pick up as inputs.
    const std::string settings = "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + k.input +
                                 "\n[output]\ndirectory=" + k.output + "\nnoise=0\n[output/wav]\nenable0=1\n";
    // From the second run on, earlier outputs are in the folder. Every run must still read exactly
    // the three inputs.
    for (int run = 0; run < 3; ++run) {
      const ProgramResult r = env.Run(settings);
      ASSERT_EQ(r.status, 0) << k.what << ": " << r.err;
      // The log is read through the real path in/out, which is where both spellings of the output
      // folder lead.
      const std::string log = ReadTextFile(env.in + "/out/log.txt");
      size_t inputs = 0;
      // Counts input lines, each preceded by a CRLF. Searching again from p + 1 finds the next
      // one, so three inputs give a count of 3.
      for (size_t p = log.find("\r\nINPUT "); p != std::string::npos; p = log.find("\r\nINPUT ", p + 1)) ++inputs;
      EXPECT_EQ(inputs, 3u) << k.what << ", run " << run << ":\n" << log;
    }
  }
}

// What the command line asks for and the batch cannot use is said on standard error;
// the batch itself still runs to its end.
TEST(Runner, UnusedRequestsAreSaidAndTheBatchRuns) {
  // Each case whose batch gets as far as the input listing ends its standard error with this
  // notice.
  const std::string kNoRecordings = "No recordings found in $IN (enabled: wav, qbc)\n";
  struct Case {
    const char *what;
    std::string settings;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"classifier without a name in the settings",
       kBase,
       {"--classifier", "$ROOT/pack.zip"},
       "Classifier package $ROOT/pack.zip is not used: the settings name no classifier\n" + kNoRecordings},
      {"classifier in audible mode",
       "[global]\nmode=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n[classifier]\nclassifier=bats\n",
       {"--classifier", "$ROOT/pack.zip"},
       "Classifier package $ROOT/pack.zip is not used: classifiers are used in bat mode only\n" + kNoRecordings},
      {"job table out of reach",
       kBase,
       {"--awsjobid", "7", "--pgparams", "host=$ROOT/no-server connect_timeout=2"},
       "PG connect error *"},
  };
  for (const Case &k : cases) {
    Env env;
    const ProgramResult r = env.Run(k.settings, k.args);
    // Despite the unused request, the batch exits with status 0.
    EXPECT_EQ(r.status, 0) << k.what << ": " << r.err;
    EXPECT_TRUE(Matches(r.err, env.Settings(k.message))) << k.what << ": " << r.err;
    // A log with content shows the batch ran to its end, not just that it started.
    EXPECT_NE(ReadTextFile(env.out + "/log.txt"), "") << k.what;
  }
}

}  // namespace runner_test
