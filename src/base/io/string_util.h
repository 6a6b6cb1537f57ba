// String, list-file and source-name utilities. None of them logs; each reports
// failure through its result. All are re-entrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Without leading and trailing tab, LF, CR and space. A null text gives "".
std::string trim(const char* text);
inline std::string trim(const std::string& text) { return trim(text.c_str()); }

void split(const std::string& text, const std::string& separator, std::vector<std::string>& parts,
           bool trimParts, bool skipLeading);

// Returns the first character after the number.
const char* parseFloat(const char* text, float& value);

void makeBase64UrlSafe(std::string& text);

// The whole file; data holds size + 1 bytes so the caller may terminate it.
bool readWholeFile(const std::string& path, std::unique_ptr<uint8_t[]>& data, uint64_t& size);

// Trimmed lines, without empty lines and "#" comments.
bool readListFile(const std::string& path, std::vector<std::string>& lines);

float getFloatArgument(int count, const char* const* values, const char* name, float defaultValue);

bool isImageFileName(const std::string& name);
bool matchesSuffixList(const std::string& path, const std::vector<std::string>& suffixes);
void collectSourceTargetPairs(const std::string& sourceDir, const std::string& targetDir,
                              std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::vector<std::string>& excludes, bool recursive);
