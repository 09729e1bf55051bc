#pragma once
// Paths as plain text: the few operations the adapter needs on the names of
// its files and directories, without touching the file system.
//
// A path is split at runs of slashes. A leading slash makes it absolute; a
// path of slashes only is the root and stays as written. A trailing slash
// means the path names a directory: its last part is then empty.

#include <string>
#include <string_view>

namespace base {

// Everything but the last part: "a/b" -> "a", "a//b" -> "a", "a/b/" -> "a/b",
// "/a" -> "/", "a" -> "", "." -> "". A path without any part after the root
// ("", "/", "//") is its own parent.
std::string ParentPath(std::string_view path);

// The last part: "a/b" -> "b", "." -> ".", "a/" -> "", "/" -> "".
std::string_view FileName(std::string_view path);

// The file name's extension, dot included, from its last dot: "a.b.c" ->
// ".c", "a." -> "."; none for a name without a dot, a name whose only dot
// leads (".profile"), "." and "..".
std::string_view FileExtension(std::string_view path);

// `name` under `dir`: "a" + "b" -> "a/b", "a/" + "b" -> "a/b", "" + "b" ->
// "b", "a" + "" -> "a/". An absolute `name` stands for itself.
std::string JoinPath(std::string_view dir, std::string_view name);

// The path with "." parts dropped, each name followed by ".." cancelled
// with it, ".." right after the root dropped and slash runs made single:
// "a/./b//" -> "a/b/", "a/b/.." -> "a/", "a/.." -> ".", "../a/.." -> "..",
// "/../a" -> "/a". A trailing slash stays unless the path ends in "..";
// nothing left is "."; "" and the root stay as they are.
std::string NormalPath(std::string_view path);

}  // namespace base
