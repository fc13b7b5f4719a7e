/* The floor of starting a process at all: a static program that writes one line. */
#include <unistd.h>

int main(void) {
  static const char line[] = "hello\n";
  return write(1, line, sizeof line - 1) == sizeof line - 1 ? 0 : 1;
}
