// Form values: reading metadata through keys and sub-keys, writing it back,
// and the exact CSV and JSON text of a row.
#include "foundation/GuanoMetadata.h"
#include "foundation/JsonValue.h"
#include "foundation/MetaFormSelection.h"
#include "foundation/MetaForms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace meta_form_values_test {

NV_THREADED_TEST(MetaFormValues, FillAndPrintUnderTheFormsLock)

std::string Utf8(const wxString &s) { return std::string(s.utf8_str()); }

// A document holding one form "f" made of the given Field elements.
std::unique_ptr<MetaForms> FormOf(const std::string &fields) {
  // A parse failure is reported with the parser's error and the XML but does not stop the caller;
  // the document is returned either way.
  auto doc = std::make_unique<MetaForms>();
  const std::string xml = "<MetaForms><Form name=\"f\">" + fields + "</Form></MetaForms>";
  EXPECT_TRUE(doc->ParseString(xml.data(), xml.size())) << doc->GetError() << " in " << xml;
  return doc;
}

// Returns everything the command wrote to its output, or an empty string if popen fails; the exit
// status is ignored, so callers compare output instead.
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

// Fixes the zone so conversions of local times are the same on every machine; a May 2019 time with
// no zone comes back as +10:00, as the expected outputs show.
class MetaFormValues : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "Australia/Sydney", 1);
    tzset();
  }
};

struct FillCase {
  const char *field;  // one Field element
  const char *value;  // the metadata value of key "K"
  const char *cell;   // the field's cell after the fill
};

// A numeric SubKey picks the n-th number of a list split on spaces, commas or semicolons, and a
// single number is no list. A braced or bracketed path is a JSON lookup that yields the string
// itself. date, time, hour, day and second read timestamp parts; the -12 forms read twelve hours
// earlier, so 01:00 on the 31st gives 13:00 on the 30th and 11:00 on 1 March 2019 gives day 28.
// Scale multiplies, after an integer truncates (2.5 becomes 2, then 2000). An empty value takes
// Default.
const FillCase kFills[] = {
    {"<Field type=\"float\"><Key>K</Key><SubKey>0</SubKey></Field>", "-33.86510 151.20930", "-33.8651"},
    {"<Field type=\"float\"><Key>K</Key><SubKey>1</SubKey></Field>", "-33.86510 151.20930", "151.2093"},
    {"<Field type=\"float\"><Key>K</Key><SubKey>2</SubKey></Field>", "-33.86510 151.20930", ""},
    {"<Field type=\"float\"><Key>K</Key><SubKey>0</SubKey></Field>", "45.5", ""},  // one number is no vector
    {"<Field type=\"float\"><Key>K</Key><SubKey>1</SubKey><Scale>10</Scale></Field>", "1,2.5;x", "25"},
    {"<Field type=\"integer\"><Key>K</Key><Scale>1000</Scale></Field>", "2.5", "2000"},  // integer part first
    {"<Field type=\"integer\"><Key>K</Key></Field>", "abc", "0"},
    {"<Field type=\"float\"><Key>K</Key><Scale>0.001</Scale></Field>", " 1500 Hz", "1.5"},
    {"<Field type=\"vector\"><Key>K</Key></Field>", "1 2.5 -3e2", "1,2.5,-300"},
    {"<Field><Key>K</Key><SubKey>{alternates}[0]</SubKey></Field>", "{\"alternates\":[]}", ""},
    {"<Field><Key>K</Key><SubKey>{alternates}[1]</SubKey></Field>", "{\"alternates\":[\"Myo\",\"Ept \\\"x\\\"\"]}",
     "Ept \"x\""},  // the string, not its escaped JSON text
    {"<Field type=\"float\"><Key>K</Key><SubKey>{score}</SubKey><Scale>100</Scale></Field>", "{\"score\":0.25}", "25"},
    {"<Field type=\"json\"><Key>K</Key><SubKey>[0]{gain}</SubKey></Field>", "[{\"gain\":[1,2]}]", "[1,2]"},
    {"<Field type=\"integer\"><Key>K</Key><SubKey>{n}</SubKey></Field>", "{\"n\":\"7\"}", "7"},
    {"<Field type=\"date\"><Key>K</Key><SubKey>date</SubKey></Field>", "2019-05-31T01:00:00", "2019-05-31"},
    {"<Field type=\"time\"><Key>K</Key><SubKey>time</SubKey></Field>", "2019-05-31T01:00:00", "01:00:00"},
    {"<Field type=\"integer\"><Key>K</Key><SubKey>hour</SubKey></Field>", "2019-05-31T01:00:00", "1"},
    {"<Field type=\"date\"><Key>K</Key><SubKey>date-12</SubKey></Field>", "2019-05-31T01:00:00", "2019-05-30"},
    {"<Field type=\"time\"><Key>K</Key><SubKey>time-12</SubKey></Field>", "2019-05-31T01:00:00", "13:00:00"},
    {"<Field type=\"integer\"><Key>K</Key><SubKey>hour-12</SubKey></Field>", "2019-05-31T01:00:00", "13"},
    {"<Field type=\"integer\"><Key>K</Key><SubKey>day-12</SubKey></Field>", "2019-03-01T11:00:00", "28"},
    {"<Field type=\"float\"><Key>K</Key><SubKey>second</SubKey></Field>", "2019-05-31T01:02:03.5Z", "3.5"},
    {"<Field type=\"datetime\"><Key>K</Key></Field>", "2019-05-31T01:00:00.250+02:00", "2019-05-31T01:00:00.250+02:00"},
    {"<Field type=\"datetime\"><Key>K</Key></Field>", "2019-05-31T01:00:00", "2019-05-31T01:00:00+10:00"},
    {"<Field type=\"integer\"><Key>K</Key><Default>1</Default></Field>", "", "1"},
};

