/*
 * Checks path functions that work on strings, in two ways. Tables of hand-written rows pin how a
 * path is split, cleaned and joined, and the last test compares the same functions with
 * std::filesystem::path on short generated strings. The tables make the result for an odd path
 * easy to read, while the generated strings reach combinations that no row spells out.
 */
#include "base/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Only the normal form resolves dots; the parent keeps them as written. For "a/./b//../c" the
// parent is "a/./b//..", while the normal form drops "." and lets ".." cancel "b", which leaves
// "a/c".
TEST(PathText, SplitsAndCleansPaths) {
  struct Case {
    std::string path, parent, name, extension, normal;
  } cases[] = {
      // path              parent       name       ext     normal
      {"", "", "", "", ""},
      {".", "", ".", "", "."},
      {"..", "", "..", "", ".."},
      {"/", "/", "", "", "/"},
      {"//", "//", "", "", "//"},
      {"adax.log", "", "adax.log", ".log", "adax.log"},
      {"log/adax.log", "log", "adax.log", ".log", "log/adax.log"},
      {"/var/log/adax.log", "/var/log", "adax.log", ".log", "/var/log/adax.log"},
      {"/adax.log", "/", "adax.log", ".log", "/adax.log"},
      {"//adax", "/", "adax", "", "/adax"},
      {"a//b", "a", "b", "", "a/b"},
      {"a/b/", "a/b", "", "", "a/b/"},
      {"a/b//", "a/b", "", "", "a/b/"},
      {"./", ".", "", "", "."},
      {"a/.", "a", ".", "", "a/"},
      {"a/./b", "a/.", "b", "", "a/b"},
      {"a/..", "a", "..", "", "."},
      {"x/a/..", "x/a", "..", "", "x/"},
      {"a/../..", "a/..", "..", "", ".."},
      {"../a/..", "../a", "..", "", ".."},
      {"../", "..", "", "", ".."},
      {"/..", "/", "..", "", "/"},
      {"/../a", "/..", "a", "", "/a"},
      {"a/./b//../c", "a/./b//..", "c", "", "a/c"},
      {"my.app.log", "", "my.app.log", ".log", "my.app.log"},
      {".profile", "", ".profile", "", ".profile"},
      {"x/..log", "x", "..log", ".log", "x/..log"},
      {"adax.", "", "adax.", ".", "adax."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(base::ParentPath(c.path), c.parent);
    EXPECT_EQ(base::FileName(c.path), c.name);
    EXPECT_EQ(base::FileExtension(c.path), c.extension);
    EXPECT_EQ(base::NormalPath(c.path), c.normal);
  }
}

// A slash is added only after a non-empty directory that does not already end in one, so "a//" and
// "b" give "a//b" with the double slash kept. An absolute name replaces the directory, and an
// empty name still leaves "a/".
TEST(PathText, JoinsWithOneSlash) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {"/opt/app", "data", "/opt/app/data"},
      {"/opt/app/", "data", "/opt/app/data"},
      {"", "data", "data"},
      {"/", "data", "/data"},
      {".", "data", "./data"},
      {"..", "data", "../data"},
      {"a//", "b", "a//b"},
      {"a", "", "a/"},
      {"a/", "", "a/"},
      {"", "", ""},
      {"a", "/etc", "/etc"},
      {"a", "b/c", "a/b/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::JoinPath(c.dir, c.name), c.want) << '"' << c.dir << "\" + \"" << c.name << '"';
  }
}

// Every path of up to seven characters made of a name letter, dots and
// slashes (every combination of "", ".", "..", "...", names, slash runs,
// leading and trailing slashes) is taken apart, joined and cleaned exactly as
// the standard library's path does it on this system.
TEST(PathText, AgreesWithTheStandardLibraryOnShortPaths) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths{""};
  for (std::size_t from = 0, len = 1; len <= 7; ++len) {
    // The end is fixed before the inner loop because that loop appends to the same vector. Indexes
    // from..to-1 hold the strings of length len-1: 0..0 in the first round, 1..3 in the second.
    const std::size_t to = paths.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : {'a', '.', '/'}) paths.push_back(paths[i] + c);
    }
    from = to;
  }
  int mismatches = 0;
  // Counts every mismatch but prints just the first 20, so one broken rule does not flood the
  // output; the total is checked at the end.
  auto check = [&](const char* what, const std::string& input, const std::string& got, const std::string& want) {
    if (got == want) return;
    if (++mismatches <= 20) ADD_FAILURE() << what << " of \"" << input << "\": \"" << got << "\", want \"" << want << '"';
  };
  for (const std::string& p : paths) {
    const fs::path std_path(p);
    check("parent", p, base::ParentPath(p), std_path.parent_path().string());
    check("name", p, std::string(base::FileName(p)), std_path.filename().string());
    check("extension", p, std::string(base::FileExtension(p)), std_path.extension().string());
    check("normal form", p, base::NormalPath(p), std_path.lexically_normal().string());
  }
  for (const std::string& dir : paths) {
    // Pairs grow with the square of the list, so both sides stop at four characters: 121 strings
    // and 14641 joins.
    if (dir.size() > 4) continue;
    for (const std::string& name : paths) {
      if (name.size() > 4) continue;
      check("join", dir + "\" + \"" + name, base::JoinPath(dir, name), (fs::path(dir) / name).string());
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(paths.size(), 3280u);  // 3^0 + ... + 3^7: the enumeration above covered them all
}

}  // namespace
