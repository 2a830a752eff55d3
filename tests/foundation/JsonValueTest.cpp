/*
 * Exercises JsonValue end to end: Parse on accepted and rejected texts, ToString printing and its
 * round trip, Find with and without creation, AddChild replacing keys, parent links, and limits on
 * depth and width. The parameterised suites pair each input with the exact compact text it must
 * print or with the expected outcome. Other tests build trees by hand, including ones deeper than
 * the parser accepts, to check printing and freeing. The random-tree test writes its output to the
 * per-process scratch directory and hands it to Python's json module, so strictness is judged by a
 * reader outside this code.
 */
#include "foundation/JsonValue.h"

#include <gtest/gtest.h>

#include "fixtures/RunProgram.h"
#include "fixtures/TestTiming.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace json_value_test {

// Converts to UTF-8 bytes so expectations can be written as byte strings, including the multibyte
// outputs of the escape cases.
std::string Utf8(const wxString &s) { return std::string(s.utf8_str()); }

// One accepted document and the exact compact text ToString must print for it.
struct ValidCase {
  const char *input;
  const char *printed;
};

class JsonValid : public ::testing::TestWithParam<ValidCase> {};

// Each case is checked twice: the input must print as the expected text, and that text must parse
// again and print the same way, so printing is a fixed point after one pass.
TEST_P(JsonValid, ParsesAndPrints) {
  const ValidCase &c = GetParam();
  JsonValue v;
  // FromUTF8 makes the byte strings in the cases, including raw multibyte and control bytes, reach
  // the parser as the intended characters.
  ASSERT_TRUE(v.Parse(wxString::FromUTF8(c.input))) << c.input;
  EXPECT_EQ(Utf8(v.ToString()), c.printed) << c.input;
  // What is printed reads back to the same text.
  JsonValue again;
  ASSERT_TRUE(again.Parse(v.ToString()));
  EXPECT_EQ(Utf8(again.ToString()), c.printed);
}