// Each case gets a fresh one-field form and metadata holding only K, so nothing carries over
// between cases.
TEST_F(MetaFormValues, FillReadsKeysThroughSubKeysAndScale) {
  for (const FillCase &c : kFills) {
    auto doc = FormOf(c.field);
    MetaForm *form = doc->FindForm("f");
    ASSERT_NE(form, nullptr);
    GuanoMetadata md;
    md.Set("K", wxString::FromUTF8(c.value));
    form->FromMetadata(md);
    EXPECT_EQ(Utf8(form->fields[0]->ValueToString()), c.cell) << c.field << " with " << c.value;
  }
}

// A conversion that fails must not leave the previous fill's value behind.
TEST_F(MetaFormValues, UnreadableValueResetsTheField) {
  MetaForm *meta = nullptr;
  wxString formsError;
  // The selected FORM_META_CSV form supplies LATITUDE and the date-time columns checked below,
  // which read Loc Position and Timestamp.
  ASSERT_TRUE(SelectMetaForms("", &formsError)) << formsError;
  meta = SelectedMetaForm(FORM_META_CSV);
  auto doc = FormOf(
      "<Field type=\"date\"><Key>D</Key></Field>"
      "<Field type=\"json\"><Key>J</Key></Field>"
      "<Field type=\"float\"><Key>J</Key><SubKey>{x}</SubKey><Default>-1</Default></Field>"
      "<Field type=\"integer\"><Key>N</Key><Max>10</Max></Field>");
  MetaForm *form = doc->FindForm("f");

  GuanoMetadata good;
  good.Set("Loc Position", "-33.8651 151.2093");
  good.Set("Timestamp", "2019-05-31T01:00:00");
  good.Set("D", "2019-05-31");
  good.Set("J", "{\"x\":2}");
  good.Set("N", "5");
  // The first fill gives every field a value, so the second fill shows that each one is cleared
  // rather than kept.
  meta->FromMetadata(good);
  form->FromMetadata(good);
  EXPECT_EQ(meta->FindField("LATITUDE")->ValueToString(), "-33.8651");
  EXPECT_EQ(form->CsvValues(), "2019-05-31,\"{\"\"x\"\":2}\",2,5\r\n");

  // Each bad value fails its own field's conversion: one number where two are needed, an
  // unreadable timestamp, an impossible date, truncated JSON, and 11 above the Max of 10.
  GuanoMetadata bad;
  bad.Set("Loc Position", "45.5");
  bad.Set("Timestamp", "yesterday");
  bad.Set("D", "31/31/31");
  bad.Set("J", "{\"x\":");
  bad.Set("N", "11");
  meta->FromMetadata(bad);
  form->FromMetadata(bad);
  for (const char *label : {"LATITUDE", "LONGITUDE", "DATE", "TIME", "HOUR", "DATE-12", "TIME-12", "HOUR-12"})
    EXPECT_EQ(meta->FindField(label)->ValueToString(), "") << label;
  // The float field reading {x} from the broken JSON falls back to its Default of -1; the other
  // fields have no default and give empty cells.
  EXPECT_EQ(form->CsvValues(), ",,-1,\r\n");
  // ToJson leaves out fields without a value and names the remaining one by its key J.
  EXPECT_EQ(form->ToJson(), "{\"J\":-1}");
  GuanoMetadata back;
  // Fields without a value write nothing, so N and D read back empty.
  form->ToMetadata(back);
  EXPECT_EQ(back.Get("N"), "");
  EXPECT_EQ(back.Get("D"), "");
}

