#include <cstdio>

int main() {
  std::puts("Vorlan: the desktop window is not part of this build yet.");
  return 0;
}