// The cases record the parser's leniencies as well as standard JSON. Empty or blank input is null.
// Leading zeros and a bare trailing point are accepted. Trailing commas in arrays and objects are
// dropped. A repeated key keeps its first position but takes the last value, so a,b,a gives a:3
// then b:2. An underflowing exponent prints as 0. Numbers print without a needless exponent or
// fraction, so 1e5 becomes 100000 while 1e20 stays in exponent form.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonValid,
    ::testing::Values(ValidCase{"", "null"}, ValidCase{"   \t\r\n", "null"}, ValidCase{"null", "null"},
                      ValidCase{" true ", "true"}, ValidCase{"false", "false"}, ValidCase{"3", "3"},
                      ValidCase{"0.1", "0.1"}, ValidCase{"1e20", "1e+20"}, ValidCase{"01", "1"}, ValidCase{"1.", "1"},
                      ValidCase{"1e5", "100000"}, ValidCase{"-0.5e1", "-5"}, ValidCase{"1e-400", "0"},
                      ValidCase{"\"abc\"", "\"abc\""}, ValidCase{" [ 1 , 2 , ] ", "[1,2]"}, ValidCase{"[]", "[]"},
                      ValidCase{"{}", "{}"}, ValidCase{"{\"a\":1,}", "{\"a\":1}"},
                      ValidCase{"{\"a\":1,\"a\":2}", "{\"a\":2}"},
                      ValidCase{"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
                      ValidCase{"{\"b\" : [true, null, -0.5e1]}", "{\"b\":[true,null,-5]}"},
                      ValidCase{"\"\\u4e2d\\u4E2D\"", "\"\xe4\xb8\xad\xe4\xb8\xad\""},
                      ValidCase{"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
                      // A lone surrogate half is no character.
                      ValidCase{"\"a\\ud800b\"",
                                "\"a\xef\xbf\xbd"
                                "b\""},
                      ValidCase{"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"\\\"/\\\\\\b\\f\\n\\r\\t\""},
                      // Raw control characters are accepted and printed escaped.
                      ValidCase{"\"a\x01z\x1f\"", "\"a\\u0001z\\u001f\""}, ValidCase{"\"\\u0000\"", "\"\\u0000\""},
                      ValidCase{"{\"k\\\"ey\":{\"x\":[[],[{}]]}}", "{\"k\\\"ey\":{\"x\":[[],[{}]]}}"},
                      ValidCase{"\"\xc3\xa9t\xc3\xa9\"", "\"\xc3\xa9t\xc3\xa9\""}));

// Each parameter is a whole document that Parse must refuse: syntax errors, overflowing exponents
// such as 1e999, non-JSON literals, trailing content after a complete value, and an empty object
// key even though JSON allows one.
class JsonInvalid : public ::testing::TestWithParam<const char *> {};

TEST_P(JsonInvalid, IsRejected) {
  JsonValue v;
  EXPECT_FALSE(v.Parse(wxString::FromUTF8(GetParam()))) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Documents, JsonInvalid,
                         ::testing::Values("[,1]", "[1,,2]", "[1] x", "{\"\":1}", "{a:1}", "{\"a\" 1}", "{\"a\":}",
                                           "{\"a\":1 \"b\":2}", "[1 2]", "[", "{", "[1,", "{\"a\":1,", "\"abc",
                                           "\"\\u00g9\"", "\"\\x41\"", "\"\\u12\"", "\"\\", "1.2.3", "-", "1e999",
                                           "-1e999", "+1", ".5", "True", "NULL", "nul", "truex", "nan", "inf",
                                           "Infinity", "1e", "--1", "]", "}", "{]", "[}", "'a'", "{1:2}", "{\"a\":1}}",
                                           "null null"));

// Every proper prefix of a valid document must fail. n runs from 1 to size-1, which leaves out the
// empty prefix (it parses as null) and the whole text. This catches a parser that accepts a value
// as soon as it is complete at its own level, before the outer containers close.
TEST(JsonValue, EveryTruncationOfADocumentIsRejected) {
  const std::string doc = "{\"a\":[1,-2.5e3,{\"b\":\"x\\u00e9\\n\"}],\"c\":true,\"d\":null,\"e\":{\"f\":[]}}";
  JsonValue whole;
  ASSERT_TRUE(whole.Parse(wxString::FromUTF8(doc.c_str())));
  for (size_t n = 1; n < doc.size(); ++n) {
    JsonValue v;
    EXPECT_FALSE(v.Parse(wxString::FromUTF8(doc.substr(0, n).c_str()))) << doc.substr(0, n);
  }
}

// kMaxDepth nested arrays are accepted and one more is refused. The far deeper inputs, unclosed or
// closed, arrays or objects, must make Parse return false rather than exhaust the stack.
TEST(JsonValue, NestingIsBoundedNotStackBound) {
  // Builds depth copies of open, then inner, then depth copies of close; depth 2 with '[', "1" and
  // ']' gives [[1]].
  auto nested = [](int depth, char open, const char *inner, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return wxString(s);
  };
  JsonValue atLimit;
  EXPECT_TRUE(atLimit.Parse(nested(JsonValue::kMaxDepth, '[', "1", ']')));
  JsonValue past;
  EXPECT_FALSE(past.Parse(nested(JsonValue::kMaxDepth + 1, '[', "1", ']')));
  // Far beyond any stack: rejected cleanly, open or closed.
  JsonValue deepOpen;
  EXPECT_FALSE(deepOpen.Parse(wxString(std::string(1000000, '['))));
  JsonValue deepClosed;
  EXPECT_FALSE(deepClosed.Parse(nested(200000, '[', "", ']')));
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  JsonValue deepObjects;
  EXPECT_FALSE(deepObjects.Parse(wxString(objects)));
}

// Wide is bounded like deep: an object of a hundred thousand members (some
// repeated, which replace in place) parses in time linear in its length
// instead of scanning the keys before each new member.
TEST(JsonValue, WideObjectsParseWithoutAScanPerMember) {
  const int members = 100000;
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Every thousandth member also sets k0 again, 100 times in all (i = 0, 1000, ..., 99000). The
    // object therefore still has exactly `members` distinct keys, and k0 keeps index 0 with the
    // last value, -1.
    if (i % 1000 == 0) text += "\"k0\":-1,";
  }
  // The final member repeats the last key, so its value must replace the one at the end rather
  // than append another child.
  text += "\"k99999\":\"last\"}";
  JsonValue v;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.Parse(wxString(text)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Scanning the existing keys before each insert would cost about n²/2 comparisons, five billion
  // here, well past a limit meant for linear work.
  EXPECT_LT(seconds, kLinearWorkLimitSeconds);
  // keys and children are parallel vectors of equal length, both in first-insertion order.
  ASSERT_EQ(v.children.size(), static_cast<size_t>(members));
  ASSERT_EQ(v.keys.size(), static_cast<size_t>(members));
  EXPECT_EQ(v.keys[0], "k0");
  EXPECT_EQ(v.children[0]->number, -1);
  EXPECT_EQ(v.keys[12345], "k12345");
  EXPECT_EQ(v.children[12345]->number, 12345);
  EXPECT_EQ(v.children.back()->text, "last");
  EXPECT_EQ(v.children.back()->parent, &v);
}

// Builds by hand a chain far deeper than Parse accepts; ToString and delete must then handle it
// without overflowing the stack.
TEST(JsonValue, TreesBuiltDeeperThanTheParserAllowsPrintAndFree) {
  const int depth = 200000;
  JsonValue *root = new JsonValue;
  JsonValue *node = root;
  for (int i = 0; i < depth; ++i) {
    // Find with create turns the current null node into an array, pads it to index 0 and returns
    // that new element.
    node = node->Find("[0]", true);
    ASSERT_NE(node, nullptr);
  }
  node->SetNumber(7);
  const wxString text = root->ToString();
  // The text is depth opening brackets, one digit and depth closing brackets, so 2*depth+1
  // characters, and "[7]" starts at index depth-1.
  EXPECT_EQ(text.length(), static_cast<size_t>(2 * depth + 1));
  EXPECT_EQ(text.Mid(depth - 1, 3), "[7]");
  delete root;
}

// NaN and both infinities have no JSON spelling, so each prints as null while a finite 2.5 prints
// normally; the root becomes an array only after the children are added with empty keys.
TEST(JsonValue, PrintsNonFiniteNumbersAsNull) {
  JsonValue root;
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 2.5};
  for (double d : values) {
    JsonValue *e = new JsonValue;
    e->SetNumber(d);
    root.AddChild(e, "");
  }
  root.type = JsonValue::TYPE_ARRAY;
  EXPECT_EQ(Utf8(root.ToString()), "[null,null,null,2.5]");
}

