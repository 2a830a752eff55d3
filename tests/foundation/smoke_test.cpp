/*
 * Checks that wxString links and counts two characters.
 */
#include <gtest/gtest.h>
#include <wx/string.h>
TEST(Build, WxStringLinks) { EXPECT_EQ(wxString("ab").Len(), 2u); }
