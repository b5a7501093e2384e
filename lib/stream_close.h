// SPDX-License-Identifier: MIT
// Closing the standard streams at exit with checking, so that output that
// never reached its destination turns into "write error" and failure_status.
#pragma once

#include <stdio.h>

// At-exit step of both programs: standard output, then standard error.
void close_standard_output();
