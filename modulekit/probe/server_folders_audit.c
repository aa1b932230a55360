/* The kit checker's audit module for the loader that starts module_probe:
 * it passes over every folder of the checking machine's own (the loader's
 * default folders and those of its cache), so that a library the package
 * does not carry is found only in the sysroot's folders, which the checker
 * names on the loader's library path after the extraction folder. It needs
 * no library: the loader loads it before any. */
#define _GNU_SOURCE 1 /* LA_SER_* */
#include <link.h>
#include <stddef.h>
#include <stdint.h>

unsigned int la_version(unsigned int version)
{
    return version;
}

char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag)
{
    (void)cookie;
    if (flag == LA_SER_DEFAULT || flag == LA_SER_CONFIG)
        return NULL;
    return (char *)name;
}
