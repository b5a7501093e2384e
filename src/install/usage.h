// SPDX-License-Identifier: MIT
// install's usage output: the try-help hint after a usage error, or the full
// help text followed by the documentation block.
#pragma once

// Status non-zero: the try-help line on standard error; zero: the full help
// on standard output. Then exits with status.
[[noreturn]] void print_usage(int status);
