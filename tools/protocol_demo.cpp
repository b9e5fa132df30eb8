// Placeholder until the protocol round-trip demo lands.
#include <cstdio>
int main() {
  std::puts("varko-broker: protocol demo not built yet");
  return 0;
}