TEST(JsonValue, PrintsStringsEscaped) {
  JsonValue s;
  s.SetString(wxString::FromUTF8("q\"b\\t\tcr\rnl\nbs\bff\fv\x0b/\xc3\xa9"));
  EXPECT_EQ(Utf8(s.ToString()), "\"q\\\"b\\\\t\\tcr\\rnl\\nbs\\bff\\fv\\u000b/\xc3\xa9\"");
  // Keys follow the same rules.
  JsonValue o;
  JsonValue *m = new JsonValue;
  m->SetBool(true);
  o.type = JsonValue::TYPE_OBJECT;
  o.AddChild(m, "a\"\n");
  EXPECT_EQ(Utf8(o.ToString()), "{\"a\\\"\\n\":true}");
  // JsonEscape applies the same escaping without the surrounding quotes.
  EXPECT_EQ(Utf8(JsonEscape("x\"\x01")), "x\\\"\\u0001");
}

// Adding a child under an existing key puts it in that key's old slot and sets its parent; a new
// key is appended; keys and children stay the same length either way.
TEST(JsonValue, AddChildReplacesAKnownKeyInPlace) {
  JsonValue o;
  ASSERT_TRUE(o.Parse("{\"a\":1,\"b\":2}"));
  JsonValue *c = new JsonValue;
  c->SetString("x");
  o.AddChild(c, "a");
  EXPECT_EQ(o.ToString(), "{\"a\":\"x\",\"b\":2}");
  EXPECT_EQ(c->parent, &o);
  JsonValue *d = new JsonValue;
  o.AddChild(d, "c");
  EXPECT_EQ(o.ToString(), "{\"a\":\"x\",\"b\":2,\"c\":null}");
  ASSERT_EQ(o.keys.size(), o.children.size());
}

// Each parsed node's parent is the container holding it, so b leads up to the object in the array,
// then to array a, then to the root.
TEST(JsonValue, ParentsAreSetByTheParser) {
  JsonValue v;
  ASSERT_TRUE(v.Parse("{\"a\":[1,{\"b\":2}]}"));
  JsonValue *b = v.Find("{a}[1]{b}", false);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->number, 2);
  ASSERT_NE(b->parent, nullptr);
  EXPECT_EQ(b->parent->parent, v.Find("{a}", false));
  EXPECT_EQ(b->parent->parent->parent, &v);
}

