/* Runs every file of the given corpus directories (or the given files)
 * through a fuzz target once, without libFuzzer: the seed corpora as
 * regression tests in every build.  Fails when it finds no input at all. */
#include <glib.h>

#include <cstdint>
#include <cstdio>

#include "../parsers/asan-options.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const gchar *path) {
  gchar *contents = NULL;
  gsize length = 0;
  GError *error = NULL;
  if (!g_file_get_contents(path, &contents, &length, &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return false;
  }
  /* An exact-size copy: g_file_get_contents adds a terminating NUL that
   * would hide a read one byte past the input. */
  guint8 *input = static_cast<guint8 *>(g_memdup2(contents, length));
  LLVMFuzzerTestOneInput(input, length);
  g_free(input);
  g_free(contents);
  return true;
}

} /* namespace */

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    if (!g_file_test(argv[i], G_FILE_TEST_IS_DIR)) {
      if (!run_file(argv[i])) return 1;
      ++runs;
      continue;
    }
    GDir *dir = g_dir_open(argv[i], 0, NULL);
    if (!dir) return 1;
    while (const gchar *name = g_dir_read_name(dir)) {
      gchar *path = g_build_filename(argv[i], name, NULL);
      const bool ok = run_file(path);
      g_free(path);
      if (!ok) return 1;
      ++runs;
    }
    g_dir_close(dir);
  }
  std::printf("%d inputs run\n", runs);
  return runs > 0 ? 0 : 1;
}
