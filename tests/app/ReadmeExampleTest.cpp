// The examples of README.md, taken from the README itself so that the two cannot drift
// apart: the settings example run through the program on the example recordings, the
// warning line it shows for an inline comment, the training chain that makes a package
// from the example recordings (run as the README gives it, in bash), and the database
// examples (import, query with its output, deletion, the job table) on the test server.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace readme_example_test {

NV_THREADED_SUITE(ReadmeExample)
NV_THREADED_SUITE(ReadmeShell)
NV_THREADED_SUITE(ReadmeDatabase)

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first indented block after the heading, without its indentation.
std::vector<std::string> BlockAfter(const std::vector<std::string> &readme, const std::string &heading) {
  std::vector<std::string> block;
  size_t i = 0;
  while (i < readme.size() && readme[i] != heading) ++i;
  while (i < readme.size() && readme[i].rfind("    ", 0) != 0) ++i;
  for (; i < readme.size() && readme[i].rfind("    ", 0) == 0; ++i) block.push_back(readme[i].substr(4));
  return block;
}

// The example with its folders pointed at the test's own.
std::string WithFolders(const std::vector<std::string> &block, const std::string &in, const std::string &out) {
  std::string text, section;
  for (const std::string &line : block) {
    if (!line.empty() && line[0] == '[') section = line;
    if (line.rfind("directory=", 0) == 0 && section == "[input]") {
      text += "directory=" + in + "\n";
    } else if (line.rfind("directory=", 0) == 0 && section == "[output]") {
      text += "directory=" + out + "\n";
    } else {
      text += line + "\n";
    }
  }
  return text;
}

// Every indented block of the section that begins with the heading, up to the next
// heading, in order.
std::vector<std::vector<std::string>> Blocks(const std::vector<std::string> &readme, const std::string &heading) {
  std::vector<std::vector<std::string>> blocks;
  size_t i = 0;
  while (i < readme.size() && readme[i] != heading) ++i;
  bool inBlock = false;
  for (++i; i < readme.size() && (readme[i].empty() || readme[i][0] != '#'); ++i) {
    const bool indented = readme[i].rfind("    ", 0) == 0;
    if (indented && !inBlock) blocks.emplace_back();
    if (indented) blocks.back().push_back(readme[i].substr(4));
    inBlock = indented;
  }
  return blocks;
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ReadmeExample : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = MakeTempFolder("readme");
    readme_ = Lines(ReadTextFile(std::string(NV_SOURCE_DIR) + "/README.md"));
    example_ = BlockAfter(readme_, "### Settings file");
    ASSERT_FALSE(example_.empty()) << "no settings example under \"### Settings file\"";
  }
  // The whole example set, or its first recording where only the messages matter.
  void WriteRecordings(bool whole) {
    std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
    if (!whole) set.resize(1);
    std::string error;
    ASSERT_TRUE(fixtures::WriteExampleFolder(root_ + "/recordings", set, nullptr, &error)) << error;
  }
  void TearDown() override { RemoveTree(root_); }

  ProgramResult Run(const std::string &settings) {
    WriteTextFile(root_ + "/settings.ini", settings);
    return RunProgram(NV_BINARY, {"--batch", root_ + "/settings.ini"}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}});
  }

  std::string root_;
  std::vector<std::string> readme_, example_;
};

TEST_F(ReadmeExample, SettingsExampleRunsCleanOnTheExampleRecordings) {
  WriteRecordings(true);
  const std::string out = root_ + "/out";
  const ProgramResult r = Run(WithFolders(example_, root_ + "/recordings", out));
  ASSERT_EQ(r.status, 0) << r.err;
  // Not a word on standard error: every value of the example is used as written.
  EXPECT_EQ(r.err, "");
  const std::string log = ReadTextFile(out + "/log.txt");
  EXPECT_NE(log.find("OK         : " + out + "/SITE1/SITE1_20190530_213015_000.wav"), std::string::npos) << log;
  // The example's noise keys: the A-weighted levels are written.
  EXPECT_TRUE(Exists(out + "/noise.csv"));
  EXPECT_TRUE(Exists(out + "/noisebyfile.csv"));
}

