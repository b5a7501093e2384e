// SPDX-License-Identifier: MIT
// The checked close of one stream under close_standard_output
// (lib/stream_close.h), for its tests.
#pragma once

#include <stdio.h>

#include "lib/stream_close.h"

// Closes stream; returns 0, or EOF with errno set (0 when only the stream's
// error indicator was set). A stream already closed with nothing pending
// counts as success.
int close_stream_checked(FILE* stream);
