/*
 * Puts the directory named in the environment in place of the caller's catalogue directory, then
 * calls the real bindtextdomain.
 */
#include "libintl-redirect.h"

#include <stdio.h>
#include <stdlib.h>

char* X_reloc_bindtextdomain(const char* domain, const char* dir) {
  const char* relocated = getenv("LIBINTL_RELOCATE");
  if (relocated && dir) {
    fprintf(stderr, "libintl relocate: %s %s -> %s\n", domain ? domain : "(null)", dir, relocated);
    dir = relocated;
  }
  return bindtextdomain(domain, dir);
}