TEST_F(ReadmeExample, InlineCommentGivesTheWarningTheReadmeShows) {
  std::string shown;
  for (const std::string &line : readme_) {
    if (line.rfind("    Warning: setting /analysis/freqmin0 ", 0) == 0) shown = line.substr(4);
  }
  ASSERT_FALSE(shown.empty()) << "the README shows no warning line for freqmin0";
  WriteRecordings(false);
  std::vector<std::string> commented = example_;
  bool found = false;
  for (std::string &line : commented) {
    if (line.rfind("freqmin0=", 0) == 0) {
      line += " ; kHz";
      found = true;
    }
  }
  ASSERT_TRUE(found);
  const ProgramResult r = Run(WithFolders(commented, root_ + "/recordings", root_ + "/out"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, shown + "\n");
}

// The misspelt key the README shows, in its example, run as it says; and the example
// without its mode, with the error the README quotes after that line.
TEST_F(ReadmeExample, MisspeltKeyAndMissingModeGiveTheLinesTheReadmeShows) {
  std::string shown, modeError;
  for (const std::string &line : readme_) {
    if (line.rfind("    Warning: settings file settings.ini: key enabel0 ", 0) == 0) shown = line.substr(4);
    const size_t at = line.find("(\"Error: Mode not set ([global] mode in FILE)\"");
    if (at != std::string::npos) modeError = "Error: Mode not set ([global] mode in settings.ini)";
  }
  ASSERT_FALSE(shown.empty()) << "the README shows no warning line for a misspelt key";
  ASSERT_FALSE(modeError.empty()) << "the README does not quote the missing mode's error";
  WriteRecordings(false);
  std::vector<std::string> misspelt = example_, modeless;
  bool found = false;
  for (std::string &line : misspelt) {
    if (line == "enable0=1") {
      line = "enabel0=1";
      found = true;
    }
    if (line != "mode=0") modeless.push_back(line);
  }
  ASSERT_TRUE(found);
  auto run = [this](const std::vector<std::string> &block) {
    WriteTextFile(root_ + "/settings.ini", WithFolders(block, root_ + "/recordings", root_ + "/out"));
    return RunProgram(NV_BINARY, {"--batch", "settings.ini"}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}}, "", root_);
  };
  const ProgramResult r = run(misspelt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, shown + "\n");
  const ProgramResult noMode = run(modeless);
  EXPECT_EQ(noMode.status, 255);
  // The misspelt key is named before the refusal.
  EXPECT_EQ(noMode.err, shown + "\n" + modeError + "\n");
}

// The README's shell examples run with "noctivagrant" on the path, as it tells the reader.
class ReadmeShell : public ReadmeExample {
protected:
  void SetUp() override {
    ReadmeExample::SetUp();
    example_dir_ = root_ + "/example";
    ASSERT_EQ(mkdir(example_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(NV_BINARY, (root_ + "/bin/noctivagrant").c_str()), 0);
  }
  ProgramResult Bash(const std::string &script) {
    WriteTextFile(example_dir_ + "/readme.sh", script);
    const char *path = getenv("PATH");
    const std::string search = root_ + "/bin:" + (path ? path : "/usr/bin:/bin");
    return RunProgram("bash", {"-e", "readme.sh"}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}, {"PATH", search}}, "",
                      example_dir_);
  }
  std::string example_dir_;
};

// The chain the README gives, on the example recordings: it ends with a package whose
// confusion table is the one shown and which names each kind of sweep by its folder.
TEST_F(ReadmeShell, TrainingChainMakesAPackageThatNamesTheExampleSweeps) {
  const std::vector<std::vector<std::string>> blocks =
      Blocks(readme_, "#### A package trained on the example recordings");
  ASSERT_EQ(blocks.size(), 2u) << "the chain and the confusion table it prints";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(example_dir_ + "/recordings", fixtures::ExampleSet(), nullptr, &error))
      << error;
  const ProgramResult r = Bash(Joined(blocks[0]));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // "Step 6 prints `ROWS USED n of m`" and the table below it, lines ending CR LF.
  std::string used;
  for (const std::string &line : readme_) {
    const size_t at = line.find("prints `ROWS USED ");
    if (at != std::string::npos) used = line.substr(at + 8, line.find('`', at + 8) - at - 8);
  }
  ASSERT_FALSE(used.empty()) << "the README does not say what step 6 prints";
  std::string table = used + "\n";
  for (const std::string &line : blocks[1]) table += line + "\r\n";
  EXPECT_NE(r.out.find(table), std::string::npos) << r.out;

  // Every detection by its recording and channel: the low sweeps LOWF, the high ones
  // HIGHF, noise alone Noise, and of the rest at most a last short second Noise.
  const ProgramResult check = RunPython(R"PY(
import csv, sys, zipfile
kinds = {('SITE1_20190530_213015.wav', '0'): 'LOWF', ('SITE1_20190530_214502.wav', '0'): 'HIGHF',
         ('SITE2_20190531_020210.wav', '0'): 'HIGHF', ('SITE2_20190531_020210.wav', '1'): 'LOWF',
         ('SITE2_20190531_013344.wav', '0'): 'Noise'}
named, noise, wrong = 0, 0, []
for r in csv.DictReader(open(sys.argv[1], newline='')):
    want = kinds[(r['IN FILE'], r['CHANNEL'])]
    if r['AUTO ID'] == want and want != 'Noise': named += 1
    elif r['AUTO ID'] == 'Noise' and want != 'Noise': noise += 1
    elif r['AUTO ID'] != want: wrong.append(r['IN FILE'] + ' ' + r['CHANNEL'] + ' ' + r['AUTO ID'])
print(named, noise, ' '.join(wrong) or 'none', ' '.join(sorted(zipfile.ZipFile(sys.argv[2]).namelist())))
)PY",
                                        {example_dir_ + "/id/id.csv", example_dir_ + "/sweeps.zip"});
  ASSERT_EQ(check.status, 0) << check.err;
  std::istringstream words(check.out);
  int named = 0, noise = -1;
  std::string wrong;
  words >> named >> noise >> wrong;
  EXPECT_GE(named, 15) << check.out;
  EXPECT_LE(noise, 1) << check.out;
  EXPECT_EQ(wrong, "none") << check.out;
  std::string members;
  std::getline(words, members);
  EXPECT_EQ(members, " calls.dat clustercall.nvc clusterpass.nvc matrix.dat pass.dat speciesmap.txt");
}