struct MessageCase {
  const char *field;
  const char *text;
  const char *message;
};

// A refused text is still stored as typed, as GetValue shows, but the field reports no value and
// prints an empty cell; range messages print the bounds with %f, with -inf when there is no Min.
TEST_F(MetaFormValues, SetValueRefusesTextsOfTheWrongType) {
  const MessageCase kCases[] = {
      {"<Field type=\"integer\" required=\"true\"><Key>K</Key></Field>", "", "Not an integer"},
      {"<Field type=\"integer\"><Key>K</Key></Field>", "12x", "Not an integer"},
      {"<Field type=\"integer\"><Key>K</Key><Max>10</Max></Field>", "11", "Value out of range -inf - 10.000000"},
      {"<Field type=\"float\"><Key>K</Key><Min>0.5</Min><Max>1</Max></Field>", "0.25",
       "Value out of range 0.500000 - 1.000000"},
      {"<Field type=\"float\"><Key>K</Key></Field>", "nan", "Not a floating point number"},
      {"<Field type=\"vector\"><Key>K</Key></Field>", "1", "Not a vector"},
      {"<Field type=\"date\"><Key>K</Key></Field>", "05/30/2019", "Not a yyyy-mm-dd date"},
      {"<Field type=\"time\"><Key>K</Key></Field>", "24:00", "Not a hh:mm:ss time"},
      {"<Field type=\"datetime\"><Key>K</Key></Field>", "2019-05-30", "Not a YYYY-MM-DDThh:mm:ss datetime"},
      {"<Field type=\"json\"><Key>K</Key></Field>", "[1,", "Not valid JSON"},
  };
  for (const MessageCase &c : kCases) {
    auto doc = FormOf(c.field);
    MetaFormField *field = doc->FindForm("f")->fields[0].get();
    wxString error;
    EXPECT_FALSE(field->SetValue(c.text, &error)) << c.field;
    EXPECT_EQ(error, c.message) << c.field;
    EXPECT_EQ(field->GetValue(), c.text);
    EXPECT_FALSE(field->HasValue());
    EXPECT_EQ(field->ValueToString(), "");
  }
}

struct WriteCase {
  const char *field;
  const char *value;     // set on the field
  const char *existing;  // the key's value before ToMetadata ("" = absent)
  const char *written;
};