// found is whether Find returns non-null; create lets Find build nodes that are not there yet.
struct FindCase {
  const char *start;  // document the lookup starts from
  const char *path;
  bool create;
  bool found;
  const char *after;  // the document afterwards
};

class JsonFind : public ::testing::TestWithParam<FindCase> {};

// Checks the whole document after the lookup as well as the result, so a refused path must leave
// the tree unchanged even when create is true.
TEST_P(JsonFind, Path) {
  const FindCase &c = GetParam();
  JsonValue v;
  ASSERT_TRUE(v.Parse(c.start));
  JsonValue *r = v.Find(c.path, c.create);
  EXPECT_EQ(r != nullptr, c.found) << c.path;
  EXPECT_EQ(Utf8(v.ToString()), c.after) << c.path;
}

// Paths are runs of {key} and [index], and an empty path returns the root itself. Creation pads
// arrays with nulls up to the index: [3] on null gives four elements, and [99] on an empty array
// gives a hundred, but [100] is refused. Malformed paths (no braces, an unclosed brace, an empty
// key, or a negative, spaced, non-numeric or overflowing index) return null and change nothing.
INSTANTIATE_TEST_SUITE_P(
    Lookups, JsonFind,
    ::testing::Values(
        FindCase{"null", "", false, true, "null"}, FindCase{"null", "[3]", true, true, "[null,null,null,null]"},
        FindCase{"[]", "[100]", true, false, "[]"},
        FindCase{"[]", "[99]", true, true,
                 "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,null,null,null,null,null,null,null]"},
        FindCase{"{}", "{a}{b}", true, true, "{\"a\":{\"b\":null}}"}, FindCase{"{}", "{a}{b}", false, false, "{}"},
        FindCase{"{\"a\":1}", "{a}x", false, false, "{\"a\":1}"}, FindCase{"{\"a\":1}", "a", false, false, "{\"a\":1}"},
        FindCase{"{\"a\":1}", "{a", true, false, "{\"a\":1}"}, FindCase{"{\"a\":1}", "{}", true, false, "{\"a\":1}"},
        FindCase{"[1,2]", "[1]", false, true, "[1,2]"}, FindCase{"[1,2]", "[2]", false, false, "[1,2]"},
        FindCase{"[1,2]", "[-1]", true, false, "[1,2]"}, FindCase{"[1,2]", "[x]", false, false, "[1,2]"},
        FindCase{"[1,2]", "[ 1]", false, false, "[1,2]"},
        FindCase{"[1,2]", "[99999999999999999999999]", true, false, "[1,2]"},
        FindCase{"[1,2]", "{a}", false, false, "[1,2]"},
        // With create a node of the wrong kind is cleared and retyped.
        FindCase{"[1,2]", "{a}", true, true, "{\"a\":null}"},
        FindCase{"{\"x\":{\"y\":[true]}}", "{x}{y}[0]", false, true, "{\"x\":{\"y\":[true]}}"},
        FindCase{"{\"alternates\":[\"Epfu\"]}", "{alternates}[0]", false, true, "{\"alternates\":[\"Epfu\"]}"},
        FindCase{"{\"source\":{}}", "{source}{user}", true, true, "{\"source\":{\"user\":null}}"}));

// Mixes lookups with creation on one document: {source}{n}[2] adds key n to the existing object
// and pads the new array with two nulls ahead of the value set through the returned pointer.
TEST(JsonValue, FindReturnsTheNamedNode) {
  JsonValue v;
  ASSERT_TRUE(v.Parse("{\"alternates\":[\"Epfu\",\"Lano\"],\"source\":{\"user\":\"kb\"}}"));
  JsonValue *a = v.Find("{alternates}[1]", false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, JsonValue::TYPE_STRING);
  EXPECT_EQ(a->text, "Lano");
  JsonValue *u = v.Find("{source}{user}", false);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->text, "kb");
  JsonValue *made = v.Find("{source}{n}[2]", true);
  ASSERT_NE(made, nullptr);
  made->SetNumber(4);
  EXPECT_EQ(v.ToString(), "{\"alternates\":[\"Epfu\",\"Lano\"],\"source\":{\"user\":\"kb\",\"n\":[null,null,4]}}");
}

