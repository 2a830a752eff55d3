// The input list: file lists, the extension filter and the output-folder filter.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <wx/filefn.h>

#include "batch/InputList.h"
#include "fixtures/RunProgram.h"

namespace input_list_test {

std::vector<std::string> Strings(const wxArrayString &list) {
  std::vector<std::string> out;
  for (const wxString &s : list) out.push_back(std::string(s.utf8_str()));
  return out;
}

wxArrayString Array(const std::vector<std::string> &list) {
  wxArrayString out;
  for (const std::string &s : list) out.Add(wxString::FromUTF8(s));
  return out;
}

RecordingKindSet Kinds(bool qbc, bool wav, bool zc) {
  RecordingKindSet kinds;
  kinds.Set(RecordingKind::kQbc, qbc);
  kinds.Set(RecordingKind::kWav, wav);
  kinds.Set(RecordingKind::kZc, zc);
  return kinds;
}

TEST(InputListExtensions, ExactCaseByEnabledType) {
  struct Case {
    const char *ext;
    bool qbc, wav, zc;
    bool accepted;
  };
  const Case cases[] = {
      {"wav", false, true, false, true},   {"WAV", false, true, false, true},  {"q4v", false, true, false, true},
      {"Q4V", false, true, false, true},   {"Wav", false, true, false, false}, {"aif", true, true, true, false},
      {"wav", true, false, true, false},   {"qbc", true, false, false, true},  {"QBC", true, false, false, true},
      {"Qbc", true, true, true, false},    {"00#", false, false, true, true},  {"zc", false, false, true, true},
      {"ZC", false, false, true, true},    {"00#", true, true, false, false},  {"0#", false, false, true, false},
      {"000#", false, false, true, false}, {"", true, true, true, false},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(IsAcceptedInput(k.ext, Kinds(k.qbc, k.wav, k.zc)), k.accepted) << k.ext << k.qbc << k.wav << k.zc;
  }
}

// The filter of the walk and of a file list, and the message that names what a batch
// reads, take the kinds from one table: each set of kinds keeps the files of those kinds
// and is named in the table's order, however the set was made.
TEST(InputListKinds, FilterAndMessageFollowTheEnabledKinds) {
  const wxArrayString entries = Array(
      {"/d/a.wav", "/d/b.Q4V", "/d/c.qbc", "/d/d.zc", "/d/e.01#", "/d/f.aif", "/d/g.txt", "/d/h.QBC", "/d/i.01#2"});
  struct Case {
    RecordingKindSet kinds;
    std::vector<std::string> kept;
    const char *enabled;
  };
  const Case cases[] = {
      {{}, {}, "none"},
      {{RecordingKind::kWav}, {"/d/a.wav", "/d/b.Q4V"}, "wav"},
      {{RecordingKind::kQbc}, {"/d/c.qbc", "/d/h.QBC"}, "qbc"},
      {{RecordingKind::kZc}, {"/d/d.zc", "/d/e.01#"}, "zc"},
      {{RecordingKind::kZc, RecordingKind::kQbc}, {"/d/c.qbc", "/d/d.zc", "/d/e.01#", "/d/h.QBC"}, "qbc, zc"},
      {{RecordingKind::kZc, RecordingKind::kWav, RecordingKind::kQbc},
       {"/d/a.wav", "/d/b.Q4V", "/d/c.qbc", "/d/d.zc", "/d/e.01#", "/d/h.QBC"},
       "wav, qbc, zc"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(Strings(FilterInputList(entries, "/d", "/elsewhere", k.kinds)), k.kept) << k.enabled;
    EXPECT_EQ(EnabledInputTypes(k.kinds), k.enabled);
  }
  EXPECT_EQ(EnabledInputTypes(RecordingKindSet::Defaults()), "wav, qbc");
}

TEST(InputListFileList, LinesEndAtLineFeedsAndTheLastUnfinishedOneIsLost) {
  const std::string dir = MakeTempFolder("list");
  const std::string path = dir + "/list.txt";
  WriteTextFile(path, "a.wav\r\n\nb c.wav\n\xc3\xa9t\xc3\xa9.wav\nlat\xe9.wav\nlast.wav");
  wxArrayString lines;
  ASSERT_TRUE(ReadFileList(wxString::FromUTF8(path), &lines));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "a.wav");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "b c.wav");
  EXPECT_EQ(lines[3], wxString::FromUTF8("\xc3\xa9t\xc3\xa9.wav"));
  // Not UTF-8: read as Latin-1 rather than lost.
  EXPECT_EQ(lines[4], wxString::FromUTF8("lat\xc3\xa9.wav"));
  EXPECT_FALSE(ReadFileList(wxString::FromUTF8(dir + "/missing.txt"), &lines));
  RemoveTree(dir);
}

