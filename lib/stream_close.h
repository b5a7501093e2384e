// SPDX-License-Identifier: MIT
// Closing the standard streams at exit with checking, so that output that
// never reached its destination turns into "write error" and failure_status.
#pragma once

#include <stdio.h>

// Closes stream; returns 0, or EOF with errno set (0 when only the stream's
// error indicator was set). A stream already closed with nothing pending
// counts as success.
int close_stream_checked(FILE* stream);
// At-exit step of both programs: standard output, then standard error.
void close_standard_output();