// ToMetadata edits the key's existing value through the sub-key rather than replacing it. A
// numbered part replaces that entry of the list and pads with 0, so index 2 of nothing with Scale
// 2 gives "0 0 5" from 10. A JSON path edits or creates nodes, starting from an empty object when
// the old text is not JSON. Timestamp parts rewrite only that part. Scale divides on writing, so
// 2000 at Scale 1000 writes 2.
TEST_F(MetaFormValues, ToMetadataWritesThroughSubKeys) {
  const WriteCase kCases[] = {
      {"<Field type=\"integer\"><Key>K</Key><Scale>1000</Scale></Field>", "2000", "", "2"},
      {"<Field type=\"float\"><Key>K</Key><SubKey>1</SubKey></Field>", "151.2", "-33.8 0", "-33.8 151.2"},
      {"<Field type=\"float\"><Key>K</Key><SubKey>2</SubKey><Scale>2</Scale></Field>", "10", "", "0 0 5"},
      {"<Field type=\"integer\"><Key>K</Key><SubKey>{a}{b}</SubKey></Field>", "3", "", "{\"a\":{\"b\":3}}"},
      {"<Field><Key>K</Key><SubKey>[1]</SubKey></Field>", "x\"y", "[true]", "[true,\"x\\\"y\"]"},
      {"<Field><Key>K</Key><SubKey>{a}</SubKey></Field>", "v", "not json", "{\"a\":\"v\"}"},
      {"<Field type=\"vector\"><Key>K</Key><SubKey>{v}</SubKey></Field>", "1 2", "{\"w\":0}", "{\"w\":0,\"v\":[1,2]}"},
      {"<Field type=\"json\"><Key>K</Key><SubKey>{j}</SubKey></Field>", "{\"x\": [1]}", "", "{\"j\":{\"x\":[1]}}"},
      {"<Field><Key>K</Key><SubKey>[]</SubKey></Field>", "v", "[1]", "[1]"},  // no index: nothing written
      // A time without zone is read in the machine's zone, which is then written.
      {"<Field type=\"integer\"><Key>K</Key><SubKey>year</SubKey></Field>", "2020", "2019-05-31T01:00:00",
       "2020-05-31T01:00:00+10:00"},
      {"<Field type=\"integer\"><Key>K</Key><SubKey>hour</SubKey></Field>", "24", "2019-05-31T01:00:00",
       "2019-05-31T01:00:00"},  // out of range: nothing written
      {"<Field type=\"float\"><Key>K</Key><SubKey>second</SubKey></Field>", "7.25", "2019-05-31T01:00:00Z",
       "2019-05-31T01:00:07.250Z"},
      {"<Field type=\"date\"><Key>K</Key><SubKey>date</SubKey></Field>", "2020-01-02", "2019-05-31T01:00:00Z",
       "2020-01-02T01:00:00Z"},
      {"<Field type=\"integer\"><Key>K</Key><SubKey>hour-12</SubKey></Field>", "13", "2019-05-31T05:00:00",
       "2019-05-31T01:00:00+10:00"},
  };
  for (const WriteCase &c : kCases) {
    auto doc = FormOf(c.field);
    MetaForm *form = doc->FindForm("f");
    wxString error;
    // SetValue must succeed for every case, so a wrong result below points at the write, not at
    // the input check.
    ASSERT_TRUE(form->fields[0]->SetValue(wxString::FromUTF8(c.value), &error)) << c.field << ": " << error;
    GuanoMetadata md;
    // An empty existing string means the key is never set, so ToMetadata starts from an absent
    // value.
    if (*c.existing) md.Set("K", wxString::FromUTF8(c.existing));
    form->ToMetadata(md);
    EXPECT_EQ(Utf8(md.Get("K")), c.written) << c.field << " = " << c.value << " on " << c.existing;
  }
}