// A list saved with a byte-order mark keeps its first path; a mark further on is part
// of its line. A folder or a pipe is no list, and says so.
TEST(InputListFileList, ByteOrderMarkIsPassedOverAndAFolderIsNoList) {
  const std::string dir = MakeTempFolder("list");
  const std::string path = dir + "/list.txt";
  WriteTextFile(path, "\xEF\xBB\xBF/d/a.wav\n\xEF\xBB\xBF/d/b.wav\n");
  wxArrayString lines;
  ASSERT_TRUE(ReadFileList(wxString::FromUTF8(path), &lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/d/a.wav");
  EXPECT_EQ(lines[1], wxString::FromUTF8("\xEF\xBB\xBF/d/b.wav"));
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
  for (const std::string &notAList : {dir, dir + "/pipe"}) {
    wxString reason;
    wxArrayString none;
    EXPECT_FALSE(ReadFileList(wxString::FromUTF8(notAList), &none, &reason)) << notAList;
    EXPECT_EQ(reason, "not a regular file") << notAList;
    EXPECT_TRUE(none.empty());
  }
  wxString reason;
  EXPECT_FALSE(ReadFileList(wxString::FromUTF8(dir + "/missing.txt"), &lines, &reason));
  EXPECT_EQ(reason, "");
  RemoveTree(dir);
}

TEST(InputListFolders, InsideIsDecidedComponentByComponent) {
  wxSetWorkingDirectory("/tmp");
  struct Case {
    const char *folder, *outer;
    bool inside;
  };
  const Case cases[] = {
      {"/d/out", "/d/out", true},
      {"/d/out/x", "/d/out", true},
      {"/d/out/", "/d/out", true},
      {"/d/outdoor/x", "/d/out", false},
      {"/d/ou", "/d/out", false},
      {"/d", "/d/out", false},
      {"/d/x/../out/y", "/d/out", true},
      {"/tmp/in/out", "in/out", true},
      {"/tmp/in/outer", "in/out", false},
      {"/@/data/out/a", "/@/data/out", true},
      {"/@/data/outs", "/@/data/out", false},
  };
  for (const Case &k : cases) EXPECT_EQ(IsInsideFolder(k.folder, k.outer), k.inside) << k.folder << " " << k.outer;
}

TEST(InputListFilter, NestedOutputFolderIsNeverReadBack) {
  wxSetWorkingDirectory("/tmp");
  const wxArrayString entries = Array({"/d/a.wav", "/d/out/a_00000_000.wav", "/d/outdoor/b.wav", "/d/notes.txt",
                                       "/d/out/sub/c.wav", "/d/sub/c.QBC", "/d/z.00#"});
  EXPECT_EQ(Strings(FilterInputList(entries, "/d", "/d/out", Kinds(true, true, false))),
            (std::vector<std::string>{"/d/a.wav", "/d/outdoor/b.wav", "/d/sub/c.QBC"}));
  // A relative output folder is resolved before it is compared.
  const wxArrayString relative = Array({"/tmp/in/a.wav", "/tmp/in/out/a_00000_000.wav"});
  EXPECT_EQ(Strings(FilterInputList(relative, "/tmp/in", "in/out", Kinds(true, true, true))),
            (std::vector<std::string>{"/tmp/in/a.wav"}));
  // An output folder beside the input folder filters nothing by folder.
  EXPECT_EQ(Strings(FilterInputList(Array({"/d/out/x.wav"}), "/d/out/in", "/d/out", Kinds(true, true, true))),
            (std::vector<std::string>{"/d/out/x.wav"}));
}

}  // namespace input_list_test
