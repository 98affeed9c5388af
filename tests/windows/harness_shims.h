// The shims a harness puts into a shipped DLL's import slots
// (harness_shims.cpp), so that the DLL's Windows platform scans the
// simulated platform of a case's stack through its real imports.
#ifndef VORN_TESTS_WINDOWS_HARNESS_SHIMS_H
#define VORN_TESTS_WINDOWS_HARNESS_SHIMS_H

#include <windows.h>
// The platform operation keeps its plain name.
#undef CreateFile

#include <cstdint>
#include <set>
#include <string>

#include "harness_cases.h"

namespace vorn {
namespace harness {

// Rewrites the module's import slots to the shims. False, with every import
// it cannot vouch for named in unserved, when the DLL imports anything not
// served or known as the run-time's; withheld names count as not served,
// kernelAlsoKnown are kernel32 imports (and "dll:name" of other DLLs) the
// caller knows the scan never makes.
bool PatchImports(HMODULE module, const std::set<std::string>& withheld, std::string* unserved, int* patched,
                  const std::set<std::string>& kernelAlsoKnown = std::set<std::string>());

// Rewrites the served import slots of a program (usbscan.exe, which links
// the scan in and imports much else the harness need not vouch for) and
// leaves every other import as it is. Returns the slots rewritten, or -1.
int PatchServedImports(HMODULE module);

// The address lies inside the loaded module.
bool InModule(HMODULE module, const void* address);

// Points the shims at the stack of the scan about to run, with the block
// failure of the injection, if it has one.
void BeginShimmedScan(Stack& stack, const Injection& injection);

// Points the shims at no stack, leaving what they keep as it is (a host's
// leaked tree keeps its blocks).
void StopShimming();

// The global blocks the scan has asked for so far.
uint64_t ShimmedAllocations();

// After the scan and its release: the blocks still allocated and what the
// shims saw misused go into the outcome (account: what the platform still
// holds open); the shims' handles return to their pool, the blocks are
// freed, and the shims point at no stack.
void EndShimmedScan(const sim::Account& account, Outcome* outcome);

}  // namespace harness
}  // namespace vorn

#endif  // VORN_TESTS_WINDOWS_HARNESS_SHIMS_H