// Random trees, printed, must be strict JSON to an outside reader and must
// read back to the same text here.
TEST(JsonValue, RandomTreesPrintStrictJson) {
  // A fixed seed makes every run build the same 300 trees.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The mix covers characters that need escaping, characters with meaning in JSON syntax,
  // multibyte characters and one outside the basic plane, so random strings exercise quoting,
  // control escapes and multibyte output.
  const wchar_t alphabet[] = {'a',  'Z',  '0',  ' ',    '"',     '\\', '/', '\n', '\t', 0x01,
                              0x1f, 0x7f, 0xe9, 0x4e2d, 0x1f600, ':',  ',', '{',  ']'};
  auto randomText = [&]() {
    wxString s;
    const int len = pick(8);
    for (int i = 0; i < len; ++i) s += alphabet[pick(sizeof alphabet / sizeof alphabet[0])];
    return s;
  };
  // The values include negative zero, values near the ends of the double range, an integer past
  // 2^53, and non-finite values that must print as null.
  const double numbers[] = {0,
                            -0.0,
                            1,
                            -1.5,
                            3.14159265358979,
                            1e300,
                            1e-300,
                            12345678901234567.0,
                            std::nan(""),
                            std::numeric_limits<double>::infinity()};
  // Past depth 4 only the scalar kinds 0 to 4 are picked, which bounds the tree; kinds 5 and 6 are
  // arrays and objects of up to three children.
  std::function<void(JsonValue *, int)> fill = [&](JsonValue *node, int depth) {
    const int kind = depth > 4 ? pick(5) : pick(7);
    switch (kind) {
      case 0: node->type = JsonValue::TYPE_NULL; break;
      case 1: node->SetBool(pick(2) == 0); break;
      case 2: node->SetNumber(numbers[pick(sizeof numbers / sizeof numbers[0])]); break;
      // rng() returns at most 2^32-1, so these values run from -2e6 to about 2.29e6 with three
      // decimals.
      case 3: node->SetNumber((static_cast<double>(rng()) - 2e9) / 1000.0); break;
      case 4: node->SetString(randomText()); break;
      default: {
        node->type = kind == 5 ? JsonValue::TYPE_ARRAY : JsonValue::TYPE_OBJECT;
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          JsonValue *c = new JsonValue;
          fill(c, depth + 1);
          wxString key;
          // Appending the index keeps keys non-empty and unique; an empty key would be refused on
          // reading back, and a repeat would merge members.
          if (kind == 6) key = randomText() + wxString::Format("%d", i);
          node->AddChild(c, key);
        }
      }
    }
  };
  // Each printed tree goes on its own line; ToString is compact and escapes newlines inside
  // strings, so one tree never spans two lines.
  const std::string path = ProcessScratchDir() + "json_random_trees.txt";
  std::ofstream out(path, std::ios::binary);
  for (int t = 0; t < 300; ++t) {
    JsonValue root;
    fill(&root, 0);
    const wxString printed = root.ToString();
    JsonValue back;
    // The printed text must also parse here and print identically before the outside reader sees
    // it.
    ASSERT_TRUE(back.Parse(printed)) << Utf8(printed);
    EXPECT_EQ(back.ToString(), printed);
    out << Utf8(printed) << '\n';
  }
  out.close();
  // json.loads rejects any malformed line, and parse_constant raises on NaN or Infinity, which
  // json.loads would otherwise accept; the script exits nonzero unless exactly 300 lines were
  // read.
  const std::string script =
      "import json,sys\n"
      "def bad(x): raise ValueError(x)\n"
      "n=0\n"
      "for line in open(sys.argv[1], encoding='utf-8', newline='\\n'):\n"
      "    json.loads(line.rstrip('\\n'), parse_constant=bad); n+=1\n"
      "sys.exit(0 if n==300 else 1)\n";
  const std::string scriptPath = ProcessScratchDir() + "json_check.py";
  std::ofstream(scriptPath) << script;
  const std::string cmd = "python3 " + scriptPath + " " + path;
  // std::system returns 0 only when python3 ran and the script exited 0, so a machine without
  // python3 also fails this check.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::remove(path.c_str());
  std::remove(scriptPath.c_str());
}

}  // namespace json_value_test
