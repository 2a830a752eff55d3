// The built-in forms: their header and type lines are the columns of every
// table and database file, so they are held against a reviewed golden file.
#include "foundation/DefaultMetaForms.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaFormSelection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include "fixtures/RunProgram.h"

namespace meta_forms_default_test {

// Per form: its name on a line, then its header line and its type line.
std::string AllHeaderAndTypeLines() {
  // Appends, for each form id in order, the form's required name and "\r\n", then its header line
  // and its type line as the form returns them. If any id has no selected form, it returns an
  // empty string, which cannot equal a non-empty golden file.
  std::string out;
  for (int id = 0; id < FORM_COUNT; ++id) {
    const MetaForm *form = SelectedMetaForm(id);
    if (!form) return std::string();
    out += std::string(RequiredMetaFormName(id)) + "\r\n";
    out += std::string(form->CsvHeader().utf8_str());
    out += std::string(form->CsvTypes().utf8_str());
  }
  return out;
}

class DefaultMetaForms : public ::testing::Test {
protected:
  // Each test starts from the built-in forms: an empty path to SelectMetaForms selects them. A
  // failure to select stops the test before it reads a null form.
  void SetUp() override {
    wxString reason;
    ASSERT_TRUE(SelectMetaForms("", &reason)) << reason;
  }
};

// Each run must match the reviewed file byte for byte. Any change to a built-in form's columns
// fails here until the golden file is updated to match.
TEST_F(DefaultMetaForms, HeaderAndTypeLinesMatchTheGoldenFile) {
  const std::string golden = std::string(NV_SOURCE_DIR) + "/tests/foundation/golden/default_forms_columns.txt";
  // Binary mode keeps the "\r\n" line ends of the golden file, so they are compared as they are.
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  const std::string actual = AllHeaderAndTypeLines();
  if (actual != expected.str()) {
    // On a mismatch, the produced lines are saved beside the other scratch files so they can be
    // diffed against the golden file, or copied over it once reviewed.
    const std::string path = ProcessScratchDir() + "default_forms_columns.actual.txt";
    std::ofstream(path, std::ios::binary) << actual;
    FAIL() << "lines differ from " << golden << "; actual lines written to " << path;
  }
}

TEST_F(DefaultMetaForms, DocumentIsWellFormedForAnOutsideParser) {
  const std::string path = ProcessScratchDir() + "default_forms.xml";
  // The built-in text is written with its explicit length, not up to a terminator. xmllint with
  // --noout prints nothing on success and exits 0 only when the document is well-formed.
  std::ofstream(path, std::ios::binary).write(DefaultMetaFormsText(), DefaultMetaFormsLength());
  EXPECT_EQ(system(("xmllint --noout '" + path + "'").c_str()), 0);
}

TEST_F(DefaultMetaForms, ColumnCountsOfTheTables) {
  const struct {
    int id;
    size_t columns;
  } kCounts[] = {
      {FORM_PROJECT, 4},      {FORM_META_CSV, 29},    {FORM_AUTOID_CSV, 44},    {FORM_CLUSTER_CSV, 28},
      {FORM_BATCH_CSV, 19},   {FORM_NV_PROFILES, 34}, {FORM_NV_RECORDINGS, 20}, {FORM_NV_AUTOIDS, 27},
      {FORM_NV_CLUSTERS, 15}, {FORM_NV_BATCHES, 18},  {FORM_NV_REVIEWS, 7},
  };
  // The form pointer is used unchecked, because SetUp has just selected the built-in forms. The
  // form name is printed so a failing row can be told apart.
  for (const auto &c : kCounts)
    EXPECT_EQ(SelectedMetaForm(c.id)->Columns().size(), c.columns) << RequiredMetaFormName(c.id);
}

// Keys nobody sets still give their Defaults: 1 file per row, the time of filling.
TEST_F(DefaultMetaForms, DefaultsFillRowsOfEmptyMetadata) {
  // 22 commas, then "1", then 6 commas make 29 cells, matching the 29 columns of this form. Only
  // cell 23 has a Default value.
  EXPECT_EQ(SelectedMetaForm(FORM_META_CSV)->FillCsvValues(GuanoMetadata()),
            std::string(22, ',') + "1" + std::string(6, ',') + "\r\n");
  MetaForm *batch = SelectedMetaForm(FORM_BATCH_CSV);
  // The clock is read before filling so that the stamp can be checked against it. The 5-second
  // tolerance allows for a slow run.
  const time_t before = time(nullptr);
  batch->FillCsvValues(GuanoMetadata());
  const MetaFormField *stamp = batch->FindField("Timestamp");
  ASSERT_TRUE(stamp->HasValue());
  // The local wall clock of "now", zone kept beside it.
  const int64_t utc = stamp->GetDateTime().seconds - stamp->GetDateTime().tzOffset;
  EXPECT_LE(std::llabs(utc - static_cast<int64_t>(before)), 5) << stamp->ValueToString();
}

TEST_F(DefaultMetaForms, ProjectFormKeepsLicensingTheRecordingAlreadyHas) {
  MetaForm *project = SelectedMetaForm(FORM_PROJECT);
  GuanoMetadata file;
  file.Set("QB|*BATCHLABEL", "night one");
  file.Set("QB|Copyright", "Project owner");
  // The project form is loaded from the file's values. Then, for each recording, ToMetadata adds
  // only keys that recording lacks.
  ApplyProjectMetadata(file);

  GuanoMetadata own;
  own.Set("QB|Copyright", "Recorder owner");
  project->ToMetadata(own);
  EXPECT_EQ(own.Get("QB|Copyright"), "Recorder owner");
  EXPECT_EQ(own.Get("QB|License"), "None");
  EXPECT_EQ(own.Get("QB|*BATCHLABEL"), "night one");
  EXPECT_EQ(own.Get("QB|*ACCESS"), "0");

  GuanoMetadata licensed;
  licensed.Set("QB|License", "CC BY");
  project->ToMetadata(licensed);
  EXPECT_EQ(licensed.Get("QB|License"), "CC BY");
  EXPECT_EQ(licensed.Get("QB|Copyright"), "Project owner");
}

TEST_F(DefaultMetaForms, GuanoProjectFileFillsTheProjectForm) {
  // UTF-16 with a byte-order mark: the encoding is found from the bytes.
  const std::u16string text = u"\uFEFFGUANO|Version: 1.0\nQB|*BATCHLABEL: N\u00e4chte\nQB|*ACCESS: 1\n";
  const std::string path = ProcessScratchDir() + "project.guano";
  // The 16-bit units are written in host byte order. The leading mark tells the reader which order
  // that is.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(text.data()), text.size() * 2);
  ASSERT_TRUE(ApplyGuanoProjectFile(wxString::FromUTF8(path.c_str())));
  const MetaForm *project = SelectedMetaForm(FORM_PROJECT);
  // The UTF-8 bytes for "ä" are split from "chte" because a hex escape would otherwise take in the
  // following "c" as a hex digit.
  EXPECT_EQ(project->FindField("Batch label (nickname)")->GetValue(), wxString::FromUTF8("N\xc3\xa4"
                                                                                         "chte"));
  EXPECT_EQ(project->FindField("Access")->GetIntegerValue(), 1);
  EXPECT_EQ(project->FindField("License Type")->GetValue(), "None");  // not named: its Default
  // A path that does not exist makes the load fail instead of leaving the earlier values.
  EXPECT_FALSE(ApplyGuanoProjectFile(wxString::FromUTF8((ProcessScratchDir() + "no_such.guano").c_str())));
  // The project form is applied from empty metadata at the end, so this file's values are not left
  // in it.
  ApplyProjectMetadata(GuanoMetadata());
}

}  // namespace meta_forms_default_test
