/* The public header is plain C: a C program includes it and links the library. */
#include <stdio.h>
#include <string.h>

#include "kvid.h"

int main(void) {
    kvid fb;
    memset(&fb, 0, sizeof fb);
    int failures = 0;
    if (kvid_name_to_num("/dev/fb/31") != 31) failures++;
    if (kvid_name_to_num("/dev/fb10") != 10) failures++;
    if (kvid_name_to_num("/dev/fb") != 0) failures++;
    if (sizeof fb.name != 12) failures++;
    if (valid_kvid[0] != NULL || num_valid_kvid != 0) failures++;
    printf("%d passed, %d failed\n", 5 - failures, failures);
    return failures != 0;
}
