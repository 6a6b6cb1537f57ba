// Path utilities. Paths inside the system are UTF-8 with "/" separators.
// A path is absolute when it begins with "/" (Linux), or in the Windows forms
// that metadata written on Windows may carry: a drive ("X:...") or a network
// path (two leading backslashes). isAbsolutePath decides it for every caller.
// All functions are re-entrant.
#pragma once

#include <string>

bool isAbsolutePath(const std::string& path);

// The folder of the executable, canonical, with one trailing "/"; a folder
// named x64 or x86 (either case of the x) is replaced by its parent.
bool getExecutableDirectory(std::string& out);
// The same rule applied to a given executable path (the part that needs no system call).
void getExecutableDirectoryOf(const std::string& executablePath, std::string& out);
// The working directory with one trailing "/" (never "//" at the root).
bool getCurrentDirectory(std::string& out);

void normalizeSlashes(std::string& path);
void getFileName(const std::string& path, std::string& out);
void getDirectory(const std::string& path, std::string& out);
std::string joinPath(const std::string& a, const std::string& b);
void resolveRelativePath(const std::string& base, const std::string& relative, std::string& out);
bool makeRelativePath(const std::string& base, const std::string& path, std::string& out);
void canonicalizePath(const std::string& in, std::string& out);
