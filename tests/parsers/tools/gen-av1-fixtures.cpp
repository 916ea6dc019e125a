/* Encodes one 64x64 key frame per configuration with libaom and prints the
 * first temporal unit's leading bytes as C++ arrays, for av1-fixtures.h.
 * Built on demand only: ninja -C <builddir> tests/parsers/gen-av1-fixtures */
#include <cstdio>

#include "../aom-encode.h"

int main() {
  /* Temporal delimiter, sequence header and the start of the frame OBU. */
  constexpr size_t kPrinted = 48;
  for (const AomConfig &c : kAomConfigs) {
    const std::vector<unsigned char> tu = aom_encode_key_frame(c);
    if (tu.empty()) {
      std::fprintf(stderr, "%s: encoding failed\n", c.name);
      return 1;
    }
    std::printf("constexpr guint8 kAom%s[] = {", c.name);
    for (size_t i = 0; i < tu.size() && i < kPrinted; ++i)
      std::printf("%s0x%02x,", i % 12 ? " " : "\n    ", tu[i]);
    std::printf("\n};\n");
  }
  return 0;
}
