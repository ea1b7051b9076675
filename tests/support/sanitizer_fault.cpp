// Stands in for a program of ours with a memory fault in its teardown: it
// prints the line a serve host prints, waits for SIGTERM, then reads freed
// heap memory. The tests of the test support start it to see that the
// sanitizer's whole report, stacks included, fails the test that stopped it.
#include <signal.h>

#include <cstdio>
#include <memory>

namespace {

[[gnu::noinline]] int read_after_free() {
  auto* cell = new int(7);
  delete cell;
  return *static_cast<volatile int*>(cell);
}

}  // namespace

int main() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  std::printf("serving http://127.0.0.1:9/#code=%064d\n", 0);
  std::printf("listening on 127.0.0.1:9\n");
  std::fflush(stdout);
  int got = 0;
  sigwait(&term, &got);
  return read_after_free();
}
