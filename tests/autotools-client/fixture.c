/* SPDX-License-Identifier: MIT */
#include "fixture.h"

/* Returns a string literal with static storage, so callers must not free it. */
const char* fixture_greeting(void) { return "hello from the fixture"; }
