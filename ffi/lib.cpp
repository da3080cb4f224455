#include "quorlix.h"

#define QUORLIX_EXPORT extern "C" __attribute__((visibility("default")))

QUORLIX_EXPORT const char* quorlix_version(void) { return "0.1.0-lotvenka"; }
