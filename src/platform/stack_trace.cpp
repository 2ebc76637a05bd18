/*
 * Turns raw return addresses into function names and source positions, then into text.
 * resolve_frames opens one libdwfl session on the running process, uses it for the whole list and
 * asks dladdr where that yields no name. render_stack_trace works on the finished frames alone and
 * does no lookups.
 */
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qm::platform {
namespace {

// A name that is not a mangled C++ one, such as main, fails to demangle and comes back unchanged;
// null or empty gives an empty string. The result is allocated with malloc, hence free as the
// deleter.
std::string demangle(const char* name) {
  if (!name || !*name) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct DwflDeleter {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

// Modules must be reported, and the report ended, before addresses can be looked up. A failure on
// the way returns null and the deleter ends the half-built session; the caller then relies on
// dladdr.
std::unique_ptr<Dwfl, DwflDeleter> open_own_process() {
  static char* debuginfo_path = nullptr;
  // Static because the session keeps a pointer to this table and outlives the function.
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = &debuginfo_path,
  };
  std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
  if (!dwfl) return nullptr;
  if (dwfl_linux_proc_report(dwfl.get(), ::getpid()) != 0) return nullptr;
  if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) return nullptr;
  return dwfl;
}

// Overwrites just what dladdr found, so a module name set earlier survives a failed lookup.
void resolve_with_dladdr(StackFrame& f, uintptr_t lookup) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &info) == 0) return;
  if (info.dli_fname) f.module = info.dli_fname;
  if (info.dli_sname) f.function = demangle(info.dli_sname);
}
}  // namespace

std::vector<StackFrame> resolve_frames(const std::vector<void*>& addresses) {
  std::vector<StackFrame> out;
  out.reserve(addresses.size());
  auto dwfl = open_own_process();
  for (size_t i = 0; i < addresses.size(); ++i) {
    StackFrame f;
    f.address = addresses[i];
    // A return address points after its call; look up the call itself.
    auto lookup = reinterpret_cast<uintptr_t>(addresses[i]);
    // If a five-byte call at 0x1000 returns to 0x1005, 0x1004 is looked up, still inside the call.
    // Without this, a call that ends its function would be credited to the next function. A null
    // address stays zero, and f.address keeps the original value.
    if (lookup > 0) lookup -= 1;
    if (dwfl) {
      if (Dwfl_Module* mod = dwfl_addrmodule(dwfl.get(), lookup)) {
        const char* mod_name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (mod_name) f.module = mod_name;
        // With no symbol for the address the name is null, demangle returns an empty string, and
        // the dladdr step below takes over.
        f.function = demangle(dwfl_module_addrname(mod, lookup));
        if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
          int lineno = 0;
          if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
            f.file = file;
            f.line = lineno;
          }
        }
      }
    }
    if (f.function.empty()) resolve_with_dladdr(f, lookup);
    out.push_back(std::move(f));
  }
  return out;
}

std::string render_stack_trace(const std::vector<StackFrame>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    char num[32];
    // The index is padded to four places, so frame 7 starts with "   7: ".
    std::snprintf(num, sizeof num, "%4zu: ", i);
    out += num;
    if (!f.function.empty()) {
      out += f.function;
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", f.address);
      out += (f.module.empty() ? std::string("<unknown>") : f.module) + " " + addr;
    }
    if (!f.file.empty()) out += "\n             at " + f.file + ":" + std::to_string(f.line);
    out += '\n';
  }
  return out;
}

}  // namespace qm::platform
