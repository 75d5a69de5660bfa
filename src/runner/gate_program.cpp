// The session gate program's bytes, linked into Tavrel from the build's
// static linux/amd64 executable.
#include "runner/gate_container.h"

// The assembler copies the file in; the two symbols mark its ends.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".globl tavrel_gate_program_start\n"
    ".hidden tavrel_gate_program_start\n"
    "tavrel_gate_program_start:\n"
    ".incbin \"" TAVREL_GATE_PROGRAM_FILE "\"\n"
    ".globl tavrel_gate_program_end\n"
    ".hidden tavrel_gate_program_end\n"
    "tavrel_gate_program_end:\n"
    ".previous\n");

extern "C" const char tavrel_gate_program_start[];
extern "C" const char tavrel_gate_program_end[];

namespace tavrel::runner {

std::string_view embeddedSessionGateProgram() {
  return std::string_view(tavrel_gate_program_start,
                          static_cast<size_t>(tavrel_gate_program_end - tavrel_gate_program_start));
}

}  // namespace tavrel::runner
