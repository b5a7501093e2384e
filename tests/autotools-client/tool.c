/* SPDX-License-Identifier: MIT */
#include <stdio.h>

#include "fixture.h"

/* Prints the library's greeting as one line; puts adds the newline the string lacks. */
int main(void) {
  puts(fixture_greeting());
  return 0;
}
