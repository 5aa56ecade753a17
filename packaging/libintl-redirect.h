/* The gettext library, reached through libintl-redirect, plus one call that
 * lets the environment move the translation catalogues. */
#ifndef TULK_LIBINTL_REDIRECT_H
#define TULK_LIBINTL_REDIRECT_H

#include <libintl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* bindtextdomain(domain, dir), except that when LIBINTL_RELOCATE is set (even
 * to an empty value) and dir is not null, the variable's value is bound in
 * place of dir, and "libintl relocate: <domain> <dir> -> <value>" is written
 * to stderr. A null dir queries the binding as bindtextdomain does. */
char* X_reloc_bindtextdomain(const char* domain, const char* dir);

#ifdef __cplusplus
}
#endif

#endif
