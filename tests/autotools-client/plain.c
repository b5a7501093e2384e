/* SPDX-License-Identifier: MIT */
#include "fixture-plain.h"

int fixture_plain_answer(void) { return 42; }
