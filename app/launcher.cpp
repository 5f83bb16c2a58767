// The `lanternboard` command: blocks SIGTERM with its very first instructions and starts the
// program proper (installed beside it, ../libexec/lanternboard/lanternboard-program), which keeps
// SIGTERM blocked until its wait.
//
// Why a separate first program: a controller may send SIGTERM within a millisecond of
// starting lanternboard. The program proper is dynamically linked, and the dynamic loader
// spends a few milliseconds mapping its two dozen libraries before any of its code runs; a
// SIGTERM then would kill it by the default action, whatever main does first. This program
// is linked statically (no loader) and its entry point blocks SIGTERM before the C library
// even starts; the blocked mask and a pending SIGTERM survive execve, so the program proper
// meets the signal in its first wait and ends with status 0.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The kernel's signal set for rt_sigprocmask: SIGTERM (15) is bit 14.
extern "C" __attribute__((used)) const uint64_t lanternboard_term_mask = uint64_t{1} << (SIGTERM - 1);

// The entry point (linked with -e): rt_sigprocmask(SIG_BLOCK, &mask, null, 8) as a bare
// system call, then the C library's own _start with the registers and stack the kernel set
// up (the call changes only registers the process entry contract leaves free).
#if defined(__x86_64__)
asm(R"(
  .text
  .globl lanternboard_entry
  .type lanternboard_entry, @function
lanternboard_entry:
  mov $14, %eax
  xor %edi, %edi
  lea lanternboard_term_mask(%rip), %rsi
  xor %edx, %edx
  mov $8, %r10d
  syscall
  xor %edx, %edx
  jmp _start
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl lanternboard_entry
  .type lanternboard_entry, %function
lanternboard_entry:
  mov x8, #135
  mov x0, #0
  adrp x1, lanternboard_term_mask
  add x1, x1, :lo12:lanternboard_term_mask
  mov x2, #0
  mov x3, #8
  svc #0
  mov x0, #0
  b _start
)");
#endif

int main(int, char** argv) {
  // Where no entry point above exists (32-bit ARM, whose instruction set at this point of
  // the file the compiler decides), this is the earliest place left: after the static C
  // library's start-up, tens of microseconds after exec.
  sigset_t term_only;
  sigemptyset(&term_only);
  sigaddset(&term_only, SIGTERM);
  sigprocmask(SIG_BLOCK, &term_only, nullptr);

  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::fprintf(stderr, "Cannot find the lanternboard program: /proc/self/exe: %s\n",
                 std::strerror(errno));
    return 127;
  }
  self[length] = '\0';
  char* slash = std::strrchr(self, '/');
  if (slash != nullptr) *slash = '\0';
  char program[PATH_MAX + 64];
  std::snprintf(program, sizeof program, "%s/%s", slash != nullptr ? self : ".",
                LB_PROGRAM_FROM_LAUNCHER);
  execv(program, argv);
  std::fprintf(stderr, "Cannot start '%s': %s\n", program, std::strerror(errno));
  return 127;
}
