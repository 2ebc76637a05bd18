#pragma once
// Symbolic stack traces of the own process: each return address resolved to
// its function (demangled) and, where debug information exists, its source
// file and line. Names come from the ELF symbol tables through elfutils'
// libdw, which see our own (non-exported) functions too; dladdr is the
// fallback when libdw cannot read the process.
#include <string>
#include <vector>

namespace qm::platform {

struct StackFrame {
  void* address = nullptr;
  std::string function;  // demangled; empty when unknown
  std::string module;    // the file of the executable or library, empty when unknown
  std::string file;      // source file, empty without debug information
  int line = 0;
};

std::vector<StackFrame> resolve_frames(const std::vector<void*>& addresses);

// One line per frame: "  <n>: <function>" and, when known, "\n             at <file>:<line>";
// a frame without a name shows its module and address.
std::string render_stack_trace(const std::vector<StackFrame>& frames);

}  // namespace qm::platform
