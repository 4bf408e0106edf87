// The steps of the book changes that can fail part-way: making a directory, renaming a file or
// directory, and a write to the library (an UPDATE or the COMMIT). The real steps are used by
// default; tests pass their own to make one of them fail and check the undo.
#pragma once

#include <filesystem>
#include <functional>

#include "error/native_error.h"

namespace repository {

class ChangeSteps {
 public:
  virtual ~ChangeSteps() = default;
  // FILE_OPERATION_FAILED with the system's text.
  virtual VoidResult create_directories(const std::filesystem::path &directory);
  virtual VoidResult rename(const std::filesystem::path &from, const std::filesystem::path &to);
  // Runs `write`, a statement or commit of the library; its error is passed on.
  virtual VoidResult database_write(const std::function<VoidResult()> &write) { return write(); }
};

ChangeSteps &real_change_steps();

}  // namespace repository
