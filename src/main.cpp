#include <cstdio>

int main() {
  std::puts("kestorin 0.1.0");
  return 0;
}