// A database of its own on the test server (NV_TEST_PG), dropped at the end.
class ReadmeDatabase : public ReadmeShell {
protected:
  void SetUp() override {
    const char *base = getenv("NV_TEST_PG");
    if (!base || !*base) {
      const char *ci = getenv("CI");
      if (ci && std::string(ci) == "true") ADD_FAILURE() << "NV_TEST_PG is not set under CI";
      GTEST_SKIP() << "NV_TEST_PG not set";
    }
    ReadmeShell::SetUp();
    base_ = base;
    name_ = "readme_" + std::to_string(getpid());
    Exec(base_, "DROP DATABASE IF EXISTS " + name_);
    ASSERT_EQ(Exec(base_, "CREATE DATABASE " + name_), "");
    conn_ = base_ + " dbname=" + name_;
  }
  void TearDown() override {
    if (!name_.empty()) Exec(base_, "DROP DATABASE IF EXISTS " + name_);
    ReadmeShell::TearDown();
  }
  // The first value of the result, "" without one, "<error ...>" on failure.
  static std::string Exec(const std::string &conn, const std::string &sql) {
    PGconn *c = PQconnectdb(conn.c_str());
    PQsetNoticeProcessor(
        c, [](void *, const char *) {}, nullptr);  // "does not exist, skipping"
    PGresult *r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    std::string out;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      out = "<error " + std::string(PQresultErrorMessage(r)) + ">";
    } else if (PQntuples(r) > 0 && PQnfields(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }
  // The README's commands with its connection string replaced by the test server's.
  std::string WithConnection(const std::vector<std::string> &block) const {
    std::string script;
    for (const std::string &line : block)
      script += (line.rfind("conn=", 0) == 0 ? "conn='" + conn_ + "'" : line) + "\n";
    return script;
  }
  std::string base_, name_, conn_;
};

// The import, the query with the output the README shows (its "..." the folder above
// example/), the deletion by fingerprint, and the job table the README's statement makes.
TEST_F(ReadmeDatabase, ImportQueryDeleteAndJobTableOnTheExampleBatch) {
  const std::vector<std::vector<std::string>> blocks = Blocks(readme_, "### Database");
  ASSERT_EQ(blocks.size(), 5u) << "q.json, the commands, site1.csv, the deletion and the job table";
  // The query shows site 1: its two recordings are all the batch needs.
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(2);
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(example_dir_ + "/recordings", set, nullptr, &error)) << error;
  ASSERT_EQ(Exec(conn_, Joined(blocks[4])), "");
  const long job = 7000 + getpid() % 1000;
  ASSERT_EQ(Exec(conn_, "INSERT INTO nvjobs (id) VALUES (" + std::to_string(job) + ")"), "");
  WriteTextFile(example_dir_ + "/settings.ini",
                "[global]\nmode=0\n[input]\ndirectory=recordings\nsubdirs=1\n[output]\ndirectory=out\n");
  const ProgramResult batch =
      Bash("noctivagrant --batch settings.ini --awsjobid " + std::to_string(job) + " --pgparams '" + conn_ + "'\n");
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(Exec(conn_, "SELECT prog_pct FROM nvjobs WHERE id=" + std::to_string(job)), "100");

  WriteTextFile(example_dir_ + "/q.json", Joined(blocks[0]));
  const ProgramResult r = Bash(WithConnection(blocks[1]));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (std::string line : blocks[2]) {
    if (line.rfind("...", 0) == 0) line.replace(0, 3, root_);
    expected += line + "\r\n";
  }
  EXPECT_EQ(ReadTextFile(example_dir_ + "/site1.csv"), expected);

  std::vector<std::string> deletion(blocks[1].begin(), blocks[1].begin() + 2);  // conn= and org=
  deletion.insert(deletion.end(), blocks[3].begin(), blocks[3].end());
  const ProgramResult gone = Bash(WithConnection(deletion));
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(Exec(conn_, "SELECT count(*) FROM nv_batches"), "0");
}

}  // namespace readme_example_test
