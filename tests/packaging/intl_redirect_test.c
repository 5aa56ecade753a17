/* X_reloc_bindtextdomain: bound directory and stderr line, with and without
 * LIBINTL_RELOCATE. Exits 0 when every case passes. */
#include "libintl-redirect.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct case_t {
  const char* name;
  const char* env;    /* value of LIBINTL_RELOCATE; NULL: unset */
  const char* domain;
  const char* dir;    /* passed to X_reloc_bindtextdomain */
  const char* bound;  /* expected result and binding afterwards */
  const char* err;    /* expected stderr */
};

/* The order of the rows matters, because bindings last for the whole process. The null-dir row
   expects /reloc/again, which the third row bound to tulk-b, although the variable says /elsewhere
   by then. */
static const struct case_t cases[] = {
    {"unset binds the given dir", NULL, "tulk-a", "/dir/one", "/dir/one", ""},
    {"set binds the variable", "/reloc/here", "tulk-b", "/dir/two", "/reloc/here",
     "libintl relocate: tulk-b /dir/two -> /reloc/here\n"},
    {"one line per call", "/reloc/again", "tulk-b", "/dir/two", "/reloc/again",
     "libintl relocate: tulk-b /dir/two -> /reloc/again\n"},
    {"empty value still redirects", "", "tulk-c", "/dir/three", "", "libintl relocate: tulk-c /dir/three -> \n"},
    {"null dir queries silently", "/elsewhere", "tulk-b", NULL, "/reloc/again", ""},
    {"unset again is plain bindtextdomain", NULL, "tulk-c", "/dir/four", "/dir/four", ""},
};

static FILE* capture;
static int saved_stderr;

/* Points descriptor 2 at a temporary file and keeps a duplicate of the old one for end_capture to
   restore. The flush first sends text already buffered to the real stderr. */
static void begin_capture(void) {
  fflush(stderr);
  capture = tmpfile();
  saved_stderr = dup(2);
  dup2(fileno(capture), 2);
}

static const char* end_capture(void) {
  static char buf[1024];
  size_t n;
  /* Flushes while descriptor 2 still leads to the file. The rewind is needed because the
     duplicated descriptor shares its offset with the stream, which therefore stands at the end of
     the text. */
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  rewind(capture);
  n = fread(buf, 1, sizeof buf - 1, capture);
  buf[n] = '\0';
  fclose(capture);
  return buf;
}

/* A null pointer equals nothing, not even another null, so a failed binding counts as a mismatch. */
static int same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

int main(void) {
  int failures = 0;
  size_t i;
  /* What plain bindtextdomain makes of an empty directory, for that case. */
  const char* empty_bound = bindtextdomain("tulk-reference", "");
  char empty_copy[1024];
  snprintf(empty_copy, sizeof empty_copy, "%s", empty_bound ? empty_bound : "");

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct case_t* c = &cases[i];
    /* An empty string in the table stands for whatever plain bindtextdomain returned for an empty
       directory above. */
    const char* want = c->bound[0] ? c->bound : empty_copy;
    const char* got;
    const char* query;
    const char* err;
    if (c->env)
      setenv("LIBINTL_RELOCATE", c->env, 1);
    else
      unsetenv("LIBINTL_RELOCATE");
    begin_capture();
    got = X_reloc_bindtextdomain(c->domain, c->dir);
    err = end_capture();
    /* A null directory reads the binding back without changing it. Capturing has ended by here, so
       a FAIL line reaches the real stderr. */
    query = bindtextdomain(c->domain, NULL);
    if (!same(got, want) || !same(query, want) || strcmp(err, c->err) != 0) {
      fprintf(stderr, "FAIL %s: returned '%s', bound '%s', want '%s'; stderr '%s', want '%s'\n", c->name,
              got ? got : "(null)", query ? query : "(null)", want, err, c->err);
      ++failures;
    }
  }
  /* The rest of gettext is reachable through the same header and library. */
  if (!same(textdomain("tulk-a"), "tulk-a") || !same(gettext("untranslated"), "untranslated")) {
    fprintf(stderr, "FAIL gettext pass-through\n");
    ++failures;
  }
  if (failures) return 1;
  puts("ok");
  return 0;
}
