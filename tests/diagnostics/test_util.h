// Small helpers of the diagnostics tests: a temporary directory and reading session files.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log_files.h"
#include "support/temp_dir.h"

namespace diagnostics::test {

using test_support::TempDir;

// Reads the bytes unchanged, so lengths and line feeds can be compared exactly. A file that cannot
// be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Cuts at each line feed and leaves it out. A final line feed adds no empty line, but an inner
// empty line is kept: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line of every session file in `directory`, oldest file first.
inline std::vector<std::string> session_lines(const std::filesystem::path &directory) {
  std::vector<std::string> lines;
  auto files = log_files(directory);
  // A directory that cannot be listed gives no lines, so a caller that expects some must check the
  // count.
  if (!files) return lines;
  for (const auto &file : *files) {
    for (auto &line : split_lines(read_file(file))) lines.push_back(std::move(line));
  }
  return lines;
}

// parse() throws on a line that is not whole JSON, which fails the calling test.
inline std::vector<nlohmann::json> session_records(const std::filesystem::path &directory) {
  std::vector<nlohmann::json> records;
  for (const auto &line : session_lines(directory)) records.push_back(nlohmann::json::parse(line));
  return records;
}

}  // namespace diagnostics::test
