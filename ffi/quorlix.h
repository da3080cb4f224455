#ifndef QUORLIX_H
#define QUORLIX_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text. Owned by the library; never freed. */
const char* quorlix_version(void);

#ifdef __cplusplus
}
#endif

#endif
