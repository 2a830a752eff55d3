// Loading forms XML: error messages with their lines, the parser's own
// errors, and the selection of the required forms.
#include "foundation/MetaFormSelection.h"
#include "foundation/MetaForms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include "fixtures/RunProgram.h"

namespace meta_forms_load_test {

// Writes text in binary mode under the scratch directory and returns the full path. A second call
// with the same name overwrites the file.
std::string WriteTemp(const std::string &name, const std::string &text) {
  const std::string path = ProcessScratchDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Collects the command's standard output in 512-byte reads until end of file. The exit status is
// not checked, and an empty string comes back if the command could not be started.
std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The fields are: what, a description printed on failure; xml, the document to parse; message, the
// exact expected error text; and line, the 1-based line of the node at fault.
struct LoadErrorCase {
  const char *what;
  const char *xml;
  const char *message;
  int line;
};

// Each document is one node per line so that the expected line is plain.
const LoadErrorCase kLoadErrors[] = {
    {"field without key", "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Label>x</Label>\n</Field>\n</Form>\n</MetaForms>",
     "Missing Key element in Field", 3},
    {"vector sub-key above 99",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<SubKey>100</SubKey>\n</Field>\n</Form>\n</MetaForms>",
     "Vector SubKey must be an integer 0-99", 5},
    {"json sub-key with a bad index",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<SubKey>{a}[x]</SubKey>\n</Field>\n</Form>\n</MetaForms>",
     "JSON SubKey invalid", 5},
    {"json sub-key with text after the steps",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<SubKey>{a}b</SubKey>\n</Field>\n</Form>\n</MetaForms>",
     "JSON SubKey invalid", 5},
    {"unknown date part",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<SubKey>week</SubKey>\n</Field>\n</Form>\n</MetaForms>",
     "datetime SubKey not supported", 5},
    {"flag not true or false",
     "<MetaForms>\n<Form name=\"f\">\n<Field inherit=\"yes\">\n<Key>k</Key>\n</Field>\n</Form>\n</MetaForms>",
     "Unexpected value not true or false in inherit", 3},
    {"type in capitals",
     "<MetaForms>\n<Form name=\"f\">\n<Field type=\"JSON\">\n<Key>k</Key>\n</Field>\n</Form>\n</MetaForms>",
     "Unexpected value not text, integer, float, vector, date, time, datetime or JSON for type", 3},
    {"unknown field attribute",
     "<MetaForms>\n<Form name=\"f\">\n<Field units=\"s\">\n<Key>k</Key>\n</Field>\n</Form>\n</MetaForms>",
     "Unexpected attribute not type, readonly, inherit, hidden, required or internal in Field", 3},
    {"unknown field child",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<Unit>s</Unit>\n</Field>\n</Form>\n</MetaForms>",
     "Unexpected field node", 5},
    {"select without options",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<Select>\n</Select>\n</Field>\n</Form>\n</MetaForms>",
     "Option tag has no Select elements", 5},
    {"select with another child",
     "<MetaForms>\n<Form "
     "name=\"f\">\n<Field>\n<Key>k</Key>\n<Select>\n<Choice/>\n</Select>\n</Field>\n</Form>\n</MetaForms>",
     "Non-Option tag found in Select", 6},
    {"option attribute other than value",
     "<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n<Select>\n<Option "
     "label=\"a\">A</Option>\n</Select>\n</Field>\n</Form>\n</MetaForms>",
     "Unexpected attribute found in Option", 6},
    {"non-numeric maximum",
     "<MetaForms>\n<Form name=\"f\">\n<Field "
     "type=\"float\">\n<Key>k</Key>\n<Max>ten</Max>\n</Field>\n</Form>\n</MetaForms>",
     "Non numeric value for Max", 5},
    {"form without fields", "<MetaForms>\n<Form name=\"f\">\n<Title>t</Title>\n</Form>\n</MetaForms>",
     "Missing Field element in Form", 2},
    {"form without name", "<MetaForms>\n<Form version=\"1\">\n<Field><Key>k</Key></Field>\n</Form>\n</MetaForms>",
     "Missing name in Form", 2},
    {"group without heading",
     "<MetaForms>\n<Form name=\"f\">\n<Group>\n<Field><Key>k</Key></Field>\n</Group>\n</Form>\n</MetaForms>",
     "Group missing required Heading", 3},
    {"unknown group child",
     "<MetaForms>\n<Form name=\"f\">\n<Group>\n<Heading>h</Heading>\n<Title>t</Title>\n</Group>\n</Form>\n</MetaForms>",
     "Unexpected Group child not Heading, Description or Field", 5},
    {"unknown form child",
     "<MetaForms>\n<Form name=\"f\">\n<Field><Key>k</Key></Field>\n<Heading>h</Heading>\n</Form>\n</MetaForms>",
     "Unexpected Form child not Group or Field", 4},
    {"unknown form attribute",
     "<MetaForms>\n<Form name=\"f\" title=\"t\">\n<Field><Key>k</Key></Field>\n</Form>\n</MetaForms>",
     "Unexpected not name or version for form", 2},
    {"root child not a form",
     "<MetaForms>\n<Form name=\"f\">\n<Field><Key>k</Key></Field>\n</Form>\n<Field/>\n</MetaForms>",
     "Unexpected not Form for MetaForms", 5},
    {"root attribute", "<MetaForms id=\"x\">\n</MetaForms>", "Unexpected attribute not name or version", 1},
    {"wrong root", "<?xml version=\"1.0\"?>\n<Forms>\n</Forms>", "Unexpected root not MetaForms", 2},
    // A declared entity is left unexpanded: a text that holds one cannot be read whole.
    {"entity in a label",
     "<!DOCTYPE MetaForms [<!ENTITY lbl \"x\">]>\n<MetaForms>\n<Form name=\"f\">\n<Field>\n<Key>k</Key>\n"
     "<Label>A&lbl;B</Label>\n</Field>\n</Form>\n</MetaForms>",
     "Unexpected entity reference &lbl; in Label", 6},
    {"entity in a form's name",
     "<!DOCTYPE MetaForms [<!ENTITY n \"meta.csv\">]>\n<MetaForms>\n<Form name=\"&n;\">\n<Field><Key>k</Key></Field>\n"
     "</Form>\n</MetaForms>",
     "Unexpected entity reference &n; in Form", 3},
};

// Runs one instance of the test per row of kLoadErrors.
class MetaFormsLoadError : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(MetaFormsLoadError, GivesMessageAndLineOfTheNode) {
  const LoadErrorCase &c = GetParam();
  MetaForms doc;
  // A refused document must give both the exact message and the line of the node that caused it.
  EXPECT_FALSE(doc.ParseString(wxString::FromUTF8(c.xml))) << c.what;
  EXPECT_EQ(doc.GetError(), wxString(c.message)) << c.what;
  EXPECT_EQ(doc.GetErrorLine(), c.line) << c.what;
}

// ValuesIn turns each row of the table into its own named test case.
INSTANTIATE_TEST_SUITE_P(Table, MetaFormsLoadError, ::testing::ValuesIn(kLoadErrors));

TEST(MetaFormsLoad, ReadsDefinitionsFromFile) {
  // The document covers the accepted forms in one pass: a namespace and attributes on the root, a
  // comment, the predefined &amp; entity, a UTF-8 label, numeric limits, a group, and a JSON
  // sub-key. It also has a sub-key naming a 12-hour date part, and an option with no value
  // attribute.
  const std::string path =
      WriteTemp("forms_ok.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<MetaForms xmlns=\"urn:example:forms\" name=\"N\" version=\"2\">\n"
                "  <!-- a comment -->\n"
                "  <Form name=\"f\" version=\"3\">\n"
                "    <Title>T &amp; U</Title>\n"
                "    <Field type=\"float\" required=\"true\" hidden=\"false\">\n"
                "      <Key>Loc Position</Key><SubKey>1</SubKey><Label>LON \xc3\xa9</Label><Units>deg</Units>\n"
                "      <Min>-180</Min><Max>180</Max><Scale>2.5</Scale><Default>7</Default>\n"
                "    </Field>\n"
                "    <Group><Heading>G</Heading>\n"
                "      <Field type=\"json\"><Key>J</Key><SubKey>{a}[2]</SubKey></Field>\n"
                "      <Field><Key>S</Key><SubKey>hour-12</SubKey><Select><Option "
                "value=\"1\">One</Option><Option>None</Option></Select></Field>\n"
                "    </Group>\n"
                "  </Form>\n"
                "</MetaForms>\n");
  MetaForms doc;
  ASSERT_TRUE(doc.ParseFile(wxString::FromUTF8(path.c_str()))) << doc.GetError();
  EXPECT_EQ(doc.GetName(), "N");
  EXPECT_EQ(doc.GetVersion(), "2");
  // The comment node is skipped, so only the one Form counts.
  ASSERT_EQ(doc.GetFormCount(), 1u);
  const MetaForm *form = doc.FindForm("f");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->version, "3");
  EXPECT_EQ(form->title, "T & U");
  ASSERT_EQ(form->fields.size(), 3u);
  // The fields list holds every field of the form, including those inside groups. The group
  // records its fields as the inclusive index range 1 to 2.
  const MetaFormField &lon = *form->fields[0];
  EXPECT_EQ(lon.type, MetaFormField::TYPE_FLOAT);
  EXPECT_TRUE(lon.required);
  EXPECT_EQ(lon.GetSubKeyKind(), MetaFormField::SUBKEY_VECTOR);
  // A plain integer sub-key, here "1", is read as a vector index.
  EXPECT_EQ(lon.GetVectorIndex(), 1);
  EXPECT_EQ(lon.GetDisplayName(), wxString::FromUTF8("LON \xc3\xa9"));
  EXPECT_EQ(lon.min, -180.0);
  EXPECT_EQ(lon.max, 180.0);
  EXPECT_EQ(lon.scale, 2.5);
  // The Default text becomes the field's starting value, readable both as text and as a float.
  EXPECT_EQ(lon.GetValue(), "7");
  EXPECT_EQ(lon.GetFloatValue(), 7.0);
  ASSERT_EQ(form->groups.size(), 1u);
  EXPECT_EQ(form->groups[0]->firstField, 1);
  EXPECT_EQ(form->groups[0]->lastField, 2);
  EXPECT_EQ(form->fields[2]->group, form->groups[0].get());
  EXPECT_EQ(form->fields[1]->GetSubKeyKind(), MetaFormField::SUBKEY_JSON);
  EXPECT_EQ(form->fields[2]->GetDatePart(), MetaFormField::PART_HOUR12);
  ASSERT_EQ(form->fields[2]->optionValues.size(), 2u);
  // An Option without a value attribute gets an empty value, and its text becomes the label.
  EXPECT_EQ(form->fields[2]->optionValues[1], "");
  EXPECT_EQ(form->fields[2]->optionLabels[1], "None");
  EXPECT_EQ(doc.FindForm("F"), nullptr);  // names are case-sensitive
}

TEST(MetaFormsLoad, MalformedXmlGivesTheParsersMessageAndLine) {
  const std::string xml = "<MetaForms>\n<Form name=\"f\">\n<Field><Key>k</Key></Field>\n</MetaForms>\n";
  const std::string path = WriteTemp("forms_malformed.xml", xml);
  MetaForms doc;
  ASSERT_FALSE(doc.ParseFile(wxString::FromUTF8(path.c_str())));
  EXPECT_EQ(doc.GetErrorLine(), 4);
  const wxString message = doc.GetError();
  ASSERT_FALSE(message.empty());
  // The stored message has no trailing line break. That matters because it is searched for inside
  // xmllint's output line below.
  EXPECT_NE(message.Last(), '\n');
  // libxml2's own command-line checker reports the same message and line.
  const std::string lint = RunCommand("xmllint --noout '" + path + "' 2>&1");
  // xmllint writes its errors to standard error, hence 2>&1. Its line has the form "path:4: parser
  // error : message", and our message must appear in it word for word.
  EXPECT_NE(lint.find(path + ":4: parser error : " + std::string(message.utf8_str())), std::string::npos)
      << lint << "\nours: " << message;
}

// libxml2 stops at a text node of more than ten million bytes without calling the
// document malformed; the forms after it would be lost without a word.
TEST(MetaFormsLoad, TextNodePastTheParserLimitFailsTheLoad) {
  // Form "g" comes after the long text. If the parser stopped early without failing, it would be
  // silently missing.
  const std::string form = "<Form name=\"g\"><Field><Key>k</Key></Field></Form>";
  // 1000 bytes is well within the limit, and 10000001 is one byte past ten million.
  for (size_t length : {size_t(1000), size_t(10000001)}) {
    const std::string xml = "<MetaForms><Form name=\"f\"><Description>" + std::string(length, 'x') +
                            "</Description><Field><Key>a</Key></Field></Form>" + form + "</MetaForms>";
    for (bool fromFile : {false, true}) {
      MetaForms doc;
      // Both entry points must treat the oversized text the same way.
      const bool ok = fromFile ? doc.ParseFile(wxString::FromUTF8(WriteTemp("forms_huge.xml", xml).c_str()))
                               : doc.ParseString(xml.data(), xml.size());
      if (length < 10000000) {
        EXPECT_TRUE(ok) << doc.GetError();
        EXPECT_NE(doc.FindForm("g"), nullptr);
      } else {
        EXPECT_FALSE(ok) << fromFile;
        EXPECT_EQ(doc.FindForm("g"), nullptr);
        // The parser's own words ("huge text node", "Huge input lookup").
        EXPECT_NE(doc.GetError().Lower().Find("huge"), wxNOT_FOUND) << doc.GetError();
      }
    }
  }
}

class MetaFormsSelection : public ::testing::Test {
protected:
  // The built-in forms are restored even after a failed assertion, so later tests see the usual
  // selection.
  void TearDown() override {
    wxString reason;
    EXPECT_TRUE(SelectMetaForms("", &reason)) << reason;
  }
};

TEST_F(MetaFormsSelection, FileFormsReplaceBuiltInOnesOfTheSameName) {
  const std::string path = WriteTemp("forms_meta_only.xml",
                                     "<MetaForms>\n"
                                     "<Form name=\"meta.csv\"><Field><Key>A</Key></Field></Form>\n"
                                     "<Form name=\"meta.csv\"><Field><Key>B</Key></Field></Form>\n"
                                     "</MetaForms>\n");
  wxString reason;
  ASSERT_TRUE(SelectMetaForms(wxString::FromUTF8(path.c_str()), &reason)) << reason;
  EXPECT_EQ(SelectedMetaForm(FORM_META_CSV)->CsvHeader(), "A\r\n");  // the first of two
  // Looking a form up by its name and by its id gives the same object.
  EXPECT_EQ(SelectedMetaForm("meta.csv"), SelectedMetaForm(FORM_META_CSV));
  for (int id = 0; id < FORM_COUNT; ++id) {
    ASSERT_NE(SelectedMetaForm(id), nullptr) << RequiredMetaFormName(id);
    EXPECT_EQ(SelectedMetaForm(id)->name, RequiredMetaFormName(id));
  }
  EXPECT_EQ(SelectedMetaForm(FORM_AUTOID_CSV)->Columns().size(), 44u);
}

TEST_F(MetaFormsSelection, FailedSelectionKeepsThePreviousOne) {
  const std::string good =
      WriteTemp("forms_good.xml", "<MetaForms><Form name=\"meta.csv\"><Field><Key>A</Key></Field></Form></MetaForms>");
  const std::string bad =
      WriteTemp("forms_bad.xml",
                "<MetaForms>\n<Form name=\"meta.csv\">\n<Field><Key>A</Key></Field>\n</Form>\n<Form/>\n</MetaForms>");
  // The reason starts non-empty so the test shows that a successful selection clears it.
  wxString reason = "?";
  ASSERT_TRUE(SelectMetaForms(wxString::FromUTF8(good.c_str()), &reason)) << reason;
  EXPECT_EQ(reason, "");
  MetaForm *before = SelectedMetaForm(FORM_META_CSV);

  EXPECT_FALSE(SelectMetaForms(wxString::FromUTF8(bad.c_str()), &reason));
  EXPECT_EQ(reason, "Unable to parse: Missing name in Form at line 5");
  EXPECT_FALSE(SelectMetaForms(wxString::FromUTF8((ProcessScratchDir() + "no_such_forms.xml").c_str()), &reason));
  // When the file cannot be opened, the reason carries the system's error text.
  EXPECT_EQ(reason, "Unable to open file: No such file or directory");
  // Still the first file's form, and still alive (ASan checks the reads).
  ASSERT_EQ(SelectedMetaForm(FORM_META_CSV), before);
  EXPECT_EQ(before->CsvHeader(), "A\r\n");
}

// Fields of all the forms of a document count together against the limit: as many as
// it allows load, one more is refused at that field's line.
TEST(MetaFormsLoad, FieldsPastTheLimitRefuseTheDocument) {
  // With extra 0, forms "a" and "b" hold kMaxFields/2 fields each, together exactly the limit when
  // it is even. With extra 1, form "c" adds one field past it.
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    std::string xml = "<MetaForms>";
    for (const char *form : {"a", "b"}) {
      xml += std::string("<Form name=\"") + form + "\">";
      for (int i = 0; i < MetaForms::kMaxFields / 2; ++i) xml += "<Field><Key>k</Key></Field>";
      xml += "</Form>";
    }
    if (extra) xml += "<Form name=\"c\">\n<Field><Key>k</Key></Field></Form>";
    xml += "</MetaForms>";
    MetaForms forms;
    const bool loaded = forms.ParseString(xml.data(), xml.size());
    EXPECT_EQ(loaded, extra == 0);
    if (extra) {
      // The counting covers the whole document, not each form. Each form alone stays at half the
      // limit, yet the load is refused.
      EXPECT_EQ(std::string(forms.GetError().utf8_str()), "More than 100000 fields in the document");
      EXPECT_EQ(forms.GetErrorLine(), 2);
    } else {
      EXPECT_EQ(forms.GetFormCount(), 2u);
    }
  }
}

}  // namespace meta_forms_load_test
