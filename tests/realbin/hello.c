/* Built with symbols by gcc (ELF) and by mingw gcc (PE) for the real-binary checks. */
#include <stdio.h>
#include <stdlib.h>

static int twice(int x) { return 2 * x; }

int add(int a, int b) { return a + twice(b); }

int main(int argc, char** argv) {
  int total = 0;
  for (int i = 1; i < argc; ++i) total = add(total, atoi(argv[i]));
  printf("%d\n", total);
  return total > 100;
}
