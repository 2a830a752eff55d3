// The batchdb and query fuzz targets' seeds and findings, replayed in every build.

#include <gtest/gtest.h>

#include "fixtures/FuzzCorpus.h"
#include "fuzz/BatchDbPass.h"
#include "fuzz/QueryPass.h"

TEST(FuzzCorpus, BatchDatabase) {
  // At least three corpus inputs must exist, so an empty or misplaced corpus fails instead of
  // passing vacuously.
  const auto inputs = ReadFuzzCorpus("batchdb");
  ASSERT_GE(inputs.size(), 3u);
  for (const auto &input : inputs) {
    SCOPED_TRACE(std::string(input.first.utf8_str()));
    bool done = false;
    // An empty string from the pass means no property was broken; done reports whether the run
    // reached the end of the transaction.
    EXPECT_EQ(batchdbpass::Run(input.second.data(), input.second.size(), &done), "");
    // The seeds are whole files: they reach the transaction's end.
    if (input.first.AfterLast('/').StartsWith("batch") || input.first.AfterLast('/') == "reviews") {
      EXPECT_TRUE(done);
    }
  }
}

TEST(FuzzCorpus, QueryDocuments) {
  const auto inputs = ReadFuzzCorpus("query");
  ASSERT_GE(inputs.size(), 10u);
  int built = 0;
  for (const auto &input : inputs) {
    SCOPED_TRACE(std::string(input.first.utf8_str()));
    int n = 0;
    // n returns how many statements the pass built for this input, summed below.
    EXPECT_EQ(querypass::Run(input.second.data(), input.second.size(), &n), "");
    built += n;
  }
  // Most seeds are accepted documents, so the statement checks do run.
  EXPECT_GE(built, 20);
}

// The statement checks themselves: each of these breaks one property.
TEST(FuzzCorpus, QueryStatementChecksCatchWhatTheyClaim) {
  // An E'' literal may hold an escaped backslash, and a negative LIMIT passes the checks; this
  // accepted statement is the baseline against which each bad one differs.
  const std::string ok =
      "WITH result AS (SELECT \"nv_autoids\".\"Channel\" AS \"x\" FROM \"nv_autoids\" WHERE "
      "nv_autoids.\"Species Auto ID\" = E'a\\\\''b' ) SELECT * FROM result\r\nORDER BY\r\n"
      "EXTRACT(hour FROM \"x\") ASC\r\nLIMIT -1\r\n";
  EXPECT_EQ(querypass::CheckSql(ok), "");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"WITH result AS (SELECT 'a FROM nv_autoids) SELECT * FROM result", "literal not closed"},
      {"WITH result AS (SELECT \"a FROM nv_autoids) SELECT * FROM result", "quoted name not closed"},
      {"WITH result AS (SELECT 'a\\' FROM nv_autoids) SELECT * FROM result", "backslash in a plain literal"},
      {"WITH result AS (SELECT 1 FROM nv_autoids); DELETE FROM nv_batches", "';' outside"},
      {"WITH result AS (SELECT 1 FROM nv_autoids) SELECT * FROM result -- x", "comment"},
      {"WITH result AS (SELECT $$a$$ FROM nv_autoids) SELECT * FROM result", "'$' outside"},
      {"WITH result AS (SELECT 1 FROM \"pg_roles\") SELECT * FROM result", "FROM item outside the schema"},
      {"WITH result AS (SELECT 1 FROM nv_autoids,pg_roles) SELECT * FROM result", "FROM item outside the schema"},
      {"WITH result AS (SELECT pg_roles.rolname FROM nv_autoids) SELECT * FROM result", "word outside"},
      {"WITH result AS (SELECT \"pg_roles\".\"x\" FROM nv_autoids) SELECT * FROM result", "qualifier outside"},
      {"WITH result AS (SELECT X'1' FROM nv_autoids) SELECT * FROM result", "word glued to a literal"},
      {"WITH result AS (SELECT (1 FROM nv_autoids) SELECT * FROM result", "unbalanced"},
      {"SELECT 1 FROM nv_autoids", "not a WITH result AS (SELECT"},
      {"WITH result AS (SELECT 1 FROM nv_autoids) SELECT 1", "no SELECT * FROM result"},
      {"WITH result AS (SELECT 1 FROM nv_autoids) SELECT * FROM result UNION SELECT 1", "word outside"},
      {"WITH result AS (SELECT 1 FROM nv_autoids) SELECT * FROM result ORDER BY (SELECT 1)", "a second SELECT"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.first);
    // Each bad statement must produce a message containing its expected phrase; the full message
    // is printed when it does not.
    EXPECT_NE(querypass::CheckSql(c.first).find(c.second), std::string::npos) << querypass::CheckSql(c.first);
  }
}