// The six date-time columns, and the DATE-12/TIME-12 pair alone in either
// order, give back the time they were read from.
TEST_F(MetaFormValues, DateTimePartsRoundTrip) {
  // Each set becomes a form of Timestamp fields whose types follow the part names. The times
  // include the first hour of a day and of a month, and one on a leap-year boundary, where the -12
  // parts fall on the previous day, including 29 February.
  const char *kSets[] = {
      "date,time,hour,date-12,time-12,hour-12",
      "date-12,time-12",
      "time-12,date-12",
      "hour-12,time-12,date-12",
  };
  const char *kTimes[] = {"2019-05-31T01:00:00", "2019-05-31T13:00:00", "2020-03-01T11:59:59.500",
                          "2019-12-31T23:00:00", "2019-06-01T00:00:00"};
  for (const char *set : kSets) {
    std::string fields;
    std::string parts = set;
    // start may reach one past the last comma, so the final part is taken with end set to the
    // string's length.
    for (size_t start = 0; start <= parts.size();) {
      size_t end = parts.find(',', start);
      if (end == std::string::npos) end = parts.size();
      const std::string part = parts.substr(start, end - start);
      // Parts starting with date or time become date or time fields; hour parts become integers.
      const char *type = part.compare(0, 4, "date") == 0   ? "date"
                         : part.compare(0, 4, "time") == 0 ? "time"
                                                           : "integer";
      fields += "<Field type=\"" + std::string(type) + "\"><Key>Timestamp</Key><SubKey>" + part + "</SubKey><Label>" +
                part + "</Label></Field>";
      start = end + 1;
    }
    auto doc = FormOf(fields);
    MetaForm *form = doc->FindForm("f");
    for (const char *t : kTimes) {
      GuanoMetadata md;
      md.Set("Timestamp", t);
      form->FromMetadata(md);
      GuanoMetadata back;
      form->ToMetadata(back);
      // The wall clock comes back; the zone is the one the machine
      // gave the intermediate values.
      const std::string written = Utf8(back.Get("Timestamp"));
      // The whole wall clock, including fractional seconds such as .500, must match exactly; only
      // what follows may differ.
      EXPECT_EQ(written.substr(0, strlen(t)), t) << set << " read " << Utf8(form->CsvValues());
      const std::string zone = written.size() > strlen(t) ? written.substr(strlen(t)) : "";
      EXPECT_TRUE(zone.empty() || zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-'))) << written;
    }
  }
}

// Cells read back by an outside CSV reader are the cells that were put in.
TEST_F(MetaFormValues, CsvLinesReadBackByPythonCsv) {
  // Labels and cells include commas, quotes, three kinds of line break, an empty cell and
  // multibyte text, so the CSV writer's quoting is checked; the fields inside the Group print as
  // one JSON cell under the group's heading.
  auto doc = FormOf(
      "<Field><Key>A</Key><Label>plain</Label></Field>"
      "<Field><Key>B</Key><Label>with, comma</Label></Field>"
      "<Field><Key>C</Key><Label>say \"hi\"</Label></Field>"
      "<Field><Key>D</Key></Field>"
      "<Group><Heading>G</Heading>"
      "<Field><Key>Q</Key><Label>q\"\\</Label></Field>"
      "<Field type=\"integer\"><Key>N</Key></Field>"
      "<Field type=\"vector\"><Key>V</Key></Field>"
      "<Field><Key>E</Key></Field>"
      "</Group>"
      "<Field><Key>F</Key></Field>");
  MetaForm *form = doc->FindForm("f");
  const std::vector<std::string> cells = {
      "a b", "x,y", "say \"yes\"", "line1\r\nline2\nline3\r", "", "\xc3\xa9t\xc3\xa9 \"\"",
  };
  GuanoMetadata md;
  const char *keys[] = {"A", "B", "C", "D", "E", "F"};
  // Cells go to keys A to F in order, so E's empty cell falls inside the group and F's outside it.
  for (size_t i = 0; i < cells.size(); ++i) md.Set(keys[i], wxString::FromUTF8(cells[i].c_str()));
  md.Set("Q", "a\"b\\c\td");
  md.Set("N", "5");
  md.Set("V", "1 2");
  form->FromMetadata(md);

  const std::string path = ProcessScratchDir() + "form_row.csv";
  // The file holds the header, types and values lines, which the script reads back as three rows.
  std::ofstream(path, std::ios::binary) << Utf8(form->CsvHeader()) << Utf8(form->CsvTypes()) << Utf8(form->CsvValues());
  const std::string json = ProcessScratchDir() + "form_row.json";
  std::ofstream(json, std::ios::binary) << Utf8(form->ToJson());
  // Python prints every cell as the hex of its UTF-8 bytes, one per line, after
  // checking the group cell and the row object with a strict JSON reader: nothing of
  // this program's own reading or printing stands between its output and the check.
  const std::string script =
      "import csv, json, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "g = json.loads(rows[2][4], strict=True)\n"
      "assert g == {'q\"\\\\': 'a\"b\\\\c\\td', 'N': 5, 'V': [1, 2]}, g\n"
      "o = json.loads(open(sys.argv[2], encoding='utf-8').read(), strict=True)\n"
      "assert o['q\"\\\\'] == 'a\"b\\\\c\\td' and o['D'] == 'line1\\r\\nline2\\nline3\\r', o\n"
      "for r in rows:\n"
      "    print(len(r))\n"
      "    for c in r: print(c.encode('utf-8').hex())\n";
  const std::string scriptPath = ProcessScratchDir() + "read_row.py";
  std::ofstream(scriptPath) << script;
  // stderr goes into the captured output, so a failed assertion in the script shows up as a
  // mismatch with the expected text.
  const std::string out = RunCommand("python3 '" + scriptPath + "' '" + path + "' '" + json + "' 2>&1");

  std::string expected;
  // Builds the script's expected output: a row's cell count, then each cell as lowercase hex of
  // its bytes, one per line.
  auto add = [&expected](const std::vector<std::string> &row) {
    expected += std::to_string(row.size()) + "\n";
    for (const auto &c : row) {
      static const char digits[] = "0123456789abcdef";
      for (unsigned char b : c) {
        expected += digits[b >> 4];
        expected += digits[b & 15];
      }
      expected += "\n";
    }
  };
  add({"plain", "with, comma", "say \"hi\"", "D", "G", "F"});
  // Every ungrouped field here has no type and reports TEXT; the group column reports JSON.
  add({"TEXT", "TEXT", "TEXT", "TEXT", "JSON", "TEXT"});
  // The group cell holds its members as one JSON object, keyed by label where one is given and by
  // key otherwise, with N as a number and V as an array; the empty E is left out.
  add({cells[0], cells[1], cells[2], cells[3], "{\"q\\\"\\\\\":\"a\\\"b\\\\c\\td\",\"N\":5,\"V\":[1,2]}", cells[5]});
  EXPECT_EQ(out, expected);
}

// Several workers filling one form at once each get the row of their own
// metadata.
TEST_F(MetaFormValues, FillAndPrintUnderTheFormsLock) {
  wxString formsError;
  ASSERT_TRUE(SelectMetaForms("", &formsError)) << formsError;
  MetaForm *form = SelectedMetaForm(FORM_AUTOID_CSV);
  const int kThreads = 4, kRows = 300;
  std::vector<GuanoMetadata> inputs(kThreads);
  std::vector<wxString> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    inputs[t].Set("QB|*INFILE", wxString::Format("file%d.wav", t));
    inputs[t].Set("Timestamp", wxString::Format("2019-05-%02dT0%d:00:00", t + 1, t));
    inputs[t].Set("QB|Noctivagrant|Classifier|Statistics",
                  wxString::Format("{\"pulses\":%d,\"alternates\":[\"S%d\"],\"Fc\":%d.5}", t, t, t));
    expected[t] = form->FillCsvValues(inputs[t]);
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        // Each thread writes only its own mismatches slot, so the counters need no lock.
        if (form->FillCsvValues(inputs[t]) != expected[t]) ++mismatches[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  // The inputs differ per thread, so the check means something only if the rows themselves differ.
  EXPECT_NE(expected[0], expected[1]);
}

}  // namespace meta_form_values_test
